// The calls that not every POSIX system offers, and their portable forms
// (see posix_calls.h). The build says which there are: VORPEL_TEST_HAVE_*.
#include "posix_calls.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

#if VORPEL_TEST_HAVE_PTY_H
#include <pty.h>
#endif
#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

namespace vorpel::test {

// Wraps calls that differ between systems; where a call may be missing, the preprocessor picks one
// of two bodies that give the caller the same result. The functions share no state and can be
// called in any order. Where a failure is reported through errno, the clean-up saves it before
// close and restores it after, since close may overwrite it. Finding the executable's own path is
// the one failure that ends the process.
int pipe_cloexec(int ends[2]) {
#if VORPEL_TEST_HAVE_PIPE2
  return ::pipe2(ends, O_CLOEXEC);
#else
  const auto set_cloexec = [](int fd) { return ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0; };
  if (::pipe(ends) != 0) return -1;
  if (set_cloexec(ends[0]) && set_cloexec(ends[1])) return 0;
  const int error = errno;
  ::close(ends[0]);
  ::close(ends[1]);
  errno = error;
  return -1;
#endif
}

int descriptor_bound() {
  // A descriptor at or above the soft limit cannot be opened under it, and
  // the tests never lower their own limit.
  constexpr int fallback = 1024;
  rlimit limit{};
  // Neither a failed query nor an unlimited limit gives a number to count up to, so both take the
  // fallback.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return fallback;
  // The comparison is made in rlim_t, before the cast, so a limit beyond int is cut to the largest
  // int instead of wrapping.
  constexpr auto most = static_cast<rlim_t>(std::numeric_limits<int>::max());
  return static_cast<int>(limit.rlim_cur < most ? limit.rlim_cur : most);
}

bool close_descriptors_from(int first, int keep, [[maybe_unused]] int bound) {
#if VORPEL_TEST_HAVE_CLOSE_RANGE
  constexpr unsigned highest = std::numeric_limits<unsigned>::max();
  const auto kept = static_cast<unsigned>(keep);
  const auto from = static_cast<unsigned>(first);
  // close_range includes both its ends, so two calls leave out `keep`: with first 3 and keep 7
  // they close 3 to 6, then 8 and up. With keep equal to first the lower range is empty and is
  // skipped.
  if (kept > from && ::close_range(from, kept - 1, 0) != 0) return false;
  return ::close_range(kept + 1, highest, 0) == 0;
#else
  // Nothing at or above `bound` is reached here, so the bound must cover every open descriptor.
  for (int fd = first; fd < bound; ++fd) {
    // EBADF: nothing was open there.
    if (fd != keep && ::close(fd) != 0 && errno != EBADF && errno != EINTR) return false;
  }
  return true;
#endif
}

void discard_pending(const sigset_t& only) {
#if VORPEL_TEST_HAVE_SIGTIMEDWAIT
  const timespec no_wait{0, 0};
  // With nothing pending the call gives -1 and the loop ends; queued real-time signals can take
  // several rounds.
  while (::sigtimedwait(&only, nullptr, &no_wait) > 0) {
  }
#else
  // sigwait returns at once for a signal that is pending already.
  for (;;) {
    sigset_t pending;
    if (::sigpending(&pending) != 0) return;
    bool any = false;
    for (int signo = 1; signo < NSIG; ++signo) {
      // A pending signal outside `only` must not count, because sigwait would then block.
      if (sigismember(&only, signo) == 1 && sigismember(&pending, signo) == 1) any = true;
    }
    int taken = 0;
    if (!any || ::sigwait(&only, &taken) != 0) return;
  }
#endif
}

bool pipe_capacity_settable() { return VORPEL_TEST_HAVE_F_SETPIPE_SZ != 0; }

bool set_pipe_capacity([[maybe_unused]] int fd, [[maybe_unused]] std::size_t capacity) {
#if VORPEL_TEST_HAVE_F_SETPIPE_SZ
  // On success fcntl gives the capacity actually set, which may be rounded up, so only a negative
  // result is a failure.
  return ::fcntl(fd, F_SETPIPE_SZ, static_cast<int>(capacity)) >= 0;
#else
  errno = ENOTSUP;
  return false;
#endif
}

int open_pseudo_terminal(int* master, int* slave) {
#if VORPEL_TEST_HAVE_PTY_H
  return ::openpty(master, slave, nullptr, nullptr, nullptr);
#else
  // O_NOCTTY keeps the terminal from becoming this process's controlling terminal.
  const int primary = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (primary < 0) return -1;
  const char* name = nullptr;
  // The secondary can be opened only after grantpt and unlockpt, so the order matters.
  if (::grantpt(primary) == 0 && ::unlockpt(primary) == 0 && (name = ::ptsname(primary)) != nullptr) {
    const int secondary = ::open(name, O_RDWR | O_NOCTTY);
    if (secondary >= 0) {
      *master = primary;
      *slave = secondary;
      return 0;
    }
  }
  const int error = errno;
  ::close(primary);
  errno = error;
  return -1;
#endif
}

std::string own_executable() {
  std::error_code error;
#if defined(__APPLE__)
  // The first call, with size 0, only stores the needed length in `size`.
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> path(size + 1, '\0');
  if (::_NSGetExecutablePath(path.data(), &size) == 0) {
    const std::filesystem::path found = std::filesystem::canonical(path.data(), error);
    if (!error) return found.string();
  }
#else
  const std::filesystem::path found = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error && found.is_absolute()) return found.string();
#endif
  std::fprintf(stderr, "test support: cannot find the running executable's own path (%s)\n",
               error ? error.message().c_str() : "none given");
  std::abort();
}

}  // namespace vorpel::test
