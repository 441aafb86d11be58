// The argument list and the two lookups every mode reads its options with.
// Lookups never change the list; nothing is validated up front.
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

}  // namespace vorpel
