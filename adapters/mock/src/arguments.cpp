// Option lookup over the argument list.
#include "arguments.h"

#include <cstddef>

namespace vorpel {

// Both lookups compare whole elements from the front, so `--id=x` does not match `--id`, and a
// value may itself look like a flag: `--id --type` gives "--type".
std::optional<std::string_view> flag_value(ArgumentList arguments, std::string_view name) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 == arguments.size()) return std::nullopt;
    return std::string_view(arguments[i + 1]);
  }
  return std::nullopt;
}

bool has_flag(ArgumentList arguments, std::string_view name) {
  for (const char* argument : arguments) {
    if (argument == name) return true;
  }
  return false;
}

}  // namespace vorpel
