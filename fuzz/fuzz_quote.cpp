// Fuzz target: message quoting and the outcome text around it. A quoted
// message must be one line of valid UTF-8 between double quotes, with every
// control, separator and invisible format character escaped, and must
// unescape to the message (invalid bytes read as U+FFFD).
//
// Input layout: the whole input is the message. Byte 0 also picks the
// outcome form that is checked around it, and bytes 1 to 4 give its number.
//
// Input length: at most 256 bytes. Quoting takes one scalar value at a
// time and keeps nothing from one to the next, so a longer message quotes
// as pieces that shorter inputs already show, and only costs more time.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "failure_kind.h"
#include "fuzz_check.h"
#include "fuzz_options.h"
#include "orchestrator.h"
#include "outcome_text.h"
#include "platform.h"
#include "reference_utf8.h"
#include "utf8.h"

namespace {

using vorpel_fuzz::judge;

struct CodePointRange {
  char32_t first;
  char32_t last;
};

// The ranges ascend, so the search stops at the first one past c.
bool in_any(const CodePointRange* ranges, std::size_t count, char32_t c) {
  for (std::size_t i = 0; i < count && c >= ranges[i].first; ++i) {
    if (c <= ranges[i].last) return true;
  }
  return false;
}

// Characters that must never appear raw inside the quotes: controls (Cc),
// space separators other than U+0020 (Zs), line and paragraph separators,
// the long-assigned invisible format characters (Cf, bidi controls among
// them), private use (Co) and noncharacters. These assignments are stable
// across Unicode versions, so the list stays independent of vorpel's tables.
// Printable ASCII, U+0020 to U+007E, is in none of the ranges.
constexpr CodePointRange kMustBeEscaped[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},    {0x061C, 0x061C}, {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},    {0x205F, 0x206F}, {0x3000, 0x3000},
    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF9, 0xFFFB}, {0xFFFE, 0xFFFF},
    {0x1FFFE, 0x1FFFF}, {0xE0001, 0xE0001}, {0xF0000, 0x10FFFF},
};

