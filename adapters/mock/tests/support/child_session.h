// One started child: its pid (and process group), the pump for its streams,
// and how it ended once it has. Shared by `run` and LiveProcess; the child
// stays unreaped until the session kills its group (at the latest when it
// is destroyed), so that its pid cannot be reused meanwhile.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "child_process.h"
#include "stream_pump.h"

namespace vorpel::test {

using Clock = std::chrono::steady_clock;

class ChildSession {
 public:
  // `started`: just before the fork, so that the times include the start.
  ChildSession(pid_t pid, StreamPump pump, std::string command, Clock::time_point started);
  ~ChildSession();
  ChildSession(const ChildSession&) = delete;
  ChildSession& operator=(const ChildSession&) = delete;

  pid_t pid() const { return pid_; }
  StreamPump& pump() { return pump_; }
  const std::optional<ProcessEnd>& end() const { return end_; }
  const std::string& command() const { return command_; }
  std::chrono::milliseconds since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started_);
  }

  // Serves the streams for at most `slice`, then notes whether the child ended.
  void step(std::chrono::milliseconds slice);
  // Steps until `done()` holds or the deadline passes; gives `done()`.
  template <typename Done>
  bool step_until(Clock::time_point deadline, Done done);
  // The next complete line of `stream` (without '\n'), by the deadline.
  std::optional<std::string> next_line(Stream stream, Clock::time_point deadline);
  // SIGKILL to the whole group, then reaps the child; once only.
  void kill_group();
  // Drives the child to its end as `run` does (see LiveProcess::finish).
  RunResult finish(std::chrono::milliseconds timeout);

 private:
  void observe_end(int options);

  pid_t pid_;
  StreamPump pump_;
  std::string command_;
  Clock::time_point started_;
  std::optional<ProcessEnd> end_;
  bool reaped_ = false;
  std::array<std::size_t, 2> line_start_{};
};

struct StartedSession {
  std::unique_ptr<ChildSession> session;
  std::string error;    // non-empty: nothing was started
  std::string command;  // what was (or would have been) started, for messages
};

// The program, its argv, the directory and the environment changes of a
// run, as one printable line.
std::string command_text(const RunSpec& run_spec);

// Makes the streams, starts the child, and queues `stdin_bytes` if given.
StartedSession start_session(const RunSpec& run_spec);

template <typename Done>
bool ChildSession::step_until(Clock::time_point deadline, Done done) {
  // Ending is no stream event, so the wait is cut into short slices.
  constexpr auto slice = std::chrono::milliseconds(5);
  while (!done()) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    step(std::min(slice, std::chrono::ceil<std::chrono::milliseconds>(deadline - now)));
  }
  return true;
}

}  // namespace vorpel::test
