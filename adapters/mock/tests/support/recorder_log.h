// The test side of vorpel_recorder (the stand-in orchestrator): settings
// that steer what it does, and the parser of the log it leaves, one
// RecordedCall per time it ran.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vorpel::test {

enum class Disposition { default_action, ignored, handled, unknown };

struct RecordedCall {
  std::vector<std::string> argv{};   // argv[0] included, byte for byte
  std::optional<std::string> cwd{};  // absent when getcwd failed
  Disposition sigpipe = Disposition::unknown;
  Disposition sigchld = Disposition::unknown;
  std::vector<int> blocked_signals{};                       // ascending
  std::string file_size_limit{};                            // RLIMIT_FSIZE's soft limit: bytes, or "unlimited"
  std::string open_files_limit{};                           // RLIMIT_NOFILE's soft limit, or "unlimited"
  std::vector<int> open_fds{};                              // ascending
  std::map<int, std::string> fd_targets{};                  // readlink of /proc/self/fd/N, where there is one
  std::map<std::string, std::optional<std::string>> env{};  // echoed names: value, or absent when unset

  // argv without argv[0].
  std::vector<std::string> args() const;
};

// Every complete record in the log, in call order; empty when there is no
// log (the recorder never ran). A malformed record is skipped.
std::vector<RecordedCall> read_recorder_log(const std::string& path);

// How the recorder behaves; each field maps to one VORPEL_RECORDER_* variable.
struct RecorderBehaviour {
  std::string log_path{};         // required to record anything
  std::vector<int> exit_codes{};  // call N exits with [N], the last repeats; empty: 0
  std::optional<std::string> stdout_text{};
  std::optional<std::string> stderr_text{};
  std::optional<int> kill_signal{};     // end by this signal instead of exiting
  std::optional<int> sleep_ms{};        // before ending
  std::optional<int> grandchild_ms{};   // a grandchild holds stdout/stderr this long
  std::vector<std::string> echo_env{};  // variables whose values are recorded
  bool fds_by_probe = false;            // list descriptors as without /proc/self/fd
};

// Puts the recorder's variables into `env` (e.g. RunSpec::env_set). The
// recorder still has to be named as the program to run, e.g. with
// `env["ORVEL_BIN"] = VORPEL_RECORDER` or `--orvel VORPEL_RECORDER`.
void add_recorder_environment(std::map<std::string, std::string>& env, const RecorderBehaviour& behaviour);

}  // namespace vorpel::test
