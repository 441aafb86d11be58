// Byte escaping of the recorder's log fields (see recorder_format.h).
#include "recorder_format.h"

namespace vorpel::test::recorder_format {
namespace {

// Turns any bytes into text without spaces or newlines and back, so that the log's reader can
// split on both. As '%' is escaped too, each '%' in escaped text starts a sequence. Reading is
// more lenient than writing: it takes lower-case hex digits and passes unescaped bytes through.
constexpr char escape_mark = '%';
constexpr unsigned char first_plain = 0x21;  // '!': space and controls escape
constexpr unsigned char last_plain = 0x7e;   // '~': DEL and above escape
constexpr char hex_digits[] = "0123456789ABCDEF";
constexpr unsigned nibble_bits = 4;
constexpr unsigned nibble_mask = 0xf;
constexpr std::size_t escape_length = 3;  // "%XX"

std::optional<unsigned> hex_value(char digit) {
  if (digit >= '0' && digit <= '9') return static_cast<unsigned>(digit - '0');
  if (digit >= 'A' && digit <= 'F') return static_cast<unsigned>(digit - 'A' + 10);
  if (digit >= 'a' && digit <= 'f') return static_cast<unsigned>(digit - 'a' + 10);
  return std::nullopt;
}

}  // namespace

std::string escape(std::string_view raw) {
  std::string escaped;
  escaped.reserve(raw.size());
  for (const char c : raw) {
    // Where char is signed, a byte such as 0xE9 would be negative and index hex_digits out of
    // range.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= first_plain && byte <= last_plain && c != escape_mark) {
      escaped += c;
      continue;
    }
    escaped += escape_mark;
    // A space, 0x20, gives digits 2 and 0, so "%20".
    escaped += hex_digits[byte >> nibble_bits];
    escaped += hex_digits[byte & nibble_mask];
  }
  return escaped;
}

std::optional<std::string> unescape(std::string_view escaped) {
  std::string raw;
  raw.reserve(escaped.size());
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] != escape_mark) {
      raw += escaped[i];
      continue;
    }
    // "%4" is cut short: 0 + 3 > 2, so the result is absent.
    if (i + escape_length > escaped.size()) return std::nullopt;
    const auto high = hex_value(escaped[i + 1]);
    const auto low = hex_value(escaped[i + 2]);
    if (!high || !low) return std::nullopt;
    raw += static_cast<char>((*high << nibble_bits) | *low);
    // The loop's own increment takes the third step.
    i += escape_length - 1;
  }
  return raw;
}

}  // namespace vorpel::test::recorder_format
