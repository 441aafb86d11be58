// Outcome text, message quoting and the table of failure kinds.
#include "outcome_text.h"

#include <array>

#include "decimal.h"
#include "platform.h"
#include "unicode_props.h"
#include "utf8.h"

namespace vorpel {

// Turns a RunOutcome into the text that failure reports print, and holds the kind names and
// message quoting this needs. outcome_text picks a formatter by the alternative held. For an
// OsError the platform layer supplies both kind and message from the number, and the message is
// trimmed and then quoted; a FixedError brings its own. Quoting works on decoded characters, not
// bytes. kind_for_windows_code stands apart as a plain table lookup.
std::string_view kind_name(FailureKind kind) {
  static constexpr std::array<std::string_view, 33> kNames = {
      "NotFound",         "PermissionDenied",   "ConnectionRefused", "ConnectionReset",
      "HostUnreachable",  "NetworkUnreachable", "ConnectionAborted", "NotConnected",
      "AddrInUse",        "AddrNotAvailable",   "NetworkDown",       "BrokenPipe",
      "AlreadyExists",    "WouldBlock",         "NotADirectory",     "IsADirectory",
      "DirectoryNotEmpty", "ReadOnlyFilesystem", "FilesystemLoop",   "InvalidInput",
      "TimedOut",         "StorageFull",        "NotSeekable",       "QuotaExceeded",
      "FileTooLarge",     "ResourceBusy",       "Deadlock",          "CrossesDevices",
      "TooManyLinks",     "InvalidFilename",    "Unsupported",       "OutOfMemory",
      "Uncategorized",
  };
  // Ties the table's size to the last enumerator, so Uncategorized must stay last. The order is
  // not checked: the kind is used as the index, so names must stand in declaration order.
  static_assert(kNames.size() == static_cast<std::size_t>(FailureKind::Uncategorized) + 1);
  return kNames[static_cast<std::size_t>(kind)];
}

FailureKind kind_for_windows_code(int code) {
  struct Row {
    int code;
    FailureKind kind;
  };
  using K = FailureKind;
  static constexpr Row kRows[] = {
      {2, K::NotFound},         {3, K::NotFound},           {15, K::NotFound},
      {53, K::NotFound},        {67, K::NotFound},          {5, K::PermissionDenied},
      {10013, K::PermissionDenied}, {10061, K::ConnectionRefused}, {10054, K::ConnectionReset},
      {1232, K::HostUnreachable}, {10065, K::HostUnreachable}, {1231, K::NetworkUnreachable},
      {10051, K::NetworkUnreachable}, {10053, K::ConnectionAborted}, {10057, K::NotConnected},
      {10048, K::AddrInUse},    {10049, K::AddrNotAvailable}, {10050, K::NetworkDown},
      {109, K::BrokenPipe},     {232, K::BrokenPipe},       {80, K::AlreadyExists},
      {183, K::AlreadyExists},  {10035, K::WouldBlock},     {267, K::NotADirectory},
      {336, K::IsADirectory},   {145, K::DirectoryNotEmpty}, {19, K::ReadOnlyFilesystem},
      {1921, K::FilesystemLoop}, {87, K::InvalidInput},     {10022, K::InvalidInput},
      {121, K::TimedOut},       {258, K::TimedOut},         {594, K::TimedOut},
      {995, K::TimedOut},       {1053, K::TimedOut},        {1121, K::TimedOut},
      {1460, K::TimedOut},      {5910, K::TimedOut},        {7012, K::TimedOut},
      {7040, K::TimedOut},      {8014, K::TimedOut},        {8226, K::TimedOut},
      {9705, K::TimedOut},      {10060, K::TimedOut},       {13805, K::TimedOut},
      {15402, K::TimedOut},     {15403, K::TimedOut},       {39, K::StorageFull},
      {112, K::StorageFull},    {132, K::NotSeekable},      {1295, K::QuotaExceeded},
      {10069, K::QuotaExceeded}, {223, K::FileTooLarge},    {170, K::ResourceBusy},
      {1131, K::Deadlock},      {17, K::CrossesDevices},    {1142, K::TooManyLinks},
      {123, K::InvalidFilename}, {161, K::InvalidFilename}, {206, K::InvalidFilename},
      {120, K::Unsupported},    {8, K::OutOfMemory},        {14, K::OutOfMemory},
  };
  // Rows are grouped by kind and not sorted by code, hence the linear scan. Each code stands in
  // one row, so row order does not affect the result: 10061 gives ConnectionRefused, and an
  // unlisted code falls through to Uncategorized.
  for (const Row& row : kRows) {
    if (row.code == code) return row.kind;
  }
  return K::Uncategorized;
}

namespace {

bool needs_unicode_escape(char32_t c) {
  // Decided before the property lookups, so that an ordinary space prints as itself whatever they
  // answer.
  if (c == U' ') return false;
  return unicode::is_grapheme_extend(c) || unicode::is_hidden_category(c);
}

void append_hex_escape(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789abcdef";
  // Eight hex digits cover any 32-bit value.
  char digits[8];
  std::size_t count = 0;
  do {
    digits[count++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out.append("\\u{");
  while (count > 0) out.push_back(digits[--count]);
  out.push_back('}');
}

void append_quoted(std::string& out, char32_t c) {
  switch (c) {
    case U'\0': out.append("\\0"); return;
    case U'\t': out.append("\\t"); return;
    case U'\n': out.append("\\n"); return;
    case U'\r': out.append("\\r"); return;
    case U'"': out.append("\\\""); return;
    case U'\\': out.append("\\\\"); return;
    default: break;
  }
  // Reached only by characters without a short escape. Quotes and backslashes were handled above,
  // so a bare quote in the result can only be a delimiter.
  if (needs_unicode_escape(c)) {
    append_hex_escape(out, c);
  } else {
    utf8::append(out, c);
  }
}

// White_Space characters are at most three bytes long in UTF-8.
std::string trim_trailing_white_space(std::string text) {
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    // Steps back over UTF-8 continuation bytes (10xxxxxx) to the start of the last character,
    // looking at four bytes at most. For E3 80 80 it moves back twice and stops at E3.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) {
      --start;
    }
    const utf8::Decoded last = utf8::decode(std::string_view(text).substr(start, end - start));
    // The length test stops trimming when the decoded character does not reach the end, as with a
    // letter followed by a stray continuation byte.
    if (!last.valid || start + last.length != end || !unicode::is_white_space(last.value)) break;
    end = start;
  }
  text.resize(end);
  return text;
}

}  // namespace

std::string quote_message(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 2);
  out.push_back('"');
  // Each round consumes d.length bytes, so the loop ends only if decode reports at least one byte
  // for a non-empty view.
  while (!message.empty()) {
    const utf8::Decoded d = utf8::decode(message);
    append_quoted(out, d.value);
    message.remove_prefix(d.length);
  }
  out.push_back('"');
  return out;
}

