// The entry point: the argument list, the two option lookups every mode
// reads its options with, and the choice of mode. Nothing is validated up
// front; each mode looks up what it needs when it needs it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorpel {

// The process's arguments after the program name, as UTF-8 text.
using ArgumentList = std::vector<std::string>;

// The element after the first exact occurrence of `name`; absent when
// `name` does not occur or is the last element. Later occurrences are
// never looked at.
std::optional<std::string> flag_value(const ArgumentList& arguments, std::string_view name);

// Whether any element equals `name` exactly, in any position.
bool has_flag(const ArgumentList& arguments, std::string_view name);

enum class Mode { Session, Dummy, HoldUnbound, Zandle, Echo };

// The mode a `--mode` value selects: exact, case-sensitive names; anything
// else, an empty value and no value select the session mode.
Mode select_mode(const std::optional<std::string>& mode_value);

// Runs the whole program and gives the exit code of a mode that returns.
int run_main(int argc, char** argv);

}  // namespace vorpel
