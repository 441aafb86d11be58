// `run`, LiveProcess and the result description (see child_process.h).
#include "child_process.h"

#include <csignal>
#include <cstring>

#include "child_session.h"

namespace vorpel::test {
namespace {

// Drives a ChildSession in two ways: `run` settles the input and goes straight to finish, while
// LiveProcess keeps the session and offers separate calls for reading, writing, signalling and
// waiting. Both begin with start_session, which gives either a session or an error text. A failed
// start never throws here: `run` reports it as fixture_error, and LiveProcess stays usable with a
// null session_, its calls doing nothing or returning an empty value. The remaining functions turn
// results and live state into escaped text for assertion messages.
constexpr std::size_t shown_bytes = 4096;  // per stream in a description
constexpr unsigned char first_printable = 0x20;
constexpr unsigned char last_printable = 0x7e;
constexpr char hex_digits[] = "0123456789abcdef";
constexpr unsigned nibble_bits = 4;
constexpr unsigned nibble_mask = 0xf;

Clock::time_point deadline_after(std::chrono::milliseconds timeout) { return Clock::now() + timeout; }

// "ab" queues the text and two VEOFs; "ab\n" or an empty string queues only one VEOF after it.
void type_on_terminal(StreamPump& pump, const std::string& typed) {
  pump.queue_input(typed);
  // Typed text not ending a line is handed over by a first VEOF; only a VEOF
  // at the start of a line reads as the end of input.
  if (!typed.empty() && typed.back() != '\n') pump.queue_terminal_eof();
  pump.queue_terminal_eof();
}

// The limit counts raw bytes before escaping, so 4096 bytes can become up to 16384 characters; the
// number in the suffix is the full size.
std::string shown(std::string_view bytes) {
  if (bytes.size() <= shown_bytes) return "\"" + printable(bytes) + "\"";
  return "\"" + printable(bytes.substr(0, shown_bytes)) + "\"... (" + std::to_string(bytes.size()) + " bytes)";
}

}  // namespace

std::string printable(std::string_view bytes) {
  std::string text;
  for (const char c : bytes) {
    // Plain char may be signed, and a byte such as 0xe9 would then be negative, giving a negative
    // index into hex_digits after the shift.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        text += "\\n";
        continue;
      case '\r':
        text += "\\r";
        continue;
      case '\t':
        text += "\\t";
        continue;
      case '\\':
        text += "\\\\";
        continue;
      case '"':
        text += "\\\"";
        continue;
      default:
        break;
    }
    if (byte >= first_printable && byte <= last_printable) {
      text += c;
    } else {
      text += "\\x";
      // For 0xe9 the high half is 14, 'e', and the low half is 9, so the text gains \xe9.
      text += hex_digits[byte >> nibble_bits];
      text += hex_digits[byte & nibble_mask];
    }
  }
  return text;
}

namespace {

// "exited with code N", "killed by signal S (name)", or "did not end".
std::string end_text(int exit_code, int term_signal) {
  // The signal is tested first because exit_code is -1 both for a killed child and for one with no
  // known end; only the defaults 0 and -1 together mean "did not end".
  if (term_signal != 0) return "killed by signal " + std::to_string(term_signal) + " (" + strsignal(term_signal) + ")";
  if (exit_code >= 0) return "exited with code " + std::to_string(exit_code);
  return "did not end";
}

}  // namespace

std::string describe(const RunResult& result) {
  const std::string command = "\n  command: " + result.command;
  if (!result.fixture_error.empty()) return "child not started: " + result.fixture_error + command;
  std::string text = end_text(result.exit_code, result.term_signal);
  text += " after " + std::to_string(result.elapsed.count()) + " ms";
  if (result.timed_out) text += ", timed out (limit " + std::to_string(result.timeout.count()) + " ms)";
  return text + command + "\n  stdout: " + shown(result.out) + "\n  stderr: " + shown(result.err);
}

std::ostream& operator<<(std::ostream& os, const RunResult& result) { return os << describe(result); }

std::string LiveProcess::describe() const {
  if (!session_) return "child not started: " + start_error_ + "\n  command: " + command_;
  std::string text = "child " + std::to_string(session_->pid());
  const auto& end = session_->end();
  text += end ? " " + end_text(end->exit_code, end->term_signal) : " still running";
  auto& pump = session_->pump();
  return text + ", " + std::to_string(session_->since_start().count()) + " ms after its start\n  command: " +
         command_ + "\n  stdout so far: " + shown(pump.bytes(Stream::out)) +
         "\n  stderr so far: " + shown(pump.bytes(Stream::err));
}

