// The outcome text's three forms, message quoting and the kind tables.
#include <gtest/gtest.h>

#include <cerrno>
#include <string_view>
#include <vector>

#include "outcome_text.h"
#include "posix_text.h"
#include "platform.h"
#ifndef _WIN32
#include "system_text.h"
#endif

namespace vorpel {
namespace {

// Checks how the end of a child process, or the failure to start one, becomes text, and how error
// numbers become kinds. Each test walks a table of inputs with the result spelled out beside them.
// The system's own error messages vary by C library, so those expectations come from helpers in
// the test namespace instead of literals. The tests share no changing state; only the constant
// Windows table serves two of them, one checking the codes it lists and the other the codes it
// leaves out. Tests that need POSIX error numbers are left out on Windows, while the Windows table
// is checked on every platform.
TEST(OutcomeText, ExitStatusIsUnsignedDecimal) {
  struct Case {
    std::uint32_t code;
    const char* text;
  };
  // The two largest codes do not fit a signed 32-bit integer: printed as signed, 3221225477 would
  // come out as -1073741819 and 4294967295 as -1.
  const Case cases[] = {
      {0, "Ok(ExitStatus(ExitStatus(0)))"},
      {3, "Ok(ExitStatus(ExitStatus(3)))"},
      {255, "Ok(ExitStatus(ExitStatus(255)))"},
      {3221225477u, "Ok(ExitStatus(ExitStatus(3221225477)))"},
      {4294967295u, "Ok(ExitStatus(ExitStatus(4294967295)))"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(outcome_text(ExitStatus{ExitStatus::End::Code, c.code}), c.text);
  }
  // A signal has one wrapper fewer than an exit code, so the tag and not the number decides the
  // form.
  EXPECT_EQ(outcome_text(ExitStatus{ExitStatus::End::Signal, 9}), "Ok(ExitStatus(Signal(9)))");
}

// POSIX error numbers and C library texts; the Windows forms are tested
// with the Windows platform layer (tests/windows/).
#ifndef _WIN32
TEST(OutcomeText, OsErrorCarriesCodeKindAndQuotedSystemText) {
  struct Case {
    std::int32_t code;
    // Null means that the expected digits come from std::to_string, because the values of the
    // errno constants differ between systems. The negative codes are the same everywhere and are
    // written out, INT32_MIN among them because its sign cannot be flipped within 32 bits.
    const char* code_text;
    const char* kind;
  };
  // The message is this C library's: glibc refuses the negative numbers
  // (vorpel's fallback text), musl names them.
  const Case cases[] = {
      {ENOENT, nullptr, "NotFound"},
      {EACCES, nullptr, "PermissionDenied"},
      {ENOEXEC, nullptr, "Uncategorized"},
      {-5, "-5", "Uncategorized"},
      {INT32_MIN, "-2147483648", "Uncategorized"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string code = c.code_text != nullptr ? c.code_text : std::to_string(c.code);
    // The system text goes in here without escaping, so the expectation holds only for messages
    // that quoting leaves as they are. The escapes have their own test below.
    EXPECT_EQ(outcome_text(OsError{c.code}), "Err(Os { code: " + code + ", kind: " + c.kind + ", message: \"" +
                                                 test::expected_system_message(c.code) + "\" })");
  }
}
#endif  // _WIN32

TEST(OutcomeText, FixedMessagesAreQuoted) {
  EXPECT_EQ(outcome_text(FixedError{FailureKind::NotFound, kProgramNotFound}),
            "Err(Error { kind: NotFound, message: \"program not found\" })");
  EXPECT_EQ(outcome_text(FixedError{FailureKind::InvalidInput, kNoFileName}),
            "Err(Error { kind: InvalidInput, message: \"program path has no file name\" })");
  EXPECT_EQ(outcome_text(FixedError{FailureKind::InvalidInput, kNulByte}),
            "Err(Error { kind: InvalidInput, message: \"nul byte found in provided data\" })");
  // The one message here that quoting has to change: its double quote gains a backslash and its
  // backslash is doubled.
  EXPECT_EQ(outcome_text(FixedError{FailureKind::InvalidInput,
                                    "Windows file names may not contain `\"` or end with `\\`"}),
            "Err(Error { kind: InvalidInput, message: "
            "\"Windows file names may not contain `\\\"` or end with `\\\\`\" })");
}

TEST(QuoteMessage, EscapesWhatWouldBreakOrHideInALine) {
  struct Case {
    const char* label;
    // Both sides are std::string so that a NUL can be part of the text; its row passes the length
    // 3, since a bare literal would end after the first letter.
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", "No such file", "\"No such file\""},
      {"NUL", std::string("a\0b", 3), "\"a\\0b\""},
      {"tab, line feed, carriage return", "\t\n\r", "\"\\t\\n\\r\""},
      {"double quote and backslash", "\"\\", "\"\\\"\\\\\""},
      {"single quote", "it's", "\"it's\""},
      {"space stays", "a b", "\"a b\""},
      {"U+00A0 (Zs)", "\xc2\xa0", "\"\\u{a0}\""},
      {"U+007F (Cc)", "\x7f", "\"\\u{7f}\""},
      {"U+0001 (Cc)", "\x01", "\"\\u{1}\""},
      {"U+0301 (Grapheme_Extend)", "e\xcc\x81", "\"e\\u{301}\""},
      {"U+200B (Cf)", "\xe2\x80\x8b", "\"\\u{200b}\""},
      {"U+E000 (Co)", "\xee\x80\x80", "\"\\u{e000}\""},
      {"U+0378 (unassigned)", "\xcd\xb8", "\"\\u{378}\""},
      {"U+2028 (Zl)", "\xe2\x80\xa8", "\"\\u{2028}\""},
      {"U+2029 (Zp)", "\xe2\x80\xa9", "\"\\u{2029}\""},
      {"U+10FFFF (unassigned)", "\xf4\x8f\xbf\xbf", "\"\\u{10ffff}\""},
      {"letters stay", "\xc3\xa9\xe6\x97\xa5", "\"\xc3\xa9\xe6\x97\xa5\""},
      {"U+10D50 (Unicode 16 letter)", "\xf0\x90\xb5\x90", "\"\xf0\x90\xb5\x90\""},
      {"U+20C1 (Unicode 17 sign)", "\xe2\x83\x81", "\"\xe2\x83\x81\""},
      {"invalid UTF-8", "a\xff", "\"a\xef\xbf\xbd\""},
      {"percent insertion kept", "%1 failed", "\"%1 failed\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(quote_message(c.in), c.out);
  }
}

#ifndef _WIN32  // POSIX, as above
TEST(SystemMessage, IsTheLibraryTextWithoutTrailingWhiteSpace) {
  EXPECT_EQ(system_message(ENOENT), test::system_text(ENOENT));
  EXPECT_EQ(system_message(EPIPE), test::system_text(EPIPE));
  // A number far outside the usual range goes through the helper that also serves the negative
  // codes above, because a library may have no text for it.
  EXPECT_EQ(system_message(99999), test::expected_system_message(99999));
}

TEST(FailureKinds, PosixNumbersMapByMeaning) {
  struct Case {
    int code;
    const char* name;
  };
  // Several numbers may share a kind, as EPERM and EACCES do. Numbers without a kind of their own,
  // 0 and -1 included, must give Uncategorized.
  const Case cases[] = {
      {ENOENT, "NotFound"},         {EPERM, "PermissionDenied"},  {EACCES, "PermissionDenied"},
      {ECONNREFUSED, "ConnectionRefused"}, {EPIPE, "BrokenPipe"}, {EEXIST, "AlreadyExists"},
      {EAGAIN, "WouldBlock"},       {ENOTDIR, "NotADirectory"},   {EISDIR, "IsADirectory"},
      {EINVAL, "InvalidInput"},     {ENOSPC, "StorageFull"},      {EFBIG, "FileTooLarge"},
      {ETXTBSY, "ResourceBusy"},    {ENAMETOOLONG, "InvalidFilename"}, {ENOSYS, "Unsupported"},
      {ENOTSUP, "Unsupported"},     {ENOMEM, "OutOfMemory"},      {ENOEXEC, "Uncategorized"},
      {0, "Uncategorized"},         {-1, "Uncategorized"},        {EDQUOT, "QuotaExceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(kind_name(platform::failure_kind(c.code)), c.name);
  }
}
#endif  // _WIN32

// What the POSIX layer makes of the C library's text, whatever the library
// writes: only valid UTF-8 passes, and nothing is decoded lossily.
TEST(SystemMessage, LibraryTextPassesOnlyWhenValidUtf8) {
  struct Case {
    const char* label;
    std::int32_t code;
    // Any value but 0 means the lookup itself failed; the message then reports this number instead
    // of the text.
    int lookup_error;
    std::string_view text;
    const char* message;
  };
  // The code 2 is part of this text, so only rows with code 2 can use it; the row for -7 spells
  // out its own.
  constexpr const char* kInvalid = "OS Error 2 (strerror_r() returned invalid UTF-8)";
  // An empty text from a successful lookup stays empty and is no error. Among the invalid ones, e2
  // 82 lacks its third byte, ed a0 80 would decode to the surrogate U+D800, and c0 af is a
  // two-byte spelling of 0x2f, the slash. The literal after 0xff is split because "cd" would
  // otherwise be read as more hex digits.
  const Case cases[] = {
      {"valid text", 2, 0, "No such file or directory", "No such file or directory"},
      {"valid non-ASCII text", 2, 0, "Fichier ou dossier inexistant \xc3\xa9", "Fichier ou dossier inexistant \xc3\xa9"},
      {"empty text", 2, 0, "", ""},
      {"stray byte 0xff", 2, 0, "ab\xff" "cd", kInvalid},
      {"truncated sequence at the end", 2, 0, "ab\xe2\x82", kInvalid},
      {"encoded surrogate", 2, 0, "\xed\xa0\x80", kInvalid},
      {"overlong slash", 2, 0, "\xc0\xaf", kInvalid},
      {"negative code", -7, 0, "\xc0\xaf", "OS Error -7 (strerror_r() returned invalid UTF-8)"},
      {"failed lookup", 99999, 22, "", "OS Error 99999 (strerror_r() returned error 22)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(posix::library_message(c.code, c.lookup_error, c.text), c.message);
  }
}

// Windows system and socket error codes, by kind, written out from the
// documented table and not from the program's own one.
struct WindowsKindRow {
  std::string_view name;
  std::vector<int> codes;
};
// A code may stand in one row only, or the row-by-row test would expect two kinds of it. The
// largest code, 15403, lies below the 20000 where the sweep over unlisted codes ends; raise that
// bound when adding a larger one.
const WindowsKindRow kWindowsKinds[] = {
    {"NotFound", {2, 3, 15, 53, 67}},
    {"PermissionDenied", {5, 10013}},
    {"ConnectionRefused", {10061}},
    {"ConnectionReset", {10054}},
    {"HostUnreachable", {1232, 10065}},
    {"NetworkUnreachable", {1231, 10051}},
    {"ConnectionAborted", {10053}},
    {"NotConnected", {10057}},
    {"AddrInUse", {10048}},
    {"AddrNotAvailable", {10049}},
    {"NetworkDown", {10050}},
    {"BrokenPipe", {109, 232}},
    {"AlreadyExists", {80, 183}},
    {"WouldBlock", {10035}},
    {"NotADirectory", {267}},
    {"IsADirectory", {336}},
    {"DirectoryNotEmpty", {145}},
    {"ReadOnlyFilesystem", {19}},
    {"FilesystemLoop", {1921}},
    {"InvalidInput", {87, 10022}},
    {"TimedOut",
     {121, 258, 594, 995, 1053, 1121, 1460, 5910, 7012, 7040, 8014, 8226, 9705, 10060, 13805, 15402, 15403}},
    {"StorageFull", {39, 112}},
    {"NotSeekable", {132}},
    {"QuotaExceeded", {1295, 10069}},
    {"FileTooLarge", {223}},
    {"ResourceBusy", {170}},
    {"Deadlock", {1131}},
    {"CrossesDevices", {17}},
    {"TooManyLinks", {1142}},
    {"InvalidFilename", {123, 161, 206}},
    {"Unsupported", {120}},
    {"OutOfMemory", {8, 14}},
};

// Exempts the listed codes from the sweep below, which leaves their kinds to the row-by-row test.
bool is_listed_windows_code(int code) {
  for (const WindowsKindRow& row : kWindowsKinds) {
    for (const int listed : row.codes) {
      if (listed == code) return true;
    }
  }
  return false;
}

TEST(FailureKinds, WindowsTableRowByRow) {
  for (const WindowsKindRow& row : kWindowsKinds) {
    for (const int code : row.codes) {
      SCOPED_TRACE(code);
      EXPECT_EQ(kind_name(kind_for_windows_code(code)), row.name);
    }
  }
}

// Every code below 20000 that no row lists, so that a mistyped code in the
// table (a neighbour, two digits swapped) shows as a kind where none is;
// then the extremes, and listed codes with high bits set, which a lookup
// that dropped them would take for the listed one.
TEST(FailureKinds, WindowsCodesNotListedAreUncategorized) {
  // Wrong codes are collected first, so that a broken lookup gives one failure with the whole list
  // and not thousands of separate ones.
  std::vector<int> wrong;
  for (int code = -1; code < 20000; ++code) {
    if (!is_listed_windows_code(code) && kind_for_windows_code(code) != FailureKind::Uncategorized) {
      wrong.push_back(code);
    }
  }
  EXPECT_EQ(wrong, std::vector<int>{}) << "codes with a kind that no row gives them";
  // The smallest int is written as a subtraction because 2147483648 does not fit an int before the
  // minus applies. The two values with hex notes both have 2 in their low 16 bits, a code listed
  // as NotFound, so a lookup cutting to 16 bits would fail here.
  const int others[] = {-2147483647 - 1, -2147483647, -2147024894 /* 0x80070002 */, 65538 /* 0x10002 */,
                        0x7fffffff};
  for (const int code : others) {
    SCOPED_TRACE(code);
    EXPECT_EQ(kind_name(kind_for_windows_code(code)), "Uncategorized");
  }
}

}  // namespace
}  // namespace vorpel
