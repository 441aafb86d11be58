// Option lookup over the argument list.
#include "arguments.h"

namespace vorpel {

std::optional<std::string> flag_value(const ArgumentList& arguments, std::string_view name) {
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (arguments[i] != name) continue;
    if (i + 1 == arguments.size()) return std::nullopt;
    return arguments[i + 1];
  }
  return std::nullopt;
}

bool has_flag(const ArgumentList& arguments, std::string_view name) {
  for (const std::string& argument : arguments) {
    if (argument == name) return true;
  }
  return false;
}

}  // namespace vorpel
