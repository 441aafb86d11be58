// Small helpers that several black-box test files share: splitting captured
// output into lines, the harness's expected lines, and the CPU time that
// children used (to tell waiting from spinning).
#pragma once

#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vorpel::test {

// The complete lines of `text`, without their newlines.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (std::size_t newline; (newline = text.find('\n', start)) != std::string::npos; start = newline + 1) {
    lines.push_back(text.substr(start, newline - start));
  }
  return lines;
}

inline std::string ready_line(const std::string& id) { return "DUMMY_HARNESS_READY:" + id; }

inline std::string tick_line(const std::string& id, std::uint64_t tick) {
  return "DUMMY_HARNESS_TICK:" + id + ":" + std::to_string(tick);
}

// The path with links resolved, as getcwd reports it; unchanged on failure.
inline std::string real_path(const std::string& path) {
  char resolved[PATH_MAX];
  return ::realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

// Waiting on a stream takes a few milliseconds of CPU a second; a loop that
// retries at once takes a whole core, or a fair share of it on a busy machine.
inline constexpr double kMaxCpuShareWhileWaiting = 0.1;

// User and system time of all children waited for so far, in seconds.
inline double children_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vorpel::test
