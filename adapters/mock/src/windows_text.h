// The text rules of the Windows platform layer as pure functions, so that
// they compile and are tested on every platform: UTF-16 conversions, the C
// runtime's command-line splitting and quoting, command scripts run through
// cmd.exe, the program search candidates, and the console's stream forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "failure_kind.h"

namespace vorpel::windows {

// --- UTF-16 and UTF-8 ---------------------------------------------------

// Strict: absent when `units` holds an unpaired surrogate.
std::optional<std::string> to_utf8(std::u16string_view units);

// Each unpaired surrogate becomes U+FFFD.
std::string to_utf8_lossy(std::u16string_view units);

// Unpaired surrogates keep their three-byte form, which no strict UTF-8
// check accepts, so that a caller can tell such text from valid text.
std::string to_utf8_marking_unpaired(std::u16string_view units);

// Each maximal invalid UTF-8 subsequence becomes U+FFFD.
std::u16string to_utf16(std::string_view utf8);

// --- Command lines --------------------------------------------------------

// Splits a command line as the C runtime does: the program name ends at
// the first space or tab outside double quotes, which it drops; after it,
// spaces and tabs outside quotes separate arguments, quotes group and are
// removed, "" inside a quoted stretch is one literal quote, and a run of
// backslashes before a quote gives one backslash per pair, an odd one out
// making the quote literal. Element 0 is the program name.
std::vector<std::u16string> split_command_line(std::u16string_view line);

// A command line that `split_command_line` turns back into `program`
// followed by `arguments` exactly. The program name cannot hold a double
// quote (no Windows file name does); it is always quoted.
std::string build_command_line(std::string_view program, const std::vector<std::string>& arguments);

// --- Command scripts --------------------------------------------------------

inline constexpr std::string_view kBatchArgumentsInvalid = "batch file arguments are invalid";
inline constexpr std::string_view kBadScriptPath =
    "Windows file names may not contain `\"` or end with `\\`";
inline constexpr std::string_view kNulInWinApiString = "strings passed to WinAPI cannot contain NULs";

// A check that refuses to start a program, with its fixed message.
struct Refusal {
  FailureKind kind;
  std::string_view message;
};

// Whether the path names a .bat or .cmd file, in any letter case, also
// with the trailing dots and spaces that Windows drops from file names.
bool is_command_script(std::string_view path);

// The checks a command script must pass: its path, then its arguments.
std::optional<Refusal> check_command_script(std::string_view script,
                                            const std::vector<std::string>& arguments);

// The command line that runs `script` through `cmd_exe` (a full path) so
// that cmd.exe sees every argument as one quoted word with no variable,
// operator or redirection in it, and a program that the script starts
// with %* splits the arguments back unchanged. `script` and `arguments`
// must have passed `check_command_script`.
std::string script_command_line(std::string_view cmd_exe, std::string_view script,
                                const std::vector<std::string>& arguments);

// --- Program search -------------------------------------------------------

// Whether a program name has a directory part: a separator or a drive.
bool has_directory_part(std::string_view name);

// The files to try, in order, for a bare program name: for each absolute
// directory of `path_list` (';'-separated, entries optionally quoted), the
// name itself when its extension is one of `extensions`, then the name
// with each extension appended. Empty and relative entries, which would
// mean the current directory, are skipped, and so are entries that are
// not valid UTF-8. `extensions` comes from `search_extensions`.
std::vector<std::string> search_candidates(std::string_view name, std::string_view path_list,
                                           const std::vector<std::string>& extensions);

// The extensions of a PATHEXT value (default when absent or empty) that a
// process can be started from, in their order: .com, .exe, .bat, .cmd.
std::vector<std::string> search_extensions(const std::optional<std::string>& pathext);

// --- Console ----------------------------------------------------------------

// UTF-8 bytes to UTF-16 for a console, written in pieces: a sequence cut
// off at the end of one piece is held back and finished by the next.
class ConsoleEncoder {
 public:
  std::u16string feed(std::string_view bytes);

 private:
  std::string pending_;
};

inline constexpr char16_t kEndOfInputCharacter = 0x1A;  // Ctrl+Z

// What one console read gives, converted to UTF-8.
struct ConsoleInput {
  enum class Status { Text, End, Failed };
  Status status;
  std::string text;  // Status::Text; may be empty while a pair is split
};

// Turns console reads into UTF-8. A read that holds nothing but Ctrl+Z
// ends the input; a Ctrl+Z that ends a read after text is dropped. A high
// surrogate at the end of a read waits for its partner in the next one;
// an unpaired surrogate fails the input.
class ConsoleDecoder {
 public:
  ConsoleInput take(std::u16string_view units);

 private:
  char16_t pending_high_ = 0;
};

}  // namespace vorpel::windows
