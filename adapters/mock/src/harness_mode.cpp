// The dummy and hold-unbound harness: marker file, ready line, bind (dummy
// only), then a tick line per heartbeat period until killed.
#include <limits>

#include "console.h"
#include "decimal.h"
#include "modes.h"
#include "orchestrator.h"
#include "outcome_text.h"
#include "platform.h"
#include "utf8.h"

namespace vorpel {

// Runs a process that announces itself, binds through the orchestrator unless told to hold, and
// then prints numbered ticks without end. run_harness gathers the options into one HarnessSettings
// and then acts in an order that others can observe: marker file, ready line, bind, ticks. A
// missing id or a failed bind leaves through exit_with, so the steps after it can rely on both.
// heartbeat_period never reports bad input; it falls back to the default.
std::uint64_t heartbeat_period(std::optional<std::string_view> value) {
  if (!value) return kDefaultHeartbeatMs;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  // Catches both an empty value and a lone "+". Only one sign is removed, so "+250" gives 250
  // while "++5" fails at the first loop step; "0" is accepted as a period of 0.
  if (digits.empty()) return kDefaultHeartbeatMs;
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t period = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return kDefaultHeartbeatMs;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests for overflow before multiplying. At the last digit of 18446744073709551615, period is
    // 1844674407370955161 and (kMax - 5) / 10 is the same number, so it passes; a last digit of 6
    // lowers the limit by one and gives the default.
    if (period > (kMax - digit) / 10) return kDefaultHeartbeatMs;
    period = period * 10 + digit;
  }
  return period;
}

std::string marker_content(bool resume, std::string_view directory) {
  std::string content = "template=";
  content.append(resume ? "resume" : "self").append("\ncwd=").append(directory).append("\n");
  return content;
}

std::string directory_text() {
  const std::optional<std::string> directory = platform::current_directory();
  if (!directory) return "<no-cwd>";
  return utf8::to_valid_lossy(*directory);
}

namespace {

// Views into the argument list, which lives for the whole run.
struct HarnessSettings {
  std::string_view id;
  std::string_view session_id;
  // Owned, unlike the views around it, because the program name may come from the environment
  // instead of the argument list.
  std::string program;
  std::string_view adapter;
  std::optional<std::string_view> type;
  std::uint64_t period_ms;
  std::optional<std::string_view> marker_path;
};

HarnessSettings read_settings(ArgumentList arguments, std::string_view id) {
  HarnessSettings s;
  s.id = id;
  // The fallback is a string literal, which lives as long as the program, so the view stays valid
  // after this function returns.
  s.session_id = flag_value(arguments, "--session-id").value_or("vorpel-1");
  s.program = orchestrator_program(arguments);
  s.adapter = flag_value(arguments, "--mock-adapter").value_or("mock");
  s.type = flag_value(arguments, "--type");
  s.period_ms = heartbeat_period(flag_value(arguments, "--heartbeat-ms"));
  s.marker_path = flag_value(arguments, "--marker-file");
  return s;
}

// Failure to write the marker is no failure of the harness.
void write_marker(ArgumentList arguments, std::string_view path) {
  const bool resume = has_flag(arguments, "--resume-marker");
  (void)platform::write_file(std::string(path), marker_content(resume, directory_text()));
}

void bind_or_exit(const HarnessSettings& s, std::string_view mode_text) {
  const RunOutcome outcome =
      run_orchestrator(s.program, bind_arguments(s.adapter, s.id, s.session_id, s.type));
  if (run_succeeded(outcome)) return;
  print_err({"vorpel --mode ", mode_text, ": api bind failed: ", outcome_text(outcome), "\n"});
  exit_with(kExitCallFailed);
}

[[noreturn]] void tick_forever(std::string_view id, std::uint64_t period_ms) {
  // The first tick is number 0 and is printed before any sleep, so it follows the ready line or
  // the finished bind without waiting a period.
  for (std::uint64_t tick = 0;; ++tick) {
    print_out({"DUMMY_HARNESS_TICK:", id, ":", Decimal(tick).view(), "\n"});
    (void)flush_out();
    platform::sleep_milliseconds(period_ms);
  }
}

}  // namespace

void run_harness(ArgumentList arguments, std::string_view mode_text) {
  const bool hold = mode_text == "hold-unbound";
  const std::optional<std::string_view> id = flag_value(arguments, "--id");
  if (!id) {
    print_err({"vorpel --mode dummy: --id required\n"});
    exit_with(kExitUsage);
  }
  const HarnessSettings settings = read_settings(arguments, *id);
  if (settings.marker_path) write_marker(arguments, *settings.marker_path);

  print_out({"DUMMY_HARNESS_READY:", settings.id, "\n"});
  (void)flush_out();
  // bind_or_exit blocks until the child ends and comes back only on success, so in dummy mode a
  // tick also tells that the bind worked. The ready line does not: it is out before the bind
  // starts.
  if (!hold) bind_or_exit(settings, mode_text);
  tick_forever(settings.id, settings.period_ms);
}

}  // namespace vorpel
