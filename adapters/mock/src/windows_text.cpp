// The Windows platform layer's pure text rules (see windows_text.h).
#include "windows_text.h"

#include "utf8.h"

namespace vorpel::windows {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

constexpr bool is_high_surrogate(char32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
constexpr bool is_low_surrogate(char32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// What becomes of a surrogate without a partner. Reject is the one mode in which convert_utf16 can
// return nothing, and the lossy and marking wrappers depend on that when they dereference its
// result unchecked.
enum class Unpaired { Reject, Replace, Keep };

std::optional<std::string> convert_utf16(std::u16string_view units, Unpaired unpaired) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char32_t u = units[i];
    // The bounds test must come before the look at the next unit. A high surrogate followed by
    // anything but a low one is unpaired by itself; the unit after it is then judged afresh on the
    // next pass.
    const bool paired = is_high_surrogate(u) && i + 1 < units.size() && is_low_surrogate(units[i + 1]);
    if (paired) {
      const char32_t low = units[++i];
      // Each half carries ten bits above the 0x10000 offset: D83D DE00 gives 0x10000 + (0x3D <<
      // 10) + 0x200 = 0x1F600.
      utf8::append(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
    } else if (is_high_surrogate(u) || is_low_surrogate(u)) {
      if (unpaired == Unpaired::Reject) return std::nullopt;
      utf8::append(out, unpaired == Unpaired::Replace ? kReplacement : u);
    } else {
      utf8::append(out, u);
    }
  }
  return out;
}

void append_utf16(std::u16string& out, char32_t value) {
  if (value < 0x10000) {
    out.push_back(static_cast<char16_t>(value));
    return;
  }
  // The value must be at most 0x10FFFF, so that 20 bits remain to share between the halves.
  // 0x1F600 becomes 0xF600, whose upper bits 0x3D give D83D and whose lower bits 0x200 give DE00.
  value -= 0x10000;
  out.push_back(static_cast<char16_t>(0xD800 + (value >> 10)));
  out.push_back(static_cast<char16_t>(0xDC00 + (value & 0x3FF)));
}

// The length of the sequence a UTF-8 lead byte starts; 0 for other bytes.
std::size_t sequence_length(unsigned char lead) {
  // C0, C1 and F5 to FF start no well-formed sequence. They yield 0, as ASCII and continuation
  // bytes do, which keeps ConsoleEncoder::feed from holding them back.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

constexpr bool is_blank(char16_t c) { return c == u' ' || c == u'\t'; }

// The program name: quotes toggle and are dropped, backslashes are plain.
std::u16string split_program_name(std::u16string_view line, std::size_t& i) {
  // On return `i` stands on the blank that ended the name, or at the end of the line. A quote that
  // is never closed makes the rest of the line part of the name.
  std::u16string name;
  bool quoted = false;
  for (; i < line.size(); ++i) {
    const char16_t c = line[i];
    if (c == u'"') {
      quoted = !quoted;
    } else if (!quoted && is_blank(c)) {
      break;
    } else {
      name.push_back(c);
    }
  }
  return name;
}

std::u16string split_argument(std::u16string_view line, std::size_t& i) {
  // The caller has skipped the blanks, so `i` starts on a character that this loop consumes; that
  // guarantees split_command_line moves forward. The result may be empty, as for a bare "".
  std::u16string argument;
  bool quoted = false;
  while (i < line.size()) {
    const char16_t c = line[i];
    if (c == u'\\') {
      std::size_t run = 0;
      while (i < line.size() && line[i] == u'\\') ++run, ++i;
      const bool before_quote = i < line.size() && line[i] == u'"';
      // Backslashes are special only in front of a quote: three and a quote give one backslash and
      // a literal quote, while the two in a\\b both stay.
      argument.append(before_quote ? run / 2 : run, u'\\');
      // After an even run the quote is left in place, so the next pass treats it as an opening or
      // closing one.
      if (before_quote && run % 2 == 1) {
        argument.push_back(u'"');
        ++i;
      }
    } else if (c == u'"') {
      // Both quotes are consumed and the stretch stays quoted, so "a""b" reads as a"b. An opening
      // quote cannot match here, because `quoted` is still false.
      if (quoted && i + 1 < line.size() && line[i + 1] == u'"') {
        argument.push_back(u'"');
        i += 2;
      } else {
        quoted = !quoted;
        ++i;
      }
    } else if (!quoted && is_blank(c)) {
      break;
    } else {
      argument.push_back(c);
      ++i;
    }
  }
  return argument;
}

// Appends `argument` for the C runtime's splitter: as it is when nothing in
// it needs quoting, else in quotes with the backslashes before a quote (an
// inner one or the closing one) doubled and inner quotes escaped.
void append_c_argument(std::string& line, std::string_view argument) {
  // An empty argument has to take the quoted path, or it would vanish between the spaces. A
  // backslash alone needs no quoting, since a word written as it is has a space or the end of the
  // line after it.
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    line.append(argument);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The run of backslashes is already in the line, so adding its length again doubles it, and
      // the one extra escapes the quote: \" becomes \\\" and reads back as one backslash and a
      // quote.
      if (c == '"') line.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    line.push_back(c);
  }
  line.append(backslashes, '\\');
  line.push_back('"');
}

// A list of what is allowed, not of what is special: a byte that is not listed, non-ASCII ones
// included, makes append_script_word quote the whole word.
bool is_script_safe(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-_.:/\\+@#~").find(c) != std::string_view::npos;
}

// cmd.exe expands %name% even inside quotes. "%cd:~,%" is an empty
// substring of a variable that is always set, so putting it after each
// '%' leaves the '%' itself and keeps any name from forming.
constexpr std::string_view kPercentBreak = "%cd:~,%";

// Appends one word of a script's command line. Anything but plain
// characters is quoted, which makes cmd.exe's operators, separators and
// escapes literal; an inner quote is doubled, so that cmd.exe's own quote
// state stays in step, and a C program still reads it as one quote.
void append_script_word(std::string& line, std::string_view word) {
  // An empty word counts as not plain, so it is written as "" and keeps its place among the
  // arguments.
  bool plain = !word.empty();
  for (const char c : word) plain = plain && is_script_safe(c);
  if (plain) {
    line.append(word);
    return;
  }
  line.push_back('"');
  std::size_t backslashes = 0;
  for (const char c : word) {
    if (c == '\\') {
      ++backslashes;
      line.push_back(c);
      continue;
    }
    if (c == '"') {
      // Doubling the run keeps its backslashes from escaping the quotes that follow. The word a\"b
      // becomes "a\\""b", which split_argument reads as one backslash, then "" as one quote.
      line.append(backslashes, '\\');
      line.append("\"\"");
    } else if (c == '%') {
      // The word %PATH% becomes %%cd:~,%PATH%%cd:~,% inside its quotes.
      line.push_back(c);
      line.append(kPercentBreak);
    } else {
      line.push_back(c);
    }
    backslashes = 0;
  }
  line.append(backslashes, '\\');
  line.push_back('"');
}

// ASCII only and independent of the locale, which is enough for extensions and drive letters;
// other bytes compare exactly.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
  // The size test comes first because the subtraction would wrap for a text shorter than the
  // suffix.
  return text.size() >= suffix.size() && equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

// The entries are views into `list`, whose text must outlive them. Empty entries are kept, so a;;b
// gives three and an empty list gives one empty entry; callers filter them.
std::vector<std::string_view> split_list(std::string_view list) {
  std::vector<std::string_view> entries;
  for (;;) {
    const std::size_t semicolon = list.find(';');
    entries.push_back(list.substr(0, semicolon));
    if (semicolon == std::string_view::npos) return entries;
    list.remove_prefix(semicolon + 1);
  }
}

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// "C:\dir" or "\\server\share": a directory that does not depend on the
// current directory or the current drive.
bool is_fully_qualified(std::string_view path) {
  // The separator after the colon is required: C:dir depends on the current directory of drive C,
  // and \dir on the current drive.
  const bool drive = path.size() >= 3 && ((ascii_lower(path[0]) >= 'a' && ascii_lower(path[0]) <= 'z')) &&
                     path[1] == ':' && is_separator(path[2]);
  const bool unc = path.size() >= 2 && is_separator(path[0]) && is_separator(path[1]);
  return drive || unc;
}

// The result includes the dot, to match the form of the PATHEXT entries: a.tar.gz gives .gz. A
// name without a dot has no extension, which differs from the lone dot that a name ending in one
// gives.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  return name.substr(dot);
}

constexpr std::string_view kStartableExtensions[] = {".com", ".exe", ".bat", ".cmd"};
constexpr std::string_view kDefaultPathext = ".COM;.EXE;.BAT;.CMD";

bool is_startable_extension(std::string_view extension) {
  for (const std::string_view startable : kStartableExtensions) {
    if (equal_ignoring_case(extension, startable)) return true;
  }
  return false;
}

}  // namespace

