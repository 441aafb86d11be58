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
//                    SIG is a number or one of PIPE CHLD XFSZ HUP INT QUIT
//                    TERM USR1 USR2; signals not named keep the launcher's
//                    own disposition, and the signal mask is emptied
//   --fsize=BYTES    RLIMIT_FSIZE, soft and hard (bytes, not ulimit blocks)
//   --nofile=COUNT   RLIMIT_NOFILE, soft and hard
//
// The environment, the current directory and the open descriptors pass
// through unchanged. Exit codes of its own: 125 usage error, 127 the exec
// failed (a line on stderr says why).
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
constexpr NamedSignal signal_names[] = {
    {"PIPE", SIGPIPE}, {"CHLD", SIGCHLD}, {"XFSZ", SIGXFSZ}, {"HUP", SIGHUP},   {"INT", SIGINT},
    {"QUIT", SIGQUIT}, {"TERM", SIGTERM}, {"USR1", SIGUSR1}, {"USR2", SIGUSR2},
};

struct Options {
  bool hex = false;
  std::vector<int> ignored;
  std::vector<int> defaulted;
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

int parse_signal(std::string_view text) {
  for (const auto& named : signal_names) {
    if (named.name == text) return named.number;
  }
  const auto number = parse_count(text);
  if (!number || *number == 0 || *number >= NSIG) fail(usage_exit_code, "unknown signal: " + std::string(text));
  return static_cast<int>(*number);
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

void apply_process_state(const Options& options) {
  for (const int signo : options.ignored) ::signal(signo, SIG_IGN);
  for (const int signo : options.defaulted) ::signal(signo, SIG_DFL);
  sigset_t empty;
  sigemptyset(&empty);
  ::sigprocmask(SIG_SETMASK, &empty, nullptr);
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
