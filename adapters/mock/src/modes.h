// The five behaviours the entry point dispatches to, and the pure pieces
// of them that tests check on their own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "arguments.h"

namespace vorpel {

// Default mode: bind, report idle, print the ready line. Ends the process
// itself with 2 (no --id) or 1 (a failed call); returns on success.
void run_session(ArgumentList arguments);

// The dummy and hold-unbound harness, told apart by `mode_text`. Never
// returns: ends with 2 or 1, or ticks until killed or stdout fails.
[[noreturn]] void run_harness(ArgumentList arguments, std::string_view mode_text);

// Prints "MOCK_ZANDLE_UP:" and the id.
void run_zandle(ArgumentList arguments);

// Reads standard input to its end and prints its size in bytes, or 0 when
// it is not valid UTF-8 as a whole.
void run_echo();

inline constexpr std::uint64_t kDefaultHeartbeatMs = 500;

// An optional single '+' and one or more ASCII digits up to 2^64-1;
// anything else, and no value, gives the default.
std::uint64_t heartbeat_period(std::optional<std::string_view> value);

// The marker file's two lines.
std::string marker_content(bool resume, std::string_view directory_text);

// The current directory as text, invalid bytes replaced, or "<no-cwd>".
std::string directory_text();

}  // namespace vorpel