std::optional<std::string> to_utf8(std::u16string_view units) { return convert_utf16(units, Unpaired::Reject); }

// The dereference holds because Replace never takes the path that returns nothing; the same goes
// for Keep below.
std::string to_utf8_lossy(std::u16string_view units) { return *convert_utf16(units, Unpaired::Replace); }

std::string to_utf8_marking_unpaired(std::u16string_view units) { return *convert_utf16(units, Unpaired::Keep); }

std::u16string to_utf16(std::string_view utf8) {
  std::u16string out;
  // Enough for any input: a sequence of up to three bytes gives one unit, and one of four bytes
  // gives two.
  out.reserve(utf8.size());
  while (!utf8.empty()) {
    const utf8::Decoded d = utf8::decode(utf8);
    append_utf16(out, d.valid ? d.value : kReplacement);
    // The loop needs `d.length` to be at least 1 for non-empty input, for invalid bytes as well,
    // or it would not end.
    utf8.remove_prefix(d.length);
  }
  return out;
}

std::vector<std::u16string> split_command_line(std::u16string_view line) {
  std::vector<std::u16string> elements;
  std::size_t i = 0;
  // The name is added even when it is empty, so the result has an element 0 for an empty line too.
  // Both splitters move the same index on.
  elements.push_back(split_program_name(line, i));
  for (;;) {
    while (i < line.size() && is_blank(line[i])) ++i;
    // Tested after the blanks are skipped, so that trailing blanks do not add an empty argument.
    if (i == line.size()) return elements;
    elements.push_back(split_argument(line, i));
  }
}