std::string system_message(std::int32_t code) {
  // Windows system messages commonly end in a line break, which would otherwise appear as \r\n
  // inside the quotes.
  return trim_trailing_white_space(platform::os_message(code));
}

namespace {

std::string exit_status_text(const ExitStatus& status) {
  // The outer wrapper is the same for both ends, and only the inner form differs: exit code 1
  // gives Ok(ExitStatus(ExitStatus(1))), signal 9 gives Ok(ExitStatus(Signal(9))).
  const std::string_view form = status.end == ExitStatus::End::Code ? "ExitStatus(" : "Signal(";
  std::string text = "Ok(ExitStatus(";
  text.append(form).append(Decimal(std::uint64_t{status.value}).view()).append(")))");
  return text;
}

std::string os_error_text(const OsError& error) {
  std::string text = "Err(Os { code: ";
  // Printed as signed, so a code with all bits set reads -1, while an exit status with the same
  // bits reads 4294967295.
  text.append(Decimal(std::int64_t{error.code}).view());
  text.append(", kind: ").append(kind_name(platform::failure_kind(error.code)));
  text.append(", message: ").append(quote_message(system_message(error.code))).append(" })");
  return text;
}

std::string fixed_error_text(const FixedError& error) {
  // A program that was not found gives Err(Error { kind: NotFound, message: "program not found"
  // }).
  std::string text = "Err(Error { kind: ";
  text.append(kind_name(error.kind)).append(", message: ").append(quote_message(error.message));
  text.append(" })");
  return text;
}

}  // namespace

std::string outcome_text(const RunOutcome& outcome) {
  if (const auto* status = std::get_if<ExitStatus>(&outcome)) return exit_status_text(*status);
  if (const auto* os = std::get_if<OsError>(&outcome)) return os_error_text(*os);
  // FixedError is the only alternative left here, so get cannot throw. An alternative added to
  // RunOutcome needs its own test before this line.
  return fixed_error_text(std::get<FixedError>(outcome));
}

}  // namespace vorpel
