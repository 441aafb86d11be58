// vorpel_recorder: a stand-in orchestrator for black-box tests. Every call
// appends one record of how it was started (argv, cwd, signal state,
// resource limits, open descriptors, chosen environment variables) to the log named by
// VORPEL_RECORDER_LOG, then behaves as the VORPEL_RECORDER_* variables ask:
//
//   VORPEL_RECORDER_LOG            log file; unset: nothing is recorded
//   VORPEL_RECORDER_EXIT           comma-separated exit codes; call N (N =
//                                  records already in the log) takes the Nth,
//                                  the last one repeats; default 0
//   VORPEL_RECORDER_STDOUT/STDERR  text written to stdout / stderr
//   VORPEL_RECORDER_GRANDCHILD_MS  fork a grandchild that keeps stdout and
//                                  stderr open for that long
//   VORPEL_RECORDER_SLEEP_MS       sleep before ending
//   VORPEL_RECORDER_SIGNAL         end by this signal instead of exiting
//   VORPEL_RECORDER_ECHO_ENV       comma-separated names whose values are
//                                  recorded
//   VORPEL_RECORDER_FDS_BY_PROBE   set: find the open descriptors with fcntl,
//                                  as where there is no /proc/self/fd
//
// Bad settings end the call with exit code 125 and a line on stderr.
// The log format is described in recorder_format.h.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "recorder_format.h"

namespace {

namespace fmt = vorpel::test::recorder_format;

constexpr int usage_exit_code = 125;
constexpr int max_exit_code = 255;
constexpr std::size_t read_chunk = 65536;
constexpr long ms_per_second = 1000;
constexpr long ns_per_ms = 1000000;

struct OpenFd {
  int fd;
  std::optional<std::string> target;  // absent: the system cannot tell
};

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail_usage(std::string_view message) {
  write_all(STDERR_FILENO, "vorpel_recorder: ");
  write_all(STDERR_FILENO, message);
  write_all(STDERR_FILENO, "\n");
  std::_Exit(usage_exit_code);
}

std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> parts;
  for (;;) {
    const auto comma = text.find(',');
    parts.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return parts;
    text.remove_prefix(comma + 1);
  }
}

std::optional<long> parse_number(std::string_view text, long max) {
  if (text.empty()) return std::nullopt;
  long value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    if (value > max) return std::nullopt;
  }
  return value;
}

std::optional<long> number_from_env(const char* name, long max) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const auto value = parse_number(text, max);
  if (!value) fail_usage(std::string(name) + " is not a number in range: " + text);
  return value;
}

// Without /proc/self/fd: every number below the soft limit (nothing can be
// open above it) that fcntl finds open; what each one is stays unknown.
std::vector<OpenFd> probed_descriptors() {
  constexpr rlim_t fallback_bound = 1024;
  rlimit limit{};
  rlim_t bound = fallback_bound;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) bound = limit.rlim_cur;
  std::vector<OpenFd> fds;
  for (rlim_t fd = 0; fd < bound && fd <= static_cast<rlim_t>(std::numeric_limits<int>::max()); ++fd) {
    if (::fcntl(static_cast<int>(fd), F_GETFD) != -1) fds.push_back({static_cast<int>(fd), std::nullopt});
  }
  return fds;
}

// Taken first, before this program opens anything of its own.
std::vector<OpenFd> open_descriptors() {
  if (std::getenv(fmt::fds_by_probe_env) != nullptr) return probed_descriptors();
  std::vector<OpenFd> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return probed_descriptors();
  const int listing_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const auto fd = parse_number(entry->d_name, std::numeric_limits<int>::max());
    if (!fd || *fd == listing_fd) continue;
    const std::string link = "/proc/self/fd/" + std::string(entry->d_name);
    char target[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target);
    fds.push_back({static_cast<int>(*fd), n < 0 ? std::string() : std::string(target, static_cast<std::size_t>(n))});
  }
  ::closedir(dir);
  std::sort(fds.begin(), fds.end(), [](const OpenFd& a, const OpenFd& b) { return a.fd < b.fd; });
  return fds;
}

std::string_view disposition(int signo) {
  struct sigaction current {};
  if (::sigaction(signo, nullptr, &current) != 0) return fmt::disposition_handled;
  if (current.sa_handler == SIG_DFL) return fmt::disposition_default;
  if (current.sa_handler == SIG_IGN) return fmt::disposition_ignored;
  return fmt::disposition_handled;
}

std::string blocked_signals() {
  std::string line(fmt::blocked_key);
  sigset_t mask;
  if (::sigprocmask(SIG_BLOCK, nullptr, &mask) != 0) return line;
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&mask, signo) == 1) line += " " + std::to_string(signo);
  }
  return line;
}

// The soft limit as getrlimit gives it: bytes or descriptors, whatever
// unit a shell's ulimit would print it in.
std::string limit_line(std::string_view key, int resource) {
  rlimit limit{};
  std::string line = std::string(key) + " ";
  if (::getrlimit(resource, &limit) != 0) return line + "error";
  return line + (limit.rlim_cur == RLIM_INFINITY ? std::string(fmt::limit_unlimited) : std::to_string(limit.rlim_cur));
}