std::string build_command_line(std::string_view program, const std::vector<std::string>& arguments) {
  std::string line = "\"";
  // The program is copied without escapes because split_program_name takes backslashes literally,
  // even one just before the closing quote. Arguments follow other rules and go through
  // append_c_argument.
  line.append(program).append("\"");
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    append_c_argument(line, argument);
  }
  return line;
}

bool is_command_script(std::string_view path) {
  while (!path.empty() && (path.back() == '.' || path.back() == ' ')) path.remove_suffix(1);
  return ends_with_ignoring_case(path, ".bat") || ends_with_ignoring_case(path, ".cmd");
}

std::optional<Refusal> check_command_script(std::string_view script,
                                            const std::vector<std::string>& arguments) {
  // script_command_line puts the path between quotes without escaping either character: a quote
  // would end the path early, and a final backslash would stand right before the closing quote.
  if (script.find('"') != std::string_view::npos || (!script.empty() && script.back() == '\\')) {
    return Refusal{FailureKind::InvalidInput, kBadScriptPath};
  }
  for (const std::string& argument : arguments) {
    // append_script_word has no escape for line breaks and would copy them into the command line
    // as they are, so they are refused beforehand.
    if (argument.find_first_of("\r\n") != std::string::npos) {
      return Refusal{FailureKind::InvalidInput, kBatchArgumentsInvalid};
    }
  }
  return std::nullopt;
}

std::string script_command_line(std::string_view cmd_exe, std::string_view script,
                                const std::vector<std::string>& arguments) {
  // With /c, cmd.exe drops the first and the last quote of the rest of the
  // line and runs what lies between; /d skips AutoRun commands, /e:ON keeps
  // the substring expansion above working, /v:OFF leaves '!' alone.
  std::string line = "\"";
  // The second of the two quotes at the end opens the script path; the first pairs with the quote
  // added last. For the script C:\a b.bat and the argument y z, the part after /c is ""C:\a b.bat"
  // "y z"", and "C:\a b.bat" "y z" is left to run.
  line.append(cmd_exe).append("\" /e:ON /v:OFF /d /c \"\"");
  for (const char c : script) {
    line.push_back(c);
    if (c == '%') line.append(kPercentBreak);
  }
  line.push_back('"');
  for (const std::string& argument : arguments) {
    line.push_back(' ');
    append_script_word(line, argument);
  }
  line.push_back('"');
  return line;
}

// The colon counts as well, so C:tool is not taken for a bare name.
bool has_directory_part(std::string_view name) { return name.find_first_of("\\/:") != std::string_view::npos; }

