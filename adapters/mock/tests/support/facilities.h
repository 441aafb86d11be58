// Facilities beyond POSIX that a few checks rest on (Linux's /proc and
// /dev/full), looked for at run time: where one is missing, only the checks
// that need it skip, with a message that names it.
#pragma once

#include <unistd.h>

#include <string_view>

namespace vorpel::test {

struct Facility {
  const char* probe;  // a path that exists where the facility does
  const char* needs;  // what a check that skips without it says

  bool present() const { return ::access(probe, F_OK) == 0; }
  // Whether `path` is this facility's own path and the facility is missing.
  bool missing_at(std::string_view path) const { return path == probe && !present(); }
};

inline constexpr Facility kProcFd{"/proc/self/fd", "needs /proc/PID/fd (a process's descriptors and their files)"};
inline constexpr Facility kProcStat{"/proc/self/stat", "needs /proc/PID/stat (a process's run state)"};
inline constexpr Facility kDevFull{"/dev/full", "needs /dev/full (a device whose every write fails with ENOSPC)"};

}  // namespace vorpel::test
