// Messages of the POSIX platform layer.
#include "posix_text.h"

#include "decimal.h"
#include "utf8.h"

namespace vorpel::posix {

std::string library_message(std::int32_t code, int lookup_error, std::string_view text) {
  if (lookup_error == 0 && utf8::is_valid(text)) return std::string(text);
  std::string fallback = "OS Error ";
  fallback.append(Decimal(std::int64_t{code}).view());
  if (lookup_error != 0) {
    return fallback.append(" (strerror_r() returned error ").append(Decimal(std::int64_t{lookup_error}).view()).append(")");
  }
  return fallback.append(" (strerror_r() returned invalid UTF-8)");
}

}  // namespace vorpel::posix
