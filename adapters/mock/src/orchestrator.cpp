// The orchestrator calls (see orchestrator.h).
#include "orchestrator.h"

#include <algorithm>

#include "platform.h"
#include "utf8.h"

namespace vorpel {

// Builds command lines for the orchestrator, runs one as a child process and turns whatever
// happens into a RunOutcome. The program name and one of the two argument lists go to
// run_orchestrator, which checks them before platform::spawn_and_wait is called. Problems found by
// those checks become a FixedError, while the child's end is translated case by case.
// run_succeeded reduces the outcome to yes or no.
std::string orchestrator_program(ArgumentList arguments) {
  // The flag wins whenever it has a value, even an empty one, which run_orchestrator then refuses
  // as having no file name.
  if (const std::optional<std::string_view> program = flag_value(arguments, "--orvel")) return std::string(*program);
  std::optional<std::string> from_environment = platform::environment_variable("ORVEL_BIN");
  if (from_environment && utf8::is_valid(*from_environment)) return *from_environment;
  return "orvel";
}

std::vector<std::string> bind_arguments(std::string_view adapter, std::string_view id,
                                        std::string_view session_id,
                                        std::optional<std::string_view> type) {
  std::vector<std::string> list{"api", "--adapter", std::string(adapter), "bind", std::string(id),
                                "--set-session-id", std::string(session_id)};
  // An absent type leaves out the flag as well, while an empty one is still passed as a pair.
  if (type) {
    list.emplace_back("--type");
    list.emplace_back(*type);
  }
  return list;
}

std::vector<std::string> state_idle_arguments(std::string_view adapter, std::string_view id,
                                              std::string_view session_id) {
  return {"api", "--adapter", std::string(adapter), "state", "idle", std::string(id),
          "--session-id", std::string(session_id)};
}

namespace {

bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

}  // namespace

RunOutcome run_orchestrator(const std::string& program, const std::vector<std::string>& arguments) {
  if (program.empty() || program.back() == '/') return FixedError{FailureKind::InvalidInput, kNoFileName};
  if (holds_nul(program)) return FixedError{FailureKind::InvalidInput, kNulByte};

  std::string path = program;
  // Only a bare name is searched for; one with a slash, such as "./orvel", is used as the path
  // unchanged.
  if (program.find('/') == std::string::npos) {
    std::optional<std::string> found = platform::find_program(program);
    if (!found) return FixedError{FailureKind::NotFound, kProgramNotFound};
    path = std::move(*found);
  }
  // Checked after the program lookup, so when the program is missing and an argument holds a NUL,
  // the outcome is NotFound.
  if (std::any_of(arguments.begin(), arguments.end(), holds_nul)) {
    return FixedError{FailureKind::InvalidInput, kNulByte};
  }

  const platform::ChildEnd end = platform::spawn_and_wait(path, program, arguments);
  switch (end.how) {
    case platform::ChildEnd::How::Exited:
      return ExitStatus{ExitStatus::End::Code, end.exit_code};
    case platform::ChildEnd::How::Signaled:
      return ExitStatus{ExitStatus::End::Signal, static_cast<std::uint32_t>(end.signal)};
    case platform::ChildEnd::How::Refused:
      return FixedError{end.refusal_kind, end.refusal_message};
    case platform::ChildEnd::How::Failed:
      break;
  }
  return OsError{end.error};
}

bool run_succeeded(const RunOutcome& outcome) {
  // get_if gives null for the two error alternatives. The End test is needed too, since for a
  // signal the value is not an exit code.
  const auto* status = std::get_if<ExitStatus>(&outcome);
  return status != nullptr && status->end == ExitStatus::End::Code && status->value == 0;
}

}  // namespace vorpel
