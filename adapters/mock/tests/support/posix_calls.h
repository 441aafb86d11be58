// The calls of the test support that not every POSIX system offers, each
// with the portable form that the build takes where the call is missing
// (or where VORPEL_TEST_PORTABLE_CALLS asks for it, so that Linux runs the
// portable forms too). Nothing else in the test tree names these calls.
#pragma once

#include <csignal>
#include <cstddef>
#include <string>

namespace vorpel::test {

// pipe2(O_CLOEXEC), else pipe and FD_CLOEXEC on both ends. 0, or -1 with
// errno; on failure no descriptor is left open.
int pipe_cloexec(int ends[2]);

// The bound below which every open descriptor lies, taken before a fork so
// that the child needs no call to learn it.
int descriptor_bound();

// Closes every descriptor from `first` to `bound` - 1 except `keep`, with
// close_range where there is one, else one close per number. Only
// async-signal-safe calls: made in a forked child. False on a real failure.
bool close_descriptors_from(int first, int keep, int bound);

// Takes the pending signals of `only` (blocked in this thread) off again
// without waiting: sigtimedwait with a zero time-out, else sigpending and
// sigwait while one is pending.
void discard_pending(const sigset_t& only);

// Whether set_pipe_capacity can work here (F_SETPIPE_SZ).
bool pipe_capacity_settable();
inline constexpr const char* kNeedsPipeCapacity = "needs F_SETPIPE_SZ (a pipe of a chosen capacity)";

// Sets the capacity of the pipe behind `fd`; false with errno on failure,
// and with ENOTSUP where pipe_capacity_settable() is false.
bool set_pipe_capacity(int fd, std::size_t capacity);

// A pseudo-terminal's two ends: openpty where <pty.h> has it, else
// posix_openpt, grantpt, unlockpt and the secondary opened by its name.
// 0, or -1 with errno.
int open_pseudo_terminal(int* master, int* slave);

// The absolute path of the running executable: _NSGetExecutablePath on
// macOS, else /proc/self/exe (which qemu-user answers with the emulated
// program's own path). Aborts when neither gives one: no test could start
// its helpers.
std::string own_executable();

}  // namespace vorpel::test
