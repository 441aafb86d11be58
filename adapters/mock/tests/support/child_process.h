// Black-box test fixture: runs a program (by default the vorpel under test:
// the built one, or VORPEL_TEST_BINARY, see binary_under_test.h) as a
// child process with chosen standard streams, environment, signal state and
// limits, and captures what it does. `run` drives a child to its end;
// `LiveProcess` keeps one running for the long-lived harness modes. Nothing
// here can hang a test: every wait has a deadline, and a child still alive at
// the end is killed together with its process group.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "build_layout.h"
#include "recorder_log.h"
#include "temp_dir.h"

namespace vorpel::test {

inline constexpr std::chrono::milliseconds default_timeout = std::chrono::seconds(20);

// What the child's standard input is.
struct Input {
  enum class Kind { dev_null, closed, file, terminal, pipe, inherit };
  Kind kind = Kind::dev_null;
  std::string path{};   // file
  std::string typed{};  // terminal: bytes typed before the end-of-input key

  static Input dev_null() { return {}; }
  static Input closed() { return {Kind::closed, {}, {}}; }
  // Opened read-only; a directory works too (reads then fail with EISDIR).
  static Input file(std::string path) { return {Kind::file, std::move(path), {}}; }
  // A pseudo-terminal in canonical mode, echo off. `run` types `typed` and
  // then the end-of-input key (VEOF) so the reader sees the end; when `typed`
  // does not end in a newline, VEOF is typed twice (the first one only hands
  // over the pending line). LiveProcess types nothing by itself: use
  // write_input and send_terminal_eof.
  static Input terminal(std::string typed = {}) { return {Kind::terminal, {}, std::move(typed)}; }
  // A pipe the test writes to through LiveProcess::write_input; `run` closes
  // it at once (an empty input). For fixed bytes use RunSpec::stdin_bytes.
  static Input pipe() { return {Kind::pipe, {}, {}}; }
  static Input inherit() { return {Kind::inherit, {}, {}}; }
};

// What the child's standard output or standard error is.
struct Output {
  enum class Kind { capture, nonblocking_capture, closed, file, read_only, broken_pipe, inherit };
  Kind kind = Kind::capture;
  std::string path{};             // file, read_only
  std::size_t pipe_capacity = 0;  // capture kinds: F_SETPIPE_SZ, 0 keeps the default

