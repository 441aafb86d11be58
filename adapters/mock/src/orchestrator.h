// Calls back into the orchestrator's command line: which program runs, the
// bind and state-idle argument lists, one run and its outcome. Writes
// nothing and never ends the process; callers report failed runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "failure_kind.h"
#include "arguments.h"

namespace vorpel {

// The child ran and ended: with an exit code, or killed by a signal.
struct ExitStatus {
  enum class End { Code, Signal };
  End end;
  std::uint32_t value;  // the exit code, or the signal number
};

// No exit status was obtained: the OS error number, taken bit for bit.
struct OsError {
  std::int32_t code;
};

// A check made before any child is started failed.
struct FixedError {
  FailureKind kind;
  std::string_view message;
};

using RunOutcome = std::variant<ExitStatus, OsError, FixedError>;

// `--orvel`'s value, else ORVEL_BIN when it is valid UTF-8, else "orvel".
std::string orchestrator_program(ArgumentList arguments);

std::vector<std::string> bind_arguments(std::string_view adapter, std::string_view id,
                                        std::string_view session_id,
                                        std::optional<std::string_view> type);

std::vector<std::string> state_idle_arguments(std::string_view adapter, std::string_view id,
                                              std::string_view session_id);

// Starts the program with the arguments, streams inherited, and blocks
// until it ends.
RunOutcome run_orchestrator(const std::string& program, const std::vector<std::string>& arguments);

// True exactly for an exit status with code 0.
bool run_succeeded(const RunOutcome& outcome);

}  // namespace vorpel
