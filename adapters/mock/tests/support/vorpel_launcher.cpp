// vorpel_launcher: starts a program with an argument vector that a shell or
// an ordinary spawn cannot produce (argc 0, raw bytes in argv[0]) and with a
// chosen signal state and resource limits.
//
//   vorpel_launcher [OPTION...] PROGRAM COUNT [ARG...]
//
//   PROGRAM  path handed to execve unchanged (no search on PATH)
//   COUNT    the number of ARGs that follow; they are the program's whole
//            argv, argv[0] included, so COUNT 0 gives an empty argv (kernels
//            since Linux 5.18 then supply a single empty argv[0] themselves)
//   ARG      taken literally, or as hex pairs with --hex ("" is an empty
//            argument, "ff41" is the bytes 0xff 'A')
//
//   --hex            decode every ARG from hex
//   --ignore=SIG     start the program with SIG ignored (repeatable)
//   --default=SIG    start the program with SIG at its default (repeatable)
//                    SIG is a POSIX signal's name without SIG (CHLD, PIPE,
//                    ...), never a number, which differs between systems;
//                    signals not named keep the launcher's own
//                    disposition, and the signal mask is emptied
//   --fsize=BYTES    RLIMIT_FSIZE, soft and hard (bytes, not ulimit blocks)
//   --nofile=COUNT   RLIMIT_NOFILE, soft and hard
//
// The environment, the current directory and the open descriptors pass
// through unchanged. Exit codes of its own: 125 a usage error, or a signal
// disposition or limit that the system refuses; 127 the exec failed (a
// line on stderr says why, each time).
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace {

constexpr int usage_exit_code = 125;
constexpr int exec_failed_exit_code = 127;
constexpr unsigned nibble_bits = 4;

struct NamedSignal {
  std::string_view name;
  int number;
};
// The signals that POSIX names and every system here has (SIGPOLL, an XSI
// STREAMS signal, is absent from macOS). KILL and STOP are listed so that
// asking to ignore them reaches the system and fails there, loudly.
constexpr NamedSignal signal_names[] = {
    {"ABRT", SIGABRT}, {"ALRM", SIGALRM}, {"BUS", SIGBUS},       {"CHLD", SIGCHLD}, {"CONT", SIGCONT},
    {"FPE", SIGFPE},   {"HUP", SIGHUP},   {"ILL", SIGILL},       {"INT", SIGINT},   {"KILL", SIGKILL},
    {"PIPE", SIGPIPE}, {"PROF", SIGPROF}, {"QUIT", SIGQUIT},     {"SEGV", SIGSEGV}, {"STOP", SIGSTOP},
    {"SYS", SIGSYS},   {"TERM", SIGTERM}, {"TRAP", SIGTRAP},     {"TSTP", SIGTSTP}, {"TTIN", SIGTTIN},
    {"TTOU", SIGTTOU}, {"URG", SIGURG},   {"USR1", SIGUSR1},     {"USR2", SIGUSR2}, {"VTALRM", SIGVTALRM},
    {"XCPU", SIGXCPU}, {"XFSZ", SIGXFSZ},
};

struct Options {
  bool hex = false;
  std::vector<NamedSignal> ignored;
  std::vector<NamedSignal> defaulted;
  std::optional<rlim_t> file_size;
  std::optional<rlim_t> open_files;
};

void write_stderr(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

[[noreturn]] void fail(int code, std::string_view message) {
  write_stderr("vorpel_launcher: ");
  write_stderr(message);
  write_stderr("\n");
  std::_Exit(code);
}

std::optional<unsigned long long> parse_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  unsigned long long value = 0;
  constexpr auto max = std::numeric_limits<unsigned long long>::max();
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<unsigned long long>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

const NamedSignal& parse_signal(std::string_view text) {
  for (const auto& named : signal_names) {
    if (named.name == text) return named;
  }
  fail(usage_exit_code, "unknown signal: " + std::string(text) + " (a POSIX name without SIG, such as CHLD)");
}

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

std::string decode_hex(std::string_view text) {
  if (text.size() % 2 != 0) fail(usage_exit_code, "odd number of hex digits: " + std::string(text));
  std::string bytes;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const auto high = hex_digit(text[i]);
    const auto low = hex_digit(text[i + 1]);
    if (!high || !low) fail(usage_exit_code, "not hex: " + std::string(text));
    bytes += static_cast<char>((*high << nibble_bits) | *low);
  }
  return bytes;
}

rlim_t parse_limit(std::string_view text) {
  const auto value = parse_count(text);
  if (!value) fail(usage_exit_code, "bad limit: " + std::string(text));
  return static_cast<rlim_t>(*value);
}

// Consumes the options before PROGRAM; gives the index of PROGRAM.
int parse_options(int argc, char** argv, Options& options) {
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg.substr(0, 2) != "--") break;
    const auto equals = arg.find('=');
    const auto name = arg.substr(0, equals);
    const auto value = equals == std::string_view::npos ? std::string_view() : arg.substr(equals + 1);
    if (arg == "--hex") {
      options.hex = true;
    } else if (name == "--ignore") {
      options.ignored.push_back(parse_signal(value));
    } else if (name == "--default") {
      options.defaulted.push_back(parse_signal(value));
    } else if (name == "--fsize") {
      options.file_size = parse_limit(value);
    } else if (name == "--nofile") {
      options.open_files = parse_limit(value);
    } else {
      fail(usage_exit_code, "unknown option: " + std::string(arg));
    }
  }
  return i;
}

