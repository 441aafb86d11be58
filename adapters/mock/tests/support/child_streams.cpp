// Descriptor set-up for each stream kind of a RunSpec (see child_streams.h).
#include "child_streams.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "posix_calls.h"

namespace vorpel::test {
namespace {

// Builds a ChildStreams from a RunSpec in the order stdin, stdout, stderr, and stops at the first
// stream that fails. For each stream one function picks the slot kind and opens the child's end;
// where a pipe or terminal is made, its other end is kept for the fixture and made nonblocking.
// New descriptors pass through settle, which keeps them clear of 0 to 2. Failures travel as text
// in streams.error, so a caller must look there before using the descriptors.
constexpr int first_free_fd = 3;
constexpr int stdin_slot = 0;
constexpr int stdout_slot = 1;
constexpr int stderr_slot = 2;

std::string os_error(const std::string& what) { return what + ": " + std::strerror(errno); }

// Moves `fd` above the standard slots and marks it close-on-exec: the
// fixture itself may run with a standard stream closed, and then pipe() or
// open() hands out 0, 1 or 2.
UniqueFd settle(int fd) {
  if (fd < 0) return UniqueFd();
  if (fd >= first_free_fd) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return UniqueFd(fd);
  }
  // The duplicate takes the lowest free number from 3 up, so a pipe end that came as 0 becomes 3
  // if that is free. If it fails, the result is invalid, which the callers test for.
  UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, first_free_fd));
  ::close(fd);
  return moved;
}

bool make_pipe(UniqueFd& reader, UniqueFd& writer) {
  int ends[2];
  if (pipe_cloexec(ends) != 0) return false;
  reader = settle(ends[0]);
  writer = settle(ends[1]);
  return reader.valid() && writer.valid();
}

// The old flags are read first so that the other status flags survive.
void set_nonblocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// The mode counts only with O_CREAT, that is for output files, and the umask still applies.
UniqueFd open_path(const std::string& path, int flags) { return settle(::open(path.c_str(), flags | O_CLOEXEC, 0644)); }

void make_terminal(ChildStreams& streams) {
  int master = -1;
  int slave = -1;
  if (open_pseudo_terminal(&master, &slave) != 0) {
    streams.error = os_error("openpty");
    return;
  }
  streams.input = settle(master);
  streams.child_ends[stdin_slot] = settle(slave);
  termios settings{};
  if (::tcgetattr(streams.child_ends[stdin_slot].get(), &settings) != 0) {
    streams.error = os_error("tcgetattr");
    return;
  }
  // Without echo the master has nothing to read back that could fill up.
  settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL);
  // In canonical mode the VEOF character ends the input, so the fixture can signal end of file
  // while it keeps the master open.
  settings.c_lflag |= ICANON;
  ::tcsetattr(streams.child_ends[stdin_slot].get(), TCSANOW, &settings);
  streams.terminal_eof = static_cast<char>(settings.c_cc[VEOF]);
  streams.input_is_terminal = true;
  // Only the master is nonblocking; the child's reads from its terminal still wait.
  set_nonblocking(streams.input.get());
}

void make_input(const RunSpec& run_spec, ChildStreams& streams) {
  auto& slot = streams.slots[stdin_slot];
  auto& child_end = streams.child_ends[stdin_slot];
  slot = ChildStreams::Slot::install;
  // Given bytes win over stdin_from, whatever its kind.
  if (run_spec.stdin_bytes) {
    if (!make_pipe(child_end, streams.input)) streams.error = os_error("stdin pipe");
    set_nonblocking(streams.input.get());
    return;
  }
  switch (run_spec.stdin_from.kind) {
    case Input::Kind::dev_null:
      child_end = open_path("/dev/null", O_RDONLY);
      break;
    case Input::Kind::closed:
      slot = ChildStreams::Slot::closed;
      return;
    case Input::Kind::inherit:
      slot = ChildStreams::Slot::inherit;
      return;
    case Input::Kind::file:
      child_end = open_path(run_spec.stdin_from.path, O_RDONLY);
      break;
    case Input::Kind::terminal:
      make_terminal(streams);
      return;
    case Input::Kind::pipe:
      // The fixture keeps the writer, so the child sees no end of file while that stays open.
      if (make_pipe(child_end, streams.input)) set_nonblocking(streams.input.get());
      break;
  }
  if (!child_end.valid()) streams.error = os_error("stdin");
}

void make_output(const Output& output, int index, UniqueFd& reader, ChildStreams& streams) {
  auto& slot = streams.slots[static_cast<std::size_t>(index)];
  auto& child_end = streams.child_ends[static_cast<std::size_t>(index)];
  slot = ChildStreams::Slot::install;
  switch (output.kind) {
    case Output::Kind::capture:
    case Output::Kind::nonblocking_capture:
      if (!make_pipe(reader, child_end)) break;
      set_nonblocking(reader.get());
      // The two ends of a pipe have separate status flags, so the reader's setting above does not
      // reach the child's writes.
      if (output.kind == Output::Kind::nonblocking_capture) set_nonblocking(child_end.get());
      // A capacity of 0 keeps the system's default.
      if (output.pipe_capacity > 0 && pipe_capacity_settable() &&
          !set_pipe_capacity(child_end.get(), output.pipe_capacity)) {
        streams.error = os_error("F_SETPIPE_SZ");
      }
      break;
    case Output::Kind::broken_pipe: {
      // The read end goes with this block, which leaves the child a pipe without a reader.
      UniqueFd gone;
      make_pipe(gone, child_end);
      break;
    }
    case Output::Kind::closed:
      slot = ChildStreams::Slot::closed;
      return;
    case Output::Kind::inherit:
      slot = ChildStreams::Slot::inherit;
      return;
    case Output::Kind::file:
      child_end = open_path(output.path, O_WRONLY | O_CREAT | O_TRUNC);
      break;
    case Output::Kind::read_only:
      // The child's writes fail with EBADF, as its descriptor is open for reading only.
      child_end = open_path(output.path, O_RDONLY);
      break;
  }
  // An invalid end here means that a pipe or an open failed; closed and inherit have returned
  // before, as they have no child end.
  if (!child_end.valid() && streams.error.empty()) {
    streams.error = os_error(index == stdout_slot ? "stdout" : "stderr");
  }
}

}  // namespace

ChildStreams make_child_streams(const RunSpec& run_spec) {
  ChildStreams streams;
  make_input(run_spec, streams);
  if (streams.error.empty()) make_output(run_spec.stdout_to, stdout_slot, streams.out, streams);
  if (streams.error.empty()) make_output(run_spec.stderr_to, stderr_slot, streams.err, streams);
  return streams;
}

}  // namespace vorpel::test
