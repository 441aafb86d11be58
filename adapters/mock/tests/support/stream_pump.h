// Moves bytes between the fixture and a child: writes queued input to the
// child's stdin (pipe or terminal master) and reads its captured stdout and
// stderr, all in one poll loop, so that neither side can fill a pipe and
// stall the other. Writing into a pipe whose reader is gone gives EPIPE here,
// never a SIGPIPE that would end the test.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <string_view>

#include "unique_fd.h"

namespace vorpel::test {

enum class Stream { out, err };

class StreamPump {
 public:
  StreamPump(UniqueFd input, bool input_is_terminal, char terminal_eof, UniqueFd out, UniqueFd err);

  void queue_input(std::string_view bytes);
  // Pipe: close once the queue is written. Terminal: type the VEOF key.
  void close_input();
  void queue_terminal_eof();

  // Waits at most `timeout` for a stream to be ready, then serves every
  // ready stream once. With no stream to serve it just sleeps that long.
  void pump(std::chrono::milliseconds timeout);

  bool is_open(Stream stream) const;
  bool capturing() const { return is_open(Stream::out) || is_open(Stream::err); }
  const std::string& bytes(Stream stream) const;
  void close_reader(Stream stream);
  // Drops the input end (a terminal master stays open until then).
  void release_input();

 private:
  struct Capture {
    UniqueFd fd;
    std::string bytes;
  };
  Capture& capture(Stream stream) { return captures_[static_cast<std::size_t>(stream)]; }
  const Capture& capture(Stream stream) const { return captures_[static_cast<std::size_t>(stream)]; }
  bool wants_to_write() const { return input_.valid() && (!pending_.empty() || close_when_written_); }
  void write_pending();
  void read_available(Capture& capture);

  UniqueFd input_;
  bool input_is_terminal_;
  char terminal_eof_;
  std::string pending_;
  bool close_when_written_ = false;
  std::array<Capture, 2> captures_;
};

}  // namespace vorpel::test
