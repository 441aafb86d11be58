// Parser of the recorder's log and its settings (see recorder_log.h; the
// line format is in recorder_format.h).
#include "recorder_log.h"

#include <charconv>
#include <sstream>
#include <string_view>

#include "recorder_format.h"
#include "temp_dir.h"

namespace vorpel::test {
namespace {

namespace fmt = recorder_format;

// Reads recorder logs into RecordedCall values and, in the other direction, puts a
// RecorderBehaviour into environment variables. The reader holds at most one pending record: a
// begin line opens it, field lines fill it, and an end line checks and stores it. A malformed
// field does not stop the reading; it marks its record, which is dropped at its end while the
// others are kept. Numbers count only when the whole text is used, so "12x" and empty text are
// both rejected.
std::optional<int> to_int(std::string_view text) {
  int value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Splits "key rest" at the first space; `rest` is empty when there is none.
std::pair<std::string_view, std::string_view> split_key(std::string_view line) {
  // Later spaces stay in the rest, so "fd 3 /tmp/a" gives "fd" and "3 /tmp/a", which read_field
  // splits again.
  const auto space = line.find(' ');
  if (space == std::string_view::npos) return {line, {}};
  return {line.substr(0, space), line.substr(space + 1)};
}

Disposition to_disposition(std::string_view text) {
  if (text == fmt::disposition_default) return Disposition::default_action;
  if (text == fmt::disposition_ignored) return Disposition::ignored;
  if (text == fmt::disposition_handled) return Disposition::handled;
  // read_field takes this value as the sign of a malformed line.
  return Disposition::unknown;
}

// A record being read: the call so far and what it must match at its end.
struct PendingRecord {
  RecordedCall call;
  std::size_t declared_argc = 0;
  // Tells a record without an argc line from one that declares 0.
  bool argc_seen = false;
  bool well_formed = true;

  // A record with argc 2 and a single arg line is incomplete and gets dropped.
  bool complete() const { return well_formed && argc_seen && declared_argc == call.argv.size(); }
};

// Reads one field line into `call`; false when the line is malformed.
bool read_field(std::string_view key, std::string_view rest, RecordedCall& call) {
  if (key == fmt::arg_key) {
    auto arg = fmt::unescape(rest);
    if (arg) call.argv.push_back(std::move(*arg));
    return arg.has_value();
  }
  if (key == fmt::cwd_key) return (call.cwd = fmt::unescape(rest)).has_value();
  // The line is valid, but its errno is not kept and cwd is left as it was.
  if (key == fmt::cwd_error_key) return true;
  if (key == fmt::sigpipe_key) return (call.sigpipe = to_disposition(rest)) != Disposition::unknown;
  if (key == fmt::sigchld_key) return (call.sigchld = to_disposition(rest)) != Disposition::unknown;
  // Kept as text because the value can be a word as well as a number; only an empty one is
  // malformed.
  if (key == fmt::fsize_key) return !(call.file_size_limit = rest).empty();
  if (key == fmt::nofile_key) return !(call.open_files_limit = rest).empty();
  if (key == fmt::blocked_key) {
    // For "2 13" the first round stores 2 and leaves "13", the second stores 13 and leaves
    // nothing. A bare "blocked" is valid and adds no signal.
    for (std::string_view list = rest; !list.empty();) {
      const auto [number, more] = split_key(list);
      const auto signo = to_int(number);
      if (!signo) return false;
      call.blocked_signals.push_back(*signo);
      list = more;
    }
    return true;
  }
  if (key == fmt::fd_key) {
    // split_key gives an empty target both for "fd 5" and for "fd 5 ", so the space itself is
    // looked for. The number is stored either way, the target only when there is one.
    const bool has_target = rest.find(' ') != std::string_view::npos;
    const auto [number, target] = split_key(rest);
    const auto fd = to_int(number);
    auto path = fmt::unescape(target);
    if (!fd || !path) return false;
    call.open_fds.push_back(*fd);
    if (has_target) call.fd_targets[*fd] = std::move(*path);
    return true;
  }
  if (key == fmt::env_key) {
    const auto [name, value] = split_key(rest);
    auto raw_name = fmt::unescape(name);
    auto raw_value = fmt::unescape(value);
    if (!raw_name || !raw_value) return false;
    call.env[*raw_name] = std::move(*raw_value);
    return true;
  }
  if (key == fmt::env_unset_key) {
    auto raw_name = fmt::unescape(rest);
    // The entry without a value records that the variable was echoed and unset; a variable that
    // was not echoed has no entry.
    if (raw_name) call.env[*raw_name] = std::nullopt;
    return raw_name.has_value();
  }
  // An unknown key spoils the whole record, so a new field in the format needs a branch here as
  // well.
  return false;
}

std::string join_codes(const std::vector<int>& codes) {
  std::string list;
  // The comma goes before every item but the first: {0, 3} gives "0,3".
  for (const int code : codes) list += (list.empty() ? "" : ",") + std::to_string(code);
  return list;
}

std::string join_names(const std::vector<std::string>& names) {
  std::string list;
  for (const auto& name : names) list += (list.empty() ? "" : ",") + name;
  return list;
}

}  // namespace

std::vector<std::string> RecordedCall::args() const {
  // Without this check, begin() + 1 would pass the end of an empty argv.
  if (argv.empty()) return {};
  return {argv.begin() + 1, argv.end()};
}

std::vector<RecordedCall> read_recorder_log(const std::string& path) {
  std::vector<RecordedCall> calls;
  const auto content = read_file(path);
  // A log that cannot be read gives the same empty result as one without records.
  if (!content) return calls;
  std::istringstream lines(*content);
  std::string line;
  std::optional<PendingRecord> pending;
  while (std::getline(lines, line)) {
    if (line == fmt::record_begin) {
      // A begin line that comes before the last record's end discards that unfinished record.
      pending.emplace();
    } else if (line == fmt::record_end) {
      // A record cut off by the end of the file has no end line and so is never stored.
      if (pending && pending->complete()) calls.push_back(std::move(pending->call));
      pending.reset();
    } else if (pending) {
      const auto [key, rest] = split_key(line);
      if (key == fmt::argc_key) {
        const auto argc = to_int(rest);
        // A negative count is treated like a missing one, which keeps it from turning into a huge
        // size_t.
        pending->argc_seen = argc.has_value() && *argc >= 0;
        pending->declared_argc = pending->argc_seen ? static_cast<std::size_t>(*argc) : 0;
      } else if (!read_field(key, rest, pending->call)) {
        pending->well_formed = false;
      }
    }
  }
  return calls;
}

void add_recorder_environment(std::map<std::string, std::string>& env, const RecorderBehaviour& behaviour) {
  // Unset choices leave `env` alone, so an entry that is already there stays.
  if (!behaviour.log_path.empty()) env[fmt::log_env] = behaviour.log_path;
  if (!behaviour.exit_codes.empty()) env[fmt::exit_env] = join_codes(behaviour.exit_codes);
  // Unlike an empty log path, an empty text that is set is still passed on, as an empty variable.
  if (behaviour.stdout_text) env[fmt::stdout_env] = *behaviour.stdout_text;
  if (behaviour.stderr_text) env[fmt::stderr_env] = *behaviour.stderr_text;
  if (behaviour.kill_signal) env[fmt::signal_env] = std::to_string(*behaviour.kill_signal);
  if (behaviour.sleep_ms) env[fmt::sleep_env] = std::to_string(*behaviour.sleep_ms);
  if (behaviour.grandchild_ms) env[fmt::grandchild_env] = std::to_string(*behaviour.grandchild_ms);
  if (!behaviour.echo_env.empty()) env[fmt::echo_env] = join_names(behaviour.echo_env);
  if (behaviour.fds_by_probe) env[fmt::fds_by_probe_env] = "1";
}

}  // namespace vorpel::test