  // A pipe that the fixture reads concurrently into RunResult::out / err.
  static Output capture(std::size_t capacity = 0) { return {Kind::capture, {}, capacity}; }
  // Captured too, but the child's end is O_NONBLOCK: a full pipe gives EAGAIN.
  static Output nonblocking_capture(std::size_t capacity = 0) { return {Kind::nonblocking_capture, {}, capacity}; }
  static Output closed() { return {Kind::closed, {}, 0}; }
  // Opened write-only, created and truncated (e.g. /dev/full for ENOSPC).
  static Output file(std::string path) { return {Kind::file, std::move(path), 0}; }
  // Opened read-only, so every write fails with EBADF.
  static Output read_only(std::string path = "/dev/null") { return {Kind::read_only, std::move(path), 0}; }
  // A pipe whose reading end is closed before the child starts (EPIPE).
  static Output broken_pipe() { return {Kind::broken_pipe, {}, 0}; }
  static Output inherit() { return {Kind::inherit, {}, 0}; }
};

// Meant for designated initializers, e.g. run({.args = {"--mode", "echo"},
// .stdin_bytes = "hi"}); every member has an initializer so that any may be
// left out without a missing-initializer warning.
struct RunSpec {
  std::vector<std::string> args{};      // argv after argv[0], raw bytes
  std::string program = VORPEL_BINARY;  // a path, or a bare name looked up on PATH
  std::optional<std::string> argv0{};   // default: `program`
  // Environment: the fixture's own, or `env_replace` ("NAME=value" entries)
  // when given; then `env_unset` names are removed and `env_set` applied.
  std::optional<std::vector<std::string>> env_replace{};
  std::vector<std::string> env_unset{};
  std::map<std::string, std::string> env_set{};
  // When set, standard input is a pipe fed with these bytes and then closed;
  // a child that never reads cannot block the fixture. Overrides `stdin_from`.
  std::optional<std::string> stdin_bytes{};
  Input stdin_from = Input::dev_null();
  Output stdout_to = Output::capture();
  Output stderr_to = Output::capture();
  std::optional<std::string> cwd{};
  // Every signal starts at its default action except these, which start
  // ignored (e.g. SIGPIPE); the signal mask starts empty.
  std::vector<int> ignored_signals{};
  std::optional<std::uint64_t> file_size_limit{};   // RLIMIT_FSIZE, bytes
  std::optional<std::uint64_t> open_files_limit{};  // RLIMIT_NOFILE
  std::chrono::milliseconds timeout = default_timeout;
};

// How a child ended: exactly one of the two is meaningful.
struct ProcessEnd {
  int exit_code = -1;   // -1 unless it exited
  int term_signal = 0;  // 0 unless a signal ended it
};

struct RunResult {
  int exit_code = -1;      // -1 unless the child exited
  int term_signal = 0;     // 0 unless a signal ended it (our SIGKILL on timeout too)
  bool timed_out = false;  // the deadline passed before the child ended and its
                           // captured streams closed; its group was killed
  std::string out{};       // captured bytes (empty for streams not captured)
  std::string err{};
  std::string fixture_error{};  // non-empty: the child could not be set up or started
  // For messages: what was started (path, argv, cwd, environment changes),
  // how long from the start to the end (or to giving up), and the limit.
  std::string command{};
  std::chrono::milliseconds elapsed{0};
  std::chrono::milliseconds timeout{0};
};

// One paragraph for assertion messages: the command, how it ended and
// after how long, and both streams, with non-printable bytes escaped.
std::string describe(const RunResult& result);
std::ostream& operator<<(std::ostream& os, const RunResult& result);

// Bytes shown with C-style escapes (\n, \xff), for messages.
std::string printable(std::string_view bytes);

// Starts the child, feeds its input, captures its output, and returns when it
// has ended and its captured streams are closed, or when the timeout passes.
RunResult run(const RunSpec& run_spec);

class ChildSession;  // the running child and its streams

// A child that keeps running while the test talks to it. Output is read only
// inside the calls below (each one first takes whatever is ready), so raw
// byte accessors reflect the last call. The destructor kills the child's
// process group with SIGKILL and reaps the child.
class LiveProcess {
 public:
  explicit LiveProcess(const RunSpec& run_spec);
  ~LiveProcess();
  LiveProcess(const LiveProcess&) = delete;
  LiveProcess& operator=(const LiveProcess&) = delete;

  bool started() const;
  const std::string& start_error() const;
  pid_t pid() const;
  // For assertion messages, like describe(RunResult): the command, the time
  // since the start, whether it has ended, and what was captured so far.
  std::string describe() const;

  // The next complete stdout (or stderr) line, without its '\n'; absent when
  // none completes before the timeout or the stream ends. A partial last line
  // stays in the raw bytes.
  std::optional<std::string> read_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_err_line(std::chrono::milliseconds timeout);
  // Every byte captured so far.
  const std::string& out_bytes();
  const std::string& err_bytes();

  // Standard input (Input::pipe or Input::terminal): bytes are queued and
  // written as the child takes them, in this and every later call; close_input
  // closes a pipe once the queue is written, and types VEOF on a terminal.
  void write_input(std::string_view bytes);
  void close_input();
  void send_terminal_eof();

  bool send_signal(int signo);
  // Closes the fixture's reading end of stdout: the child's next write to it
  // meets a pipe without a reader.
  void close_stdout_reader();

  // Blocks until the child ends (keeps draining its output meanwhile);
  // absent on timeout, and the child is left running.
  std::optional<ProcessEnd> wait(std::chrono::milliseconds timeout);
  // Waits for the end and for the captured streams to close, like `run`:
  // after the timeout the group is killed and the result says timed_out.
  RunResult finish(std::chrono::milliseconds timeout = default_timeout);

 private:
  std::unique_ptr<ChildSession> session_;
  std::string start_error_;
  std::string command_;
};

std::ostream& operator<<(std::ostream& os, const LiveProcess& process);

}  // namespace vorpel::test
