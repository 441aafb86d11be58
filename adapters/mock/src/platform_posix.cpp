// The POSIX implementation of platform.h. Every system call of the program
// is made here; the rest of the program sees only vorpel's own types.
#include "platform.h"
#include "platform_posix.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <type_traits>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "posix_text.h"
#include "retry.h"
#include "utf8.h"

extern "C" char** environ;

// The XSI strerror_r, which reports unknown numbers instead of inventing a
// text. C++ compilers on glibc expose its GNU form under that name, and the
// XSI one as __xpg_strerror_r; the build tells which there is.
#if VORPEL_HAVE_XPG_STRERROR_R
extern "C" int __xpg_strerror_r(int errnum, char* buffer, std::size_t size);
#define VORPEL_XSI_STRERROR_R __xpg_strerror_r
#else
#define VORPEL_XSI_STRERROR_R ::strerror_r
#endif
static_assert(std::is_same_v<decltype(VORPEL_XSI_STRERROR_R(0, nullptr, 0)), int>,
              "strerror_r must be the XSI form, which returns an error number");

namespace vorpel::platform {
namespace {

// The signals prepare_process ignores for our own sake, and which of them it
// found at their default: the orchestrator children get the default back.
constexpr int kIgnoredForUs[] = {SIGPIPE, SIGXFSZ};
bool changed_to_ignored[std::size(kIgnoredForUs)] = {};

// Waits until a descriptor inherited in non-blocking mode is ready again.
void wait_ready(int fd, short events) {
  pollfd p{fd, events, 0};
  (void)retry_interrupted([&] { return ::poll(&p, 1, -1); });
}

void fill_closed_standard_slot(int fd) {
  if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) return;
  // Close-on-exec: children still find the slot closed, as we were started.
  const int opened = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (opened != -1 && opened != fd) ::close(opened);
}

// One poll finds the closed slots (POLLNVAL) where a test per slot would
// take three calls. Some systems report POLLNVAL for open devices too, so a
// slot it names is still tested on its own before it is filled; if poll
// itself fails, every slot is.
void fill_closed_standard_slots() {
  pollfd slots[] = {{STDIN_FILENO, 0, 0}, {STDOUT_FILENO, 0, 0}, {STDERR_FILENO, 0, 0}};
  const bool polled = retry_interrupted([&] { return ::poll(slots, 3, 0); }) != -1;
  for (const pollfd& slot : slots) {
    if (!polled || (slot.revents & POLLNVAL) != 0) fill_closed_standard_slot(slot.fd);
  }
}

// Replaces the disposition `from` with `to`; true when it did. One call
// where a look first would take two: `to` (no flags, empty mask) is set at
// once, and whatever it replaced other than `from`, or than `to` as it is
// set here, goes back.
bool replace_disposition(int signal_number, void (*from)(int), void (*to)(int)) {
  struct sigaction wanted {};
  wanted.sa_handler = to;
  struct sigaction previous {};
  if (::sigaction(signal_number, &wanted, &previous) != 0) return false;
  if (previous.sa_handler == from) return true;
  if (previous.sa_handler != to || previous.sa_flags != 0) (void)::sigaction(signal_number, &previous, nullptr);
  return false;
}

sigset_t signals_changed_to_ignored() {
  sigset_t changed;
  sigemptyset(&changed);
  for (std::size_t i = 0; i < std::size(kIgnoredForUs); ++i) {
    if (changed_to_ignored[i]) sigaddset(&changed, kIgnoredForUs[i]);
  }
  return changed;
}

int descriptor(StdStream stream) { return stream == StdStream::Out ? STDOUT_FILENO : STDERR_FILENO; }

bool is_executable_file(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  return ::faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) == 0;
}

ChildEnd failed(ErrorCode error) { return {ChildEnd::How::Failed, 0, 0, error}; }

constexpr long kNanosecondsPerSecond = 1000000000L;

// Waits until the monotonic clock reaches `deadline`. An interruption, or a
// stop and continue, wakes the wait early at most; it never ends it before
// the deadline.
void wait_until(const timespec& deadline) {
#if VORPEL_HAVE_CLOCK_NANOSLEEP
  while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
  }
