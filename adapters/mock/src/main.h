// The entry point: builds the argument list and hands the run to the mode
// that `--mode` selects.
#pragma once

#include <optional>
#include <string_view>

namespace vorpel {

enum class Mode { Session, Dummy, HoldUnbound, Zandle, Echo };

// The mode a `--mode` value selects: exact, case-sensitive names; anything
// else, an empty value and no value select the session mode.
Mode select_mode(std::optional<std::string_view> mode_value);

// Runs the whole program and gives the exit code of a mode that returns.
int run_main(int argc, char** argv);

}  // namespace vorpel
