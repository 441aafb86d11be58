// Expected operating-system texts from this C library (see system_text.h).
#include "system_text.h"

#include <cstddef>
#include <cstring>

// The XSI strerror_r: glibc's C++ headers give the GNU form that name and
// keep the XSI one as __xpg_strerror_r; the build says which there is.
#if VORPEL_TEST_HAVE_XPG_STRERROR_R
extern "C" int __xpg_strerror_r(int errnum, char* buffer, std::size_t size);
#define VORPEL_TEST_XSI_STRERROR_R __xpg_strerror_r
#else
#define VORPEL_TEST_XSI_STRERROR_R ::strerror_r
#endif

namespace vorpel::test {
namespace {

// A text that would need quoting cannot be written into an outcome as it is.
std::string unquoted(std::string text) {
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\' || byte < 0x20 || byte >= 0x7f) return "(strerror text that needs quoting: " + text + ")";
  }
  return text;
}

}  // namespace

std::string system_text(int code) { return std::strerror(code); }

std::string os_outcome(int code, std::string_view kind) {
  return "Err(Os { code: " + std::to_string(code) + ", kind: " + std::string(kind) + ", message: \"" +
         unquoted(system_text(code)) + "\" })";
}

std::string printing_failure(std::string_view stream, int code) {
  return "failed printing to " + std::string(stream) + ": " + system_text(code) + " (os error " +
         std::to_string(code) + ")";
}

std::string expected_system_message(int code) {
  char text[256];
  const int error = VORPEL_TEST_XSI_STRERROR_R(code, text, sizeof text);
  if (error == 0) return text;
  return "OS Error " + std::to_string(code) + " (strerror_r() returned error " + std::to_string(error) + ")";
}

}  // namespace vorpel::test