std::vector<std::string> search_candidates(std::string_view name, std::string_view path_list,
                                           const std::vector<std::string>& extensions) {
  const std::optional<std::string_view> own_extension = extension_of(name);
  bool try_as_is = false;
  for (const std::string& extension : extensions) {
    // With .exe among the extensions, tool.exe is tried as it is and then as tool.exe.exe, while
    // tool.txt is tried only with an extension appended.
    try_as_is = try_as_is || (own_extension && equal_ignoring_case(*own_extension, extension));
  }
  std::vector<std::string> candidates;
  for (const std::string_view entry : split_list(path_list)) {
    std::string directory;
    for (const char c : entry) {
      if (c != '"') directory.push_back(c);  // quotes only group; no file name holds one
    }
    // Judged after the quotes are gone, since a quoted entry would not begin with its drive
    // letter. Passing also means the directory is not empty, which the call to back() below needs.
    if (!is_fully_qualified(directory) || !utf8::is_valid(directory)) continue;
    if (!is_separator(directory.back())) directory.push_back('\\');
    directory.append(name);
    if (try_as_is) candidates.push_back(directory);
    for (const std::string& extension : extensions) candidates.push_back(directory + extension);
  }
  return candidates;
}

std::vector<std::string> search_extensions(const std::optional<std::string>& pathext) {
  std::vector<std::string> extensions;
  if (pathext) {
    for (const std::string_view entry : split_list(*pathext)) {
      if (!is_startable_extension(entry)) continue;
      bool seen = false;
      // Duplicates are found in any letter case and the first spelling stays: .exe;.JS;.EXE gives
      // just .exe.
      for (const std::string& kept : extensions) seen = seen || equal_ignoring_case(kept, entry);
      if (!seen) extensions.emplace_back(entry);
    }
  }
  // Reached also when PATHEXT is set but lists nothing startable, such as .JS;.VBS, so the result
  // is never empty.
  if (extensions.empty()) {
    for (const std::string_view entry : split_list(kDefaultPathext)) extensions.emplace_back(entry);
  }
  return extensions;
}

std::u16string ConsoleEncoder::feed(std::string_view bytes) {
  // The held bytes go in front of the new ones. A moved-from string has no specified content,
  // hence the clear; `joined` must stay alive and unchanged while `rest` views it.
  std::string joined = std::move(pending_);
  pending_.clear();
  joined.append(bytes);
  std::string_view rest = joined;
  std::u16string out;
  out.reserve(rest.size());
  while (!rest.empty()) {
    const utf8::Decoded d = utf8::decode(rest);
    // Held back only if the invalid bytes reach the end and their lead byte promises more. E2 82
    // at the end has 2 of 3 bytes and waits; if AC comes next, the three decode as U+20AC. A stray
    // 80 has length 0 here and is replaced at once.
    const bool cut_off = !d.valid && d.length == rest.size() &&
                         sequence_length(static_cast<unsigned char>(rest.front())) > d.length;
    if (cut_off) {
      pending_.assign(rest);
      break;
    }
    append_utf16(out, d.valid ? d.value : kReplacement);
    rest.remove_prefix(d.length);
  }
  return out;
}

ConsoleInput ConsoleDecoder::take(std::u16string_view units) {
  const bool ends_with_ctrl_z = !units.empty() && units.back() == kEndOfInputCharacter;
  if (ends_with_ctrl_z) units.remove_suffix(1);
  std::u16string joined;
  // The waiting half goes in front of the new units and is cleared at once, so it is used only
  // once.
  if (pending_high_ != 0) joined.push_back(pending_high_);
  pending_high_ = 0;
  joined.append(units);
  if (units.empty()) {
    // Nothing but Ctrl+Z, or a read that brought nothing: the end, unless
    // half a pair is still waiting.
    return {joined.empty() ? ConsoleInput::Status::End : ConsoleInput::Status::Failed, {}};
  }
  // D83D at the end of one read waits, and DE00 at the start of the next completes U+1F600. Before
  // a Ctrl+Z the half is not held, so the strict conversion below fails it.
  if (!ends_with_ctrl_z && is_high_surrogate(joined.back())) {
    pending_high_ = joined.back();
    joined.pop_back();
  }
  std::optional<std::string> text = to_utf8(joined);
  if (!text) return {ConsoleInput::Status::Failed, {}};
  return {ConsoleInput::Status::Text, std::move(*text)};
}

}  // namespace vorpel::windows
