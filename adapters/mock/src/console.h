// Standard output and standard error, and every way the process ends.
// Standard output goes through one 1024-byte line buffer, so each complete
// line reaches the stream at its newline; standard error is unbuffered.
// A failed write to either stream is fatal (exit code 101); nothing else
// here ends the process unless asked to.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string_view>

#include "platform.h"

namespace vorpel {

// Line buffering in front of a sink, kept apart from the process streams
// so that its rules can be tested on their own.
class LineBuffer {
 public:
  static constexpr std::size_t kCapacity = 1024;
  using Sink = platform::ErrorCode (*)(void* context, std::string_view bytes);

  constexpr LineBuffer(Sink sink, void* context) : sink_(sink), context_(context) {}

  // Takes one piece of a printed text. Everything up to and including its
  // last newline is written out with what the buffer holds (one write when
  // both fit); a piece that does not fit makes the buffer go first, and one
  // at least as long as the whole buffer is written straight through.
  platform::ErrorCode put(std::string_view piece);

  // Writes out what the buffer holds. After a failed write the buffer is
  // emptied, so that the same bytes are never written twice.
  platform::ErrorCode flush();

  std::size_t buffered() const { return size_; }

 private:
  void append(std::string_view bytes);  // the caller has checked the room
  platform::ErrorCode put_partial_line(std::string_view piece);
  platform::ErrorCode write_through(std::string_view bytes);

  Sink sink_;
  void* context_;
  char data_[kCapacity] = {};
  std::size_t size_ = 0;
};

// Prints the pieces to standard output through the line buffer.
void print_out(std::initializer_list<std::string_view> pieces);

// Prints the pieces to standard error, at once and in one write.
void print_err(std::initializer_list<std::string_view> pieces);

// Writes out what standard output buffers; callers ignore the result.
platform::ErrorCode flush_out();

// Flushes standard output (ignoring failure) and ends the process.
[[noreturn]] void exit_with(int code);

// Reports `message` on standard error with the thread and source position,
// flushes standard output and ends the process with exit code 101.
[[noreturn]] void fatal_failure(std::string_view message, const char* file, int line);

// Exit codes of the modes that end the process themselves.
inline constexpr int kExitCallFailed = 1;  // an orchestrator call failed
inline constexpr int kExitUsage = 2;       // the required --id is missing
inline constexpr int kExitFatal = 101;     // invalid argument or failed console write

}  // namespace vorpel

#define VORPEL_FATAL(message) ::vorpel::fatal_failure((message), __FILE__, __LINE__)
