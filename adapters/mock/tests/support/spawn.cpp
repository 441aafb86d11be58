// fork + execve with a fully prepared child state (see spawn.h).
#include "spawn.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "posix_calls.h"

// Starts a child process from a prepared request and tells the caller whether the new program
// really began. spawn_child builds the argument arrays and a report pipe, forks, and lets
// run_child apply the request step by step up to execve. The parent meanwhile blocks on the pipe:
// end of file means that execve closed the writer, while a ChildFailure carries the failed stage
// and its errno. resolve_program and build_environment work apart from this and yield values in
// the shape of a request's path and envp.
extern char** environ;

namespace vorpel::test {
namespace {

constexpr int first_free_fd = 3;
constexpr int setup_failed_exit_code = 127;

// What the child reports when it cannot get as far as the new program.
enum class Stage : int { process_group, signals, streams, descriptors, cwd, limits, exec };

// Crosses the pipe as raw bytes, which works because parent and child are the same program image;
// it is small enough for the pipe to take in one piece.
struct ChildFailure {
  Stage stage;
  int error;
};

const char* stage_name(Stage stage) {
  switch (stage) {
    case Stage::process_group:
      return "setpgid";
    case Stage::signals:
      return "signal set-up";
    case Stage::streams:
      return "dup2 of a standard stream";
    case Stage::descriptors:
      return "closing inherited descriptors";
    case Stage::cwd:
      return "chdir";
    case Stage::limits:
      return "setrlimit";
    case Stage::exec:
      return "execve";
  }
  return "set-up";
}

// Pointers into the request's strings, made before the fork.
std::vector<char*> c_strings(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  // The pointers borrow from `strings`, which must stay alive and unchanged until execve. The cast
  // only satisfies execve's parameter type.
  for (const auto& s : strings) pointers.push_back(const_cast<char*>(s.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

[[noreturn]] void child_fail(int report_fd, Stage stage) {
  // errno is copied first, before write can change it. _exit then skips the exit handlers and
  // stdio buffers copied from the parent.
  const ChildFailure failure{stage, errno};
  [[maybe_unused]] const ssize_t ignored = ::write(report_fd, &failure, sizeof failure);
  ::_exit(setup_failed_exit_code);
}

bool reset_signals(const std::vector<int>& ignored) {
  struct sigaction action {};
  sigemptyset(&action.sa_mask);
  // Ignored signals stay ignored across execve, so without this pass the fixture's own ignored
  // signals would reach the program.
  for (int signo = 1; signo < NSIG; ++signo) {
    if (signo == SIGKILL || signo == SIGSTOP) continue;
    const bool ignore = std::find(ignored.begin(), ignored.end(), signo) != ignored.end();
    action.sa_handler = ignore ? SIG_IGN : SIG_DFL;
    // Numbers the C library keeps for itself refuse with EINVAL; that is fine.
    if (::sigaction(signo, &action, nullptr) != 0 && errno != EINVAL) return false;
  }
  // The signal mask also survives execve, hence the explicit emptying.
  sigset_t empty;
  sigemptyset(&empty);
  return ::sigprocmask(SIG_SETMASK, &empty, nullptr) == 0;
}

bool install_streams(const ChildStreams& streams) {
  for (int slot = 0; slot < ChildStreams::count; ++slot) {
    const auto index = static_cast<std::size_t>(slot);
    switch (streams.slots[index]) {
      case ChildStreams::Slot::install:
        if (::dup2(streams.child_ends[index].get(), slot) < 0) return false;
        break;
      case ChildStreams::Slot::closed:
        ::close(slot);
        break;
      case ChildStreams::Slot::inherit:
        ::fcntl(slot, F_SETFD, 0);
        break;
    }
  }
  return true;
}


// An absent value keeps the inherited limit. Setting soft and hard alike stops an unprivileged
// program from raising it again.
bool set_limit(int resource, const std::optional<std::uint64_t>& value) {
  if (!value) return true;
  const rlimit limit{static_cast<rlim_t>(*value), static_cast<rlim_t>(*value)};
  return ::setrlimit(resource, &limit) == 0;
}

// The report pipe stays open (it closes itself at execve).
[[noreturn]] void run_child(const SpawnRequest& request, const ChildStreams& streams, int report_fd, char* const* argv,
                            char* const* envp, int descriptors) {
  if (::setpgid(0, 0) != 0) child_fail(report_fd, Stage::process_group);
  if (!reset_signals(request.ignored_signals)) child_fail(report_fd, Stage::signals);
  if (!install_streams(streams)) child_fail(report_fd, Stage::streams);
  // Runs after install_streams, because dup2 still needs the child ends as sources.
  if (!close_descriptors_from(first_free_fd, report_fd, descriptors)) child_fail(report_fd, Stage::descriptors);
  // A relative request.path is looked up from this new directory, since execve comes later.
  if (request.cwd && ::chdir(request.cwd->c_str()) != 0) child_fail(report_fd, Stage::cwd);
  // Limits come after the descriptor work: with open_files_limit 2, an earlier setrlimit would
  // make dup2 onto slot 2 fail.
  if (!set_limit(RLIMIT_FSIZE, request.file_size_limit) || !set_limit(RLIMIT_NOFILE, request.open_files_limit)) {
    child_fail(report_fd, Stage::limits);
  }
  ::execve(request.path.c_str(), argv, envp);
  child_fail(report_fd, Stage::exec);
}

// Cuts at the first '=', so "A=b=c" gives "A"; an entry without '=' is returned whole.
std::string name_of(const std::string& entry) { return entry.substr(0, entry.find('=')); }

}  // namespace

Spawned spawn_child(const SpawnRequest& request, const ChildStreams& streams) {
  const auto argv = c_strings(request.argv);
  const auto envp = c_strings(request.envp);
  int report[2];
  if (pipe_cloexec(report) != 0) return {-1, std::string("pipe: ") + std::strerror(errno)};
  // Above the standard slots, so that installing the streams keeps it.
  const int report_writer = ::fcntl(report[1], F_DUPFD_CLOEXEC, first_free_fd);
  ::close(report[1]);
  if (report_writer < 0) {
    ::close(report[0]);
    return {-1, std::string("fcntl: ") + std::strerror(errno)};
  }

  const int descriptors = descriptor_bound();
  const pid_t pid = ::fork();
  // run_child never returns, so everything below runs in the parent alone. The parent must close
  // its own copy of the writer, or the read below would never see end of file.
  if (pid == 0) run_child(request, streams, report_writer, argv.data(), envp.data(), descriptors);
  ::close(report_writer);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, std::string("fork: ") + std::strerror(errno)};
  }

  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(report[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  // setpgid precedes execve in the child, so at end of file the process group already exists.
  if (n <= 0) return {pid, {}};
  int status = 0;
  // Reaps the failed child, so that no zombie remains behind the returned pid of -1.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return {-1, std::string(stage_name(failure.stage)) + " failed in the child for " + request.path + ": " +
                  std::strerror(failure.error)};
}

std::optional<std::string> resolve_program(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!program.empty()) {
    const auto colon = dirs.find(':');
    const auto dir = dirs.substr(0, colon);
    // An empty PATH element means the current directory: "/a::/b" with program "x" tries "/a/x",
    // "./x", "/b/x".
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::vector<std::string> build_environment(const RunSpec& run_spec) {
  std::vector<std::string> entries;
  if (run_spec.env_replace) {
    entries = *run_spec.env_replace;
  } else {
    for (char** entry = environ; *entry != nullptr; ++entry) entries.emplace_back(*entry);
  }
  // Names in env_set are dropped too, so none appears twice. From A=1 and B=2, unsetting B and
  // setting A to 3 leaves just "A=3"; a name both unset and set ends up set.
  const auto dropped = [&run_spec](const std::string& entry) {
    const auto name = name_of(entry);
    return std::find(run_spec.env_unset.begin(), run_spec.env_unset.end(), name) != run_spec.env_unset.end() ||
           run_spec.env_set.count(name) != 0;
  };
  entries.erase(std::remove_if(entries.begin(), entries.end(), dropped), entries.end());
  for (const auto& [name, value] : run_spec.env_set) entries.push_back(name + "=" + value);
  return entries;
}

}  // namespace vorpel::test
