// The fixture's side of the child's standard streams (see stream_pump.h).
#include "stream_pump.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <vector>

#include "posix_calls.h"

namespace vorpel::test {
namespace {

constexpr std::size_t read_chunk = 65536;

// Writes with SIGPIPE blocked in this thread; a SIGPIPE raised by the write
// stays pending on the thread and is taken off again, so only EPIPE remains.
ssize_t write_without_sigpipe(int fd, std::string_view bytes) {
  sigset_t pipe_only;
  sigset_t previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  ssize_t n;
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  const int write_errno = errno;
  if (n < 0 && write_errno == EPIPE) discard_pending(pipe_only);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  errno = write_errno;
  return n;
}

}  // namespace

StreamPump::StreamPump(UniqueFd input, bool input_is_terminal, char terminal_eof, UniqueFd out, UniqueFd err)
    : input_(std::move(input)), input_is_terminal_(input_is_terminal), terminal_eof_(terminal_eof) {
  capture(Stream::out).fd = std::move(out);
  capture(Stream::err).fd = std::move(err);
}

void StreamPump::queue_input(std::string_view bytes) { pending_.append(bytes); }

void StreamPump::close_input() {
  if (input_is_terminal_) {
    queue_terminal_eof();
  } else {
    close_when_written_ = true;
  }
}

void StreamPump::queue_terminal_eof() { pending_ += terminal_eof_; }

bool StreamPump::is_open(Stream stream) const { return capture(stream).fd.valid(); }

const std::string& StreamPump::bytes(Stream stream) const { return capture(stream).bytes; }

void StreamPump::close_reader(Stream stream) { capture(stream).fd.reset(); }

void StreamPump::release_input() {
  input_.reset();
  pending_.clear();
}

void StreamPump::pump(std::chrono::milliseconds timeout) {
  std::vector<pollfd> fds;
  if (wants_to_write()) fds.push_back({input_.get(), POLLOUT, 0});
  for (const auto& c : captures_) {
    if (c.fd.valid()) fds.push_back({c.fd.get(), POLLIN, 0});
  }
  // With nothing to serve, poll just sleeps for the timeout.
  const int ready = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), static_cast<int>(timeout.count()));
  if (ready <= 0) return;
  for (const auto& entry : fds) {
    if (entry.revents == 0) continue;
    if (entry.fd == input_.get()) {
      write_pending();
      continue;
    }
    for (auto& c : captures_) {
      if (c.fd.valid() && c.fd.get() == entry.fd) read_available(c);
    }
  }
}

void StreamPump::write_pending() {
  while (!pending_.empty()) {
    const ssize_t n = write_without_sigpipe(input_.get(), pending_);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n <= 0) {
      // The child stopped reading for good (EPIPE, or EIO on a terminal).
      release_input();
      return;
    }
    pending_.erase(0, static_cast<std::size_t>(n));
  }
  if (close_when_written_) release_input();
}

// One read per call, so that a child writing without pause cannot keep the
// caller here past its deadline.
void StreamPump::read_available(Capture& c) {
  char chunk[read_chunk];
  ssize_t n;
  do {
    n = ::read(c.fd.get(), chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n > 0) {
    c.bytes.append(chunk, static_cast<std::size_t>(n));
  } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
    c.fd.reset();  // end of stream, or an error that ends it
  }
}

}  // namespace vorpel::test
