// Start, stepping and end of one child (see child_session.h).
#include "child_session.h"

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>

#include "binary_under_test.h"
#include "child_streams.h"
#include "spawn.h"

namespace vorpel::test {
namespace {

// After the group is killed, how long the pipes may take to report their end.
constexpr auto drain_after_kill = std::chrono::milliseconds(500);

// Carries one child from its start to its reaping. start_session prepares the streams, resolves
// the program, spawns it and hands pid and pump to a ChildSession; each step then moves bytes and
// looks for the child's end, and next_line and finish repeat steps until their condition holds or
// the deadline passes. The end is recorded once in end_, but the child is reaped only in
// kill_group, which the destructor also calls. In the siginfo decoded here, si_status is an exit
// code for CLD_EXITED and a signal number otherwise.
ProcessEnd decode(const siginfo_t& info) {
  ProcessEnd end;
  if (info.si_code == CLD_EXITED) {
    end.exit_code = info.si_status;
  } else {
    end.term_signal = info.si_status;  // CLD_KILLED or CLD_DUMPED
  }
  return end;
}

}  // namespace

ChildSession::ChildSession(pid_t pid, StreamPump pump, std::string command, Clock::time_point started)
    : pid_(pid), pump_(std::move(pump)), command_(std::move(command)), started_(started) {}

ChildSession::~ChildSession() { kill_group(); }

// The child's end is noted without reaping it: while it is a zombie, its
// pid, which is also its group's id, cannot go to another process, so that
// killing the group later can never reach a stranger's processes.
void ChildSession::observe_end(int options) {
  if (end_) return;
  siginfo_t info{};
  int result;
  do {
    result = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | options);
  } while (result < 0 && errno == EINTR);
  // With WNOHANG and a child still running, waitid also returns 0 but leaves si_pid at 0, so the
  // pid comparison tells the two cases apart.
  if (result == 0 && info.si_pid == pid_) end_ = decode(info);
}

void ChildSession::step(std::chrono::milliseconds slice) {
  pump_.pump(slice);
  observe_end(WNOHANG);
}

std::optional<std::string> ChildSession::next_line(Stream stream, Clock::time_point deadline) {
  // A reference, so progress lasts between calls, separately for each stream. With "ab\ncd"
  // captured and start 0, the newline is at 2: the line is "ab" and start becomes 3, where "cd"
  // waits for its own newline.
  auto& start = line_start_[static_cast<std::size_t>(stream)];
  std::optional<std::string> line;
  const auto take_line = [&] {
    const auto& bytes = pump_.bytes(stream);
    const auto newline = bytes.find('\n', start);
    if (newline != std::string::npos) {
      line = bytes.substr(start, newline - start);
      start = newline + 1;
      return true;
    }
    // A closed stream can complete no further line, so this ends the wait early with `line` still
    // absent.
    return !pump_.is_open(stream);
  };
  step(std::chrono::milliseconds(0));
  step_until(deadline, take_line);
  return line;
}

void ChildSession::kill_group() {
  // Once reaped, the pid may belong to another process, so a second call must not signal it.
  if (reaped_) return;
  // The group also holds any grandchildren still keeping our pipes open.
  ::kill(-pid_, SIGKILL);
  // Must come before waitpid, which consumes the status. It may block, as SIGKILL has just been
  // sent; an end noted earlier is kept.
  observe_end(0);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
}

RunResult ChildSession::finish(std::chrono::milliseconds timeout) {
  RunResult result;
  result.command = command_;
  result.timeout = timeout;
  // Both conditions matter: a grandchild holding a captured pipe open keeps finish waiting after
  // the child itself has ended.
  const auto all_done = [this] { return end_.has_value() && !pump_.capturing(); };
  if (!step_until(Clock::now() + timeout, all_done)) {
    result.timed_out = true;
    kill_group();
    // Collects output still in the pipes, with a limit because a process that left the group could
    // hold one open.
    step_until(Clock::now() + drain_after_kill, [this] { return !pump_.capturing(); });
  }
  pump_.release_input();
  // After a timeout kill_group has filled end_, usually with SIGKILL; a child that had already
  // exited keeps its exit code although timed_out is true.
  if (end_) {
    result.exit_code = end_->exit_code;
    result.term_signal = end_->term_signal;
  }
  result.out = pump_.bytes(Stream::out);
  result.err = pump_.bytes(Stream::err);
  result.elapsed = since_start();
  return result;
}

std::string command_text(const RunSpec& run_spec) {
  const auto quoted = [](std::string_view text) { return "\"" + printable(text) + "\""; };
  std::string text = quoted(run_spec.program);
  if (run_spec.argv0) text += " (argv[0] " + quoted(*run_spec.argv0) + ")";
  for (const auto& arg : run_spec.args) text += " " + quoted(arg);
  if (run_spec.cwd) text += ", in " + quoted(*run_spec.cwd);
  if (run_spec.env_replace) text += ", environment replaced (" + std::to_string(run_spec.env_replace->size()) + " entries)";
  for (const auto& name : run_spec.env_unset) text += ", unset " + printable(name);
  for (const auto& [name, value] : run_spec.env_set) text += ", " + printable(name) + "=" + quoted(value);
  return text;
}

StartedSession start_session(const RunSpec& requested) {
  // Replaced before anything else, so the command text, the lookup and the spawn all name the same
  // program.
  const RunSpec run_spec = with_binary_under_test(requested);
  std::string command = command_text(run_spec);
  auto streams = make_child_streams(run_spec);
  if (!streams.error.empty()) return {nullptr, streams.error, std::move(command)};
  const auto path = resolve_program(run_spec.program);
  if (!path) return {nullptr, "program not found on PATH: " + run_spec.program, std::move(command)};

  SpawnRequest request;
  request.path = *path;
  request.argv.push_back(run_spec.argv0.value_or(run_spec.program));
  request.argv.insert(request.argv.end(), run_spec.args.begin(), run_spec.args.end());
  request.envp = build_environment(run_spec);
  request.cwd = run_spec.cwd;
  request.ignored_signals = run_spec.ignored_signals;
  request.file_size_limit = run_spec.file_size_limit;
  request.open_files_limit = run_spec.open_files_limit;

  // Taken before the spawn, so elapsed times include starting the child.
  const auto started = Clock::now();
  const auto spawned = spawn_child(request, streams);
  if (!spawned.error.empty()) return {nullptr, spawned.error, std::move(command)};
  StreamPump pump(std::move(streams.input), streams.input_is_terminal, streams.terminal_eof, std::move(streams.out),
                  std::move(streams.err));
  // `command` is copied here because the return below still moves it out for the caller.
  auto session = std::make_unique<ChildSession>(spawned.pid, std::move(pump), command, started);
  if (run_spec.stdin_bytes) {
    session->pump().queue_input(*run_spec.stdin_bytes);
    session->pump().close_input();
  }
  return {std::move(session), {}, std::move(command)};
}

}  // namespace vorpel::test
