// The one-line text of a run outcome that failure lines carry, e.g.
// "Ok(ExitStatus(ExitStatus(3)))". Pure apart from the system's message
// table; never fails.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "orchestrator.h"

namespace vorpel {

std::string outcome_text(const RunOutcome& outcome);

// The system's text for an OS error number, trailing White_Space removed.
std::string system_message(std::int32_t code);

// The message in double quotes, escaped so that it stays one line; bytes
// that are not valid UTF-8 become U+FFFD.
std::string quote_message(std::string_view message);

}  // namespace vorpel