// White_Space, which system messages never end with once trimmed.
constexpr CodePointRange kWhiteSpace[] = {
    {0x0009, 0x000D}, {0x0020, 0x0020}, {0x0085, 0x0085}, {0x00A0, 0x00A0}, {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};

template <std::size_t N>
bool in_table(const CodePointRange (&ranges)[N], char32_t c) {
  return in_any(ranges, N, c);
}

constexpr std::size_t kMaxHexDigits = 6;
constexpr std::size_t kMaxInput = 256;

int hex_digit(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a') + 10;
  return -1;  // upper case is not the form written
}

// Reads the "{hex}" of a \u escape starting at scalars[i]; leaves i on '}'.
char32_t read_braced_hex(const std::u32string& scalars, std::size_t& i, std::size_t end) {
  FUZZ_CHECK(i < end && scalars[i] == U'{');
  ++i;
  char32_t value = 0;
  std::size_t digits = 0;
  for (; i < end && scalars[i] != U'}'; ++i) {
    const int digit = hex_digit(scalars[i]);
    FUZZ_CHECK(digit >= 0);
    FUZZ_CHECK(!(digits == 0 && digit == 0));  // no leading zeros
    value = value * 16 + static_cast<char32_t>(digit);
    FUZZ_CHECK(++digits <= kMaxHexDigits);
  }
  FUZZ_CHECK(i < end && digits > 0);
  return value;
}

char32_t read_escape(const std::u32string& scalars, std::size_t& i, std::size_t end) {
  FUZZ_CHECK(i < end);  // a lone backslash before the closing quote
  switch (scalars[i]) {
    case U'0': return U'\0';
    case U't': return U'\t';
    case U'n': return U'\n';
    case U'r': return U'\r';
    case U'"': return U'"';
    case U'\\': return U'\\';
    case U'u': break;
    default: vorpel_fuzz::check_failed("unknown escape", __FILE__, __LINE__);
  }
  ++i;
  const char32_t value = read_braced_hex(scalars, i, end);
  FUZZ_CHECK(value <= vorpel_fuzz::kMaxScalar);
  FUZZ_CHECK(value < vorpel_fuzz::kSurrogateFirst || value > vorpel_fuzz::kSurrogateLast);
  // Printable ASCII and the characters with a short escape never take this form.
  FUZZ_CHECK(value > U'~' ||
             (value < U' ' && value != U'\0' && value != U'\t' && value != U'\n' && value != U'\r'));
  return value;
}

// Undoes the quoting, checking on the way that the text has the one form
// quoting writes.
std::string unquote(std::string_view quoted) {
  FUZZ_CHECK(quoted.find_first_of("\n\r\t") == std::string_view::npos);
  const vorpel_fuzz::Verdict verdict = judge(quoted, vorpel_fuzz::Collect::scalars);
  FUZZ_CHECK(verdict.valid);
  const std::u32string& s = verdict.scalars;
  FUZZ_CHECK(s.size() >= 2 && s.front() == U'"' && s.back() == U'"');
  const std::size_t end = s.size() - 1;
  std::string text;
  for (std::size_t i = 1; i < end; ++i) {
    FUZZ_CHECK(s[i] != U'"');  // a raw quote would end the literal early
    if (s[i] == U'\\') {
      ++i;
      vorpel_fuzz::encode(text, read_escape(s, i, end));
    } else {
      const bool printable_ascii = s[i] >= U' ' && s[i] <= U'~';
      FUZZ_CHECK(printable_ascii || !in_table(kMustBeEscaped, s[i]));
      vorpel_fuzz::encode(text, s[i]);
    }
  }
  return text;
}

std::uint32_t number_from(std::string_view input) {
  unsigned char bytes[4] = {};
  if (input.size() > 1) std::memcpy(bytes, input.data() + 1, input.size() - 1 < 4 ? input.size() - 1 : 4);
  return static_cast<std::uint32_t>(bytes[0] | bytes[1] << 8 | bytes[2] << 16) |
         static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool ends_in_white_space(std::string_view text) {
  const vorpel_fuzz::Verdict verdict = judge(text, vorpel_fuzz::Collect::scalars);
  return !verdict.scalars.empty() && in_table(kWhiteSpace, verdict.scalars.back());
}

// "Err(Os { code: C, kind: K, message: "..." })" for any code: one line,
// the message trimmed.
void check_os_error_text(std::int32_t code) {
  const std::string text = vorpel::outcome_text(vorpel::OsError{code});
  const std::string head = "Err(Os { code: " + std::to_string(code) +
                           ", kind: " + std::string(vorpel::kind_name(vorpel::platform::failure_kind(code))) +
                           ", message: ";
  const std::string_view tail = " })";
  FUZZ_CHECK(text.size() >= head.size() + tail.size() && text.starts_with(head) && text.ends_with(tail));
  const std::string message =
      unquote(std::string_view(text).substr(head.size(), text.size() - head.size() - tail.size()));
  FUZZ_CHECK(!message.empty() && !ends_in_white_space(message));
}

// `quoted` is the input's quoted form, already checked.
void check_outcome_text(std::string_view input, const std::string& quoted) {
  if (input.empty()) return;
  const std::uint32_t number = number_from(input);
  const auto form = static_cast<unsigned char>(input[0]);
  constexpr int kForms = 4;
  switch (form % kForms) {
    case 0:
      FUZZ_CHECK(vorpel::outcome_text(vorpel::ExitStatus{vorpel::ExitStatus::End::Code, number}) ==
                 "Ok(ExitStatus(ExitStatus(" + std::to_string(number) + ")))");
      break;
    case 1:
      FUZZ_CHECK(vorpel::outcome_text(vorpel::ExitStatus{vorpel::ExitStatus::End::Signal, number}) ==
                 "Ok(ExitStatus(Signal(" + std::to_string(number) + ")))");
      break;
    case 2: check_os_error_text(static_cast<std::int32_t>(number)); break;
    default: {
      constexpr unsigned kKinds = static_cast<unsigned>(vorpel::FailureKind::Uncategorized) + 1;
      const auto kind = static_cast<vorpel::FailureKind>(form / kForms % kKinds);
      FUZZ_CHECK(vorpel::outcome_text(vorpel::FixedError{kind, input}) ==
                 "Err(Error { kind: " + std::string(vorpel::kind_name(kind)) +
                     ", message: " + quoted + " })");
      break;
    }
  }
}

}  // namespace

VORPEL_FUZZ_MAX_LEN(kMaxInput)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string quoted = vorpel::quote_message(message);
  FUZZ_CHECK(unquote(quoted) == vorpel::utf8::to_valid_lossy(message));
  check_outcome_text(message, quoted);
  return 0;
}