#else
  // Without an absolute sleep: relative sleeps towards the deadline, the
  // clock read afresh after each, so that no wake-up adds drift.
  for (;;) {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    timespec rest{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    if (rest.tv_nsec < 0) {
      rest.tv_sec -= 1;
      rest.tv_nsec += kNanosecondsPerSecond;
    }
    if (rest.tv_sec < 0 || (rest.tv_sec == 0 && rest.tv_nsec == 0)) return;
    (void)::nanosleep(&rest, nullptr);
  }
#endif
}

}  // namespace

void prepare_process() {
  fill_closed_standard_slots();
  for (std::size_t i = 0; i < std::size(kIgnoredForUs); ++i) {
    if (replace_disposition(kIgnoredForUs[i], SIG_DFL, SIG_IGN)) changed_to_ignored[i] = true;
  }
}

std::optional<std::span<const char* const>> process_arguments(int argc, char** argv) {
  if (argc < 1) return std::span<const char* const>();
  for (int i = 0; i < argc; ++i) {
    if (!utf8::is_valid(argv[i])) return std::nullopt;
  }
  return std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1));
}

ErrorCode write_std(StdStream stream, std::string_view bytes) {
  const int fd = descriptor(stream);
  while (!bytes.empty()) {
    const ssize_t written = retry_interrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (written >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(written));
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(fd, POLLOUT);
    } else if (errno == EBADF) {
      return 0;  // not attached (or not open for writing): discard
    } else {
      return errno;
    }
  }
  return 0;
}

ReadResult read_stdin(char* buffer, std::size_t capacity) {
  for (;;) {
    const ssize_t got = retry_interrupted([&] { return ::read(STDIN_FILENO, buffer, capacity); });
    if (got >= 0) return {static_cast<std::size_t>(got), 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      wait_ready(STDIN_FILENO, POLLIN);
      continue;
    }
    if (errno == EBADF) return {0, 0};
    return {0, errno};
  }
}

void exit_process(int code) { ::_exit(code); }

std::string os_message(ErrorCode code) {
  char text[256];
  const int lookup_error = VORPEL_XSI_STRERROR_R(code, text, sizeof text);
  return posix::library_message(code, lookup_error, lookup_error == 0 ? text : "");
}

FailureKind failure_kind(ErrorCode code) {
  switch (code) {
    case ENOENT: return FailureKind::NotFound;
    case EPERM:
    case EACCES: return FailureKind::PermissionDenied;
    case ECONNREFUSED: return FailureKind::ConnectionRefused;
    case ECONNRESET: return FailureKind::ConnectionReset;
    case EHOSTUNREACH: return FailureKind::HostUnreachable;
    case ENETUNREACH: return FailureKind::NetworkUnreachable;
    case ECONNABORTED: return FailureKind::ConnectionAborted;
    case ENOTCONN: return FailureKind::NotConnected;
    case EADDRINUSE: return FailureKind::AddrInUse;
    case EADDRNOTAVAIL: return FailureKind::AddrNotAvailable;
    case ENETDOWN: return FailureKind::NetworkDown;
    case EPIPE: return FailureKind::BrokenPipe;
    case EEXIST: return FailureKind::AlreadyExists;
    case EAGAIN: return FailureKind::WouldBlock;  // EWOULDBLOCK is the same number here
    case ENOTDIR: return FailureKind::NotADirectory;
    case EISDIR: return FailureKind::IsADirectory;
    case ENOTEMPTY: return FailureKind::DirectoryNotEmpty;
    case EROFS: return FailureKind::ReadOnlyFilesystem;
    case ELOOP: return FailureKind::FilesystemLoop;
    case EINVAL: return FailureKind::InvalidInput;
    case ETIMEDOUT: return FailureKind::TimedOut;
    case ENOSPC: return FailureKind::StorageFull;
    case ESPIPE: return FailureKind::NotSeekable;
    case EDQUOT: return FailureKind::QuotaExceeded;
    case EFBIG: return FailureKind::FileTooLarge;
    case EBUSY:
    case ETXTBSY: return FailureKind::ResourceBusy;
    case EDEADLK: return FailureKind::Deadlock;
    case EXDEV: return FailureKind::CrossesDevices;
    case EMLINK: return FailureKind::TooManyLinks;
    case ENAMETOOLONG: return FailureKind::InvalidFilename;
    case ENOSYS:
    case EOPNOTSUPP: return FailureKind::Unsupported;  // ENOTSUP is the same number here
    case ENOMEM: return FailureKind::OutOfMemory;
    default: return FailureKind::Uncategorized;
  }
}

