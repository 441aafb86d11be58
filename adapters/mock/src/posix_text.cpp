// Messages of the POSIX platform layer.
#include "posix_text.h"

#include "decimal.h"
#include "utf8.h"

namespace vorpel::posix {

std::string library_message(std::int32_t code, int lookup_error, std::string_view text) {
  if (lookup_error == 0 && utf8::is_valid(text)) return std::string(text);
  std::string fallback = "OS Error ";
  fallback.append(Decimal(std::int64_t{code}).view());
  // Tested before the text is blamed, so a failed lookup is reported as such even when the text is
  // also invalid UTF-8.
  if (lookup_error != 0) {
    return fallback.append(" (strerror_r() returned error ").append(Decimal(std::int64_t{lookup_error}).view()).append(")");
  }
  return fallback.append(" (strerror_r() returned invalid UTF-8)");
}

// The entries are views into the caller's characters, which must outlive them.
std::vector<std::string_view> search_path_entries(std::string_view path) {
  std::vector<std::string_view> entries;
  for (;;) {
    const std::size_t colon = path.find(':');
    // Without a colon this takes the whole rest, so "a::b" gives "a", "", "b" and an empty path
    // gives one empty entry.
    entries.push_back(path.substr(0, colon));
    if (colon == std::string_view::npos) return entries;
    path.remove_prefix(colon + 1);
  }
}

std::string_view default_search_path(std::string_view confstr_buffer) {
  const std::string_view text = confstr_buffer.substr(0, confstr_buffer.find('\0'));
  return text.empty() ? "/bin:/usr/bin" : text;
}

}  // namespace vorpel::posix
