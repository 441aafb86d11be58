// The process's two console streams and its ways of ending (see console.h).
#include "console.h"

#include <cstring>
#include <string>

#include "decimal.h"

namespace vorpel {

// Collects standard output in a fixed buffer that empties at newlines, sends standard error
// straight to the platform, and leads failed writes to one process exit. put splits a piece at its
// last newline: what comes before leaves now, the rest waits through put_partial_line. A nonzero
// code from the sink travels back to print_out, which ends the process through fatal_failure and
// exit_with, and exit_with flushes the same buffer once more.
platform::ErrorCode LineBuffer::write_through(std::string_view bytes) {
  return sink_(context_, bytes);
}

platform::ErrorCode LineBuffer::flush() {
  if (size_ == 0) return 0;
  const std::size_t size = size_;
  size_ = 0;
  return write_through({data_, size});
}

void LineBuffer::append(std::string_view bytes) {
  // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
  if (bytes.empty()) return;
  std::memcpy(data_ + size_, bytes.data(), bytes.size());
  size_ += bytes.size();
}

platform::ErrorCode LineBuffer::put_partial_line(std::string_view piece) {
  // size_ never exceeds kCapacity, so the subtraction cannot wrap. With 1000 bytes held, a piece
  // of 24 still fits and one of 25 flushes first.
  if (piece.size() > kCapacity - size_) {
    if (const auto error = flush()) return error;
  }
  // A piece this long finds the buffer empty here, since it exceeds the room unless size_ is
  // already 0. Writing it directly therefore keeps the byte order.
  if (piece.size() >= kCapacity) return write_through(piece);
  append(piece);
  return 0;
}

platform::ErrorCode LineBuffer::put(std::string_view piece) {
  const std::size_t last_newline = piece.rfind('\n');
  if (last_newline == std::string_view::npos) return put_partial_line(piece);

  std::string_view lines = piece.substr(0, last_newline + 1);
  const std::string_view first_line = lines.substr(0, lines.find('\n') + 1);
  const std::size_t room = kCapacity - size_;
  // With 1000 bytes held the room is 24. Lines of 20 bytes in total join them in one write of
  // 1020; lines of 30 whose first has 10 give writes of 1010 and 20; if the first alone exceeds
  // 24, the 1000 go out first and then all 30.
  if (lines.size() <= room) {
    append(lines);
    lines = {};
  } else if (first_line.size() <= room) {
    // The line the buffer has begun leaves together with its end, so that
    // a complete line of at most the capacity is always one write.
    append(first_line);
    lines.remove_prefix(first_line.size());
  }
  if (const auto error = flush()) return error;
  if (!lines.empty()) {
    if (const auto error = write_through(lines)) return error;
  }
  return put_partial_line(piece.substr(last_newline + 1));
}

namespace {

platform::ErrorCode write_stdout(void*, std::string_view bytes) {
  return platform::write_std(platform::StdStream::Out, bytes);
}

constinit LineBuffer stdout_buffer(write_stdout, nullptr);

[[noreturn]] void fail_printing(std::string_view stream, platform::ErrorCode error,
                                const char* file, int line) {
  std::string message = "failed printing to ";
  message.append(stream).append(": ").append(platform::os_message(error));
  message.append(" (os error ").append(Decimal(static_cast<std::int64_t>(error)).view()).append(")");
  fatal_failure(message, file, line);
}

}  // namespace

void print_out(std::initializer_list<std::string_view> pieces) {
  for (const std::string_view piece : pieces) {
    if (const auto error = stdout_buffer.put(piece)) fail_printing("stdout", error, __FILE__, __LINE__);
  }
}

void print_err(std::initializer_list<std::string_view> pieces) {
  std::string text;
  for (const std::string_view piece : pieces) text.append(piece);
  if (const auto error = platform::write_std(platform::StdStream::Err, text)) {
    fail_printing("stderr", error, __FILE__, __LINE__);
  }
}

platform::ErrorCode flush_out() { return stdout_buffer.flush(); }

void exit_with(int code) {
  (void)flush_out();
  platform::exit_process(code);
}

void fatal_failure(std::string_view message, const char* file, int line) {
  // Written to the platform directly, not through print_err, whose own failure would lead back
  // here without end.
  std::string report = "vorpel: fatal error in thread 'main' at ";
  report.append(file).append(":").append(Decimal(static_cast<std::int64_t>(line)).view());
  report.append(":\n").append(message).append("\n");
  // The report is lost when standard error is what failed; the code stays.
  (void)platform::write_std(platform::StdStream::Err, report);
  exit_with(kExitFatal);
}

}  // namespace vorpel