void set_limit(int resource, std::optional<rlim_t> value, std::string_view name) {
  if (!value) return;
  const rlimit limit{*value, *value};
  if (::setrlimit(resource, &limit) != 0)
    fail(usage_exit_code, "setrlimit " + std::string(name) + ": " + std::strerror(errno));
}

void set_disposition(const NamedSignal& named, void (*handler)(int), std::string_view what) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  if (::sigaction(named.number, &action, nullptr) != 0)
    fail(usage_exit_code, "cannot " + std::string(what) + " SIG" + std::string(named.name) + ": " + std::strerror(errno));
}

void apply_process_state(const Options& options) {
  for (const auto& named : options.ignored) set_disposition(named, SIG_IGN, "ignore");
  for (const auto& named : options.defaulted) set_disposition(named, SIG_DFL, "set to its default");
  sigset_t empty;
  sigemptyset(&empty);
  if (::sigprocmask(SIG_SETMASK, &empty, nullptr) != 0)
    fail(usage_exit_code, std::string("cannot empty the signal mask: ") + std::strerror(errno));
  set_limit(RLIMIT_FSIZE, options.file_size, "RLIMIT_FSIZE");
  set_limit(RLIMIT_NOFILE, options.open_files, "RLIMIT_NOFILE");
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  const int program_index = parse_options(argc, argv, options);
  if (argc - program_index < 2) fail(usage_exit_code, "usage: vorpel_launcher [OPTION...] PROGRAM COUNT [ARG...]");
  const char* program = argv[program_index];
  const auto count = parse_count(argv[program_index + 1]);
  const int first_arg = program_index + 2;
  if (!count || *count != static_cast<unsigned long long>(argc - first_arg)) {
    fail(usage_exit_code, "COUNT does not match the number of arguments given");
  }

  std::vector<std::string> args;
  for (int i = first_arg; i < argc; ++i) args.emplace_back(options.hex ? decode_hex(argv[i]) : std::string(argv[i]));
  std::vector<char*> child_argv;
  for (auto& arg : args) child_argv.push_back(arg.data());
  child_argv.push_back(nullptr);

  apply_process_state(options);
  ::execve(program, child_argv.data(), environ);
  fail(exec_failed_exit_code, std::string("cannot execute ") + program + ": " + std::strerror(errno));
}