std::string cwd_line() {
  std::string buffer(PATH_MAX, '\0');
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    return std::string(fmt::cwd_error_key) + " " + std::to_string(errno);
  }
  buffer.resize(std::char_traits<char>::length(buffer.c_str()));
  return std::string(fmt::cwd_key) + " " + fmt::escape(buffer);
}

std::string env_lines() {
  const char* names = std::getenv(fmt::echo_env);
  if (names == nullptr) return {};
  std::string lines;
  for (const auto name : split_commas(names)) {
    const std::string owned(name);
    const char* value = std::getenv(owned.c_str());
    if (value == nullptr) {
      lines += std::string(fmt::env_unset_key) + " " + fmt::escape(owned) + "\n";
    } else {
      lines += std::string(fmt::env_key) + " " + fmt::escape(owned) + " " + fmt::escape(value) + "\n";
    }
  }
  return lines;
}

std::string build_record(int argc, char** argv, const std::vector<OpenFd>& fds) {
  std::string record = std::string(fmt::record_begin) + "\n";
  record += std::string(fmt::argc_key) + " " + std::to_string(argc) + "\n";
  for (int i = 0; i < argc; ++i) record += std::string(fmt::arg_key) + " " + fmt::escape(argv[i]) + "\n";
  record += cwd_line() + "\n";
  record += std::string(fmt::sigpipe_key) + " " + std::string(disposition(SIGPIPE)) + "\n";
  record += std::string(fmt::sigchld_key) + " " + std::string(disposition(SIGCHLD)) + "\n";
  record += blocked_signals() + "\n";
  record += limit_line(fmt::fsize_key, RLIMIT_FSIZE) + "\n";
  record += limit_line(fmt::nofile_key, RLIMIT_NOFILE) + "\n";
  for (const auto& fd : fds) {
    record += std::string(fmt::fd_key) + " " + std::to_string(fd.fd);
    if (fd.target) record += " " + fmt::escape(*fd.target);
    record += "\n";
  }
  record += env_lines();
  record += std::string(fmt::record_end) + "\n";
  return record;
}

std::size_t count_records(int fd) {
  std::string content;
  char chunk[read_chunk];
  off_t offset = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, chunk, sizeof chunk, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
    offset += n;
  }
  const std::string end_line = "\n" + std::string(fmt::record_end) + "\n";
  std::size_t count = 0;
  for (auto at = content.find(end_line); at != std::string::npos; at = content.find(end_line, at + 1)) ++count;
  return count;
}

// Appends the record under an exclusive lock, so that concurrent calls get
// distinct call numbers; gives the number of records that came before it.
std::size_t append_record(const char* path, const std::string& record) {
  const int fd = ::open(path, O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) fail_usage(std::string("cannot open log ") + path);
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const std::size_t earlier = count_records(fd);
  // One write per record, so that records never interleave.
  const ssize_t written = ::write(fd, record.data(), record.size());
  if (written != static_cast<ssize_t>(record.size())) fail_usage(std::string("cannot write log ") + path);
  ::close(fd);
  return earlier;
}

int exit_code_for_call(std::size_t call) {
  const char* list = std::getenv(fmt::exit_env);
  if (list == nullptr) return 0;
  std::vector<int> codes;
  for (const auto part : split_commas(list)) {
    const auto code = parse_number(part, max_exit_code);
    if (!code) fail_usage(std::string(fmt::exit_env) + " holds a bad exit code: " + list);
    codes.push_back(static_cast<int>(*code));
  }
  return codes[std::min(call, codes.size() - 1)];
}

void sleep_ms(long ms) {
  timespec left{ms / ms_per_second, (ms % ms_per_second) * ns_per_ms};
  while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

void start_grandchild(long ms) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    sleep_ms(ms);
    std::_Exit(0);
  }
}

[[noreturn]] void die_by_signal(int signo) {
  ::signal(signo, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
  ::sigprocmask(SIG_UNBLOCK, &only, nullptr);
  ::raise(signo);
  fail_usage("signal " + std::to_string(signo) + " did not end the process");
}

}  // namespace

int main(int argc, char** argv) {
  const auto fds = open_descriptors();
  std::size_t call = 0;
  if (const char* log = std::getenv(fmt::log_env)) call = append_record(log, build_record(argc, argv, fds));

  const int exit_code = exit_code_for_call(call);
  const auto kill_signal = number_from_env(fmt::signal_env, NSIG - 1);
  const auto sleep_for = number_from_env(fmt::sleep_env, std::numeric_limits<int>::max());
  const auto grandchild_for = number_from_env(fmt::grandchild_env, std::numeric_limits<int>::max());

  if (const char* text = std::getenv(fmt::stdout_env)) write_all(STDOUT_FILENO, text);
  if (const char* text = std::getenv(fmt::stderr_env)) write_all(STDERR_FILENO, text);
  if (grandchild_for) start_grandchild(*grandchild_for);
  if (sleep_for) sleep_ms(*sleep_for);
  if (kill_signal) die_by_signal(static_cast<int>(*kill_signal));
  return exit_code;
}