std::string confstr_search_path() {
  const std::size_t size = ::confstr(_CS_PATH, nullptr, 0);
  std::string buffer(size, '\0');
  if (size != 0) ::confstr(_CS_PATH, buffer.data(), size);
  return buffer;
}

std::optional<std::string> environment_variable(const char* name) {
  const char* value = ::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> find_program(std::string_view name) {
  const std::optional<std::string> path_variable = environment_variable("PATH");
  const std::string confstr_buffer = path_variable ? std::string() : confstr_search_path();
  const std::string_view search_path = path_variable ? *path_variable : posix::default_search_path(confstr_buffer);
  for (const std::string_view entry : posix::search_path_entries(search_path)) {
    // An empty entry names the current directory.
    std::string candidate(entry.empty() ? std::string_view(".") : entry);
    candidate.append("/").append(name);
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

ChildEnd spawn_and_wait(const std::string& path, const std::string& program,
                        const std::vector<std::string>& arguments) {
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 2);
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);

  // An ignored SIGCHLD would let the kernel reap our children before we
  // could read their exit codes. Only runs that start children need this,
  // so it is set here rather than at start.
  (void)replace_disposition(SIGCHLD, SIG_IGN, SIG_DFL);
  posix_spawnattr_t attributes;
  if (const int error = ::posix_spawnattr_init(&attributes)) return failed(error);
  // What we ignored for our own sake goes back to the default in the child.
  const sigset_t changed = signals_changed_to_ignored();
  ::posix_spawnattr_setsigdefault(&attributes, &changed);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
  pid_t child = 0;
  const int spawn_error = ::posix_spawn(&child, path.c_str(), nullptr, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  if (spawn_error != 0) return failed(spawn_error);

  int status = 0;
  if (retry_interrupted([&] { return ::waitpid(child, &status, 0); }) == -1) return failed(errno);
  if (WIFEXITED(status)) return {ChildEnd::How::Exited, static_cast<std::uint32_t>(WEXITSTATUS(status)), 0, 0};
  if (WIFSIGNALED(status)) return {ChildEnd::How::Signaled, 0, WTERMSIG(status), 0};
  return failed(ECHILD);
}

std::optional<std::string> current_directory() {
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    if (errno != ERANGE) return std::nullopt;
    buffer.resize(buffer.size() * 2);
  }
}

ErrorCode write_file(const std::string& path, std::string_view content) {
  const int fd = retry_interrupted([&] {
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  });
  if (fd == -1) return errno;
  ErrorCode error = 0;
  while (!content.empty()) {
    const ssize_t written = retry_interrupted([&] { return ::write(fd, content.data(), content.size()); });
    if (written < 0) {
      error = errno;
      break;
    }
    content.remove_prefix(static_cast<std::size_t>(written));
  }
  if (::close(fd) != 0 && error == 0 && errno != EINTR) error = errno;
  return error;
}

void sleep_milliseconds(std::uint64_t milliseconds) {
  if (milliseconds == 0) {
    ::sched_yield();
    return;
  }
  // Sleep towards absolute deadlines on the monotonic clock, so that an
  // interruption or a stop and continue never shortens the period; long
  // periods go in day-sized steps, so no deadline can overflow.
  constexpr std::uint64_t kStepMs = 24ULL * 60 * 60 * 1000;
  timespec deadline{};
  ::clock_gettime(CLOCK_MONOTONIC, &deadline);
  while (milliseconds > 0) {
    const std::uint64_t step = milliseconds < kStepMs ? milliseconds : kStepMs;
    milliseconds -= step;
    deadline.tv_sec += static_cast<time_t>(step / 1000);
    deadline.tv_nsec += static_cast<long>(step % 1000) * 1000000L;
    if (deadline.tv_nsec >= kNanosecondsPerSecond) {
      deadline.tv_sec += 1;
      deadline.tv_nsec -= kNanosecondsPerSecond;
    }
    wait_until(deadline);
  }
}

}  // namespace vorpel::platform
