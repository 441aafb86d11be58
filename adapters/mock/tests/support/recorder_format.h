// The recorder's log format, shared by the recorder (writer) and the test
// support library (reader). A log is a sequence of records, each written in
// one append; a record is one line per field, every value escaped so that any
// byte string fits on one line and comes back unchanged:
//
//   record
//   argc <n>
//   arg <escaped>              (n lines, argv[0] first)
//   cwd <escaped>              or "cwd-error <errno>"
//   sigpipe default|ignored|handled
//   sigchld default|ignored|handled
//   blocked[ <signo>...]       signals blocked in the mask, ascending
//   fsize <n>|unlimited|error  RLIMIT_FSIZE's soft limit, in bytes
//   nofile <n>|unlimited|error RLIMIT_NOFILE's soft limit
//   fd <n> <escaped target>    one line per open descriptor, ascending;
//                              "fd <n>" where the system cannot tell the
//                              target (no /proc/self/fd)
//   env <name> <escaped>       or "env-unset <name>", per echoed variable
//   end
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vorpel::test::recorder_format {

// Environment variables that steer the recorder.
inline constexpr const char* log_env = "VORPEL_RECORDER_LOG";
inline constexpr const char* exit_env = "VORPEL_RECORDER_EXIT";
inline constexpr const char* stdout_env = "VORPEL_RECORDER_STDOUT";
inline constexpr const char* stderr_env = "VORPEL_RECORDER_STDERR";
inline constexpr const char* signal_env = "VORPEL_RECORDER_SIGNAL";
inline constexpr const char* sleep_env = "VORPEL_RECORDER_SLEEP_MS";
inline constexpr const char* grandchild_env = "VORPEL_RECORDER_GRANDCHILD_MS";
inline constexpr const char* echo_env = "VORPEL_RECORDER_ECHO_ENV";
inline constexpr const char* fds_by_probe_env = "VORPEL_RECORDER_FDS_BY_PROBE";

// Line keys.
inline constexpr std::string_view record_begin = "record";
inline constexpr std::string_view record_end = "end";
inline constexpr std::string_view argc_key = "argc";
inline constexpr std::string_view arg_key = "arg";
inline constexpr std::string_view cwd_key = "cwd";
inline constexpr std::string_view cwd_error_key = "cwd-error";
inline constexpr std::string_view sigpipe_key = "sigpipe";
inline constexpr std::string_view sigchld_key = "sigchld";
inline constexpr std::string_view blocked_key = "blocked";
inline constexpr std::string_view fsize_key = "fsize";
inline constexpr std::string_view nofile_key = "nofile";
inline constexpr std::string_view limit_unlimited = "unlimited";
inline constexpr std::string_view fd_key = "fd";
inline constexpr std::string_view env_key = "env";
inline constexpr std::string_view env_unset_key = "env-unset";

inline constexpr std::string_view disposition_default = "default";
inline constexpr std::string_view disposition_ignored = "ignored";
inline constexpr std::string_view disposition_handled = "handled";

// Printable ASCII other than '%' stays as it is; every other byte (space,
// controls, '%', 0x7f and above) becomes '%' and two upper-case hex digits.
std::string escape(std::string_view raw);

// The inverse of `escape`; absent when `escaped` holds a bad '%' sequence.
std::optional<std::string> unescape(std::string_view escaped);

}  // namespace vorpel::test::recorder_format