std::ostream& operator<<(std::ostream& os, const LiveProcess& process) { return os << process.describe(); }

RunResult run(const RunSpec& run_spec) {
  auto started = start_session(run_spec);
  if (!started.session) {
    RunResult result;
    result.fixture_error = started.error;
    result.command = started.command;
    return result;
  }
  auto& pump = started.session->pump();
  // start_session has already queued and closed stdin_bytes, so these two branches apply only
  // without them. A pipe left open would keep a child that reads to the end of its input waiting
  // until the timeout.
  if (!run_spec.stdin_bytes && run_spec.stdin_from.kind == Input::Kind::terminal) type_on_terminal(pump, run_spec.stdin_from.typed);
  if (!run_spec.stdin_bytes && run_spec.stdin_from.kind == Input::Kind::pipe) pump.close_input();
  return started.session->finish(run_spec.timeout);
}

// On failure session_ is null while the error and the command text are kept, so describe and
// finish can still report what was tried.
LiveProcess::LiveProcess(const RunSpec& run_spec) {
  auto started = start_session(run_spec);
  session_ = std::move(started.session);
  start_error_ = std::move(started.error);
  command_ = std::move(started.command);
}

// Defined here because the header only forward-declares ChildSession, and unique_ptr needs the
// complete type to delete it. The session's own destructor kills and reaps the child.
LiveProcess::~LiveProcess() = default;

bool LiveProcess::started() const { return session_ != nullptr; }

const std::string& LiveProcess::start_error() const { return start_error_; }

pid_t LiveProcess::pid() const { return session_ ? session_->pid() : -1; }

std::optional<std::string> LiveProcess::read_line(std::chrono::milliseconds timeout) {
  if (!session_) return std::nullopt;
  return session_->next_line(Stream::out, deadline_after(timeout));
}

std::optional<std::string> LiveProcess::read_err_line(std::chrono::milliseconds timeout) {
  if (!session_) return std::nullopt;
  return session_->next_line(Stream::err, deadline_after(timeout));
}

const std::string& LiveProcess::out_bytes() {
  // The function returns a reference, so the empty result for a child that never started must
  // outlive the call.
  static const std::string none;
  if (!session_) return none;
  session_->step(std::chrono::milliseconds(0));
  return session_->pump().bytes(Stream::out);
}

const std::string& LiveProcess::err_bytes() {
  static const std::string none;
  if (!session_) return none;
  session_->step(std::chrono::milliseconds(0));
  return session_->pump().bytes(Stream::err);
}

void LiveProcess::write_input(std::string_view bytes) {
  if (!session_) return;
  session_->pump().queue_input(bytes);
  session_->step(std::chrono::milliseconds(0));
}

void LiveProcess::close_input() {
  if (!session_) return;
  session_->pump().close_input();
  session_->step(std::chrono::milliseconds(0));
}

void LiveProcess::send_terminal_eof() {
  if (!session_) return;
  session_->pump().queue_terminal_eof();
  session_->step(std::chrono::milliseconds(0));
}

// Signals the child alone, not its process group, unlike the kill that ends a session.
bool LiveProcess::send_signal(int signo) { return session_ && ::kill(session_->pid(), signo) == 0; }

void LiveProcess::close_stdout_reader() {
  if (session_) session_->pump().close_reader(Stream::out);
}

std::optional<ProcessEnd> LiveProcess::wait(std::chrono::milliseconds timeout) {
  if (!session_) return std::nullopt;
  // Stepping rather than a plain blocking wait keeps the pipes moving; a child stuck on a full
  // output pipe would otherwise never reach its end.
  session_->step_until(deadline_after(timeout), [this] { return session_->end().has_value(); });
  return session_->end();
}

RunResult LiveProcess::finish(std::chrono::milliseconds timeout) {
  // Gives the same fields as a failed start in `run`, so tests can check either result alike.
  if (!session_) {
    RunResult result;
    result.fixture_error = start_error_;
    result.command = command_;
    return result;
  }
  return session_->finish(timeout);
}

}  // namespace vorpel::test
