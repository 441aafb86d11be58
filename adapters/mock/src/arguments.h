// The argument list and the two lookups every mode reads its options with.
// Lookups never change the list and never copy from it; nothing is
// validated up front.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace vorpel {

// The process's arguments after the program name, as UTF-8 text. The list
// only views them: the elements stay where the platform keeps them for the
// whole run (on POSIX the process's own argument vector), so building it
// costs no copy and no allocation.
using ArgumentList = std::span<const char* const>;

// The element after the first exact occurrence of `name`; absent when
// `name` does not occur or is the last element. Later occurrences are
// never looked at. The value views the list's element.
std::optional<std::string_view> flag_value(ArgumentList arguments, std::string_view name);

// Whether any element equals `name` exactly, in any position.
bool has_flag(ArgumentList arguments, std::string_view name);

}  // namespace vorpel
