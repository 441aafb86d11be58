// The Windows platform layer's pure text rules: command-line splitting and
// quoting, command scripts, the program search, UTF-16 conversions and the
// console's stream forms. They run on every platform.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "windows_text.h"

namespace vorpel::windows {
namespace {

using Units = std::vector<std::u16string>;
using List = std::vector<std::string>;

// Expected values in these tests pass through to_utf16 as well, so a fault there could hide in a
// comparison. The Utf16 tests below therefore check that conversion against literal units.
std::u16string u16(std::string_view utf8) { return to_utf16(utf8); }

Units u16_all(const List& texts) {
  Units out;
  for (const std::string& text : texts) out.push_back(u16(text));
  return out;
}

// The first element follows its own rule: quotes only toggle, and a backslash never escapes one.
// In later elements a run of backslashes matters only before a quote: each two give one, and an
// odd one left over makes the quote literal. So a\\"b c" gives a\b c with the quote opening, while
// a\\\"b gives a\"b.
TEST(SplitCommandLine, FollowsTheCRuntimeRules) {
  struct Case {
    const char* line;
    List elements;
  };
  // Even an empty line yields one element, an empty program name. Blanks at the end add no
  // element, but a pair of quotes standing alone adds an empty one.
  const Case cases[] = {
      {"", {""}},
      {"prog", {"prog"}},
      {"prog a b", {"prog", "a", "b"}},
      {"prog  \t a\t\tb  ", {"prog", "a", "b"}},
      {"prog \"a b\" c", {"prog", "a b", "c"}},
      {"prog \"\"", {"prog", ""}},
      {"prog \"\" \"\"", {"prog", "", ""}},
      {"prog a\"b c\"d", {"prog", "ab cd"}},
      {"prog \"a\"\"b\"", {"prog", "a\"b"}},           // "" inside quotes: one quote
      {"prog \"a\"\"\"b\"", {"prog", "a\"b"}},         // quoting stays open after ""
      {"prog a\"\"b", {"prog", "ab"}},                  // outside quotes: open and close
      {"prog a\\b", {"prog", "a\\b"}},                  // backslashes alone are literal
      {"prog a\\\\b", {"prog", "a\\\\b"}},
      {"prog a\\\"b", {"prog", "a\"b"}},                // odd run before a quote
      {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},        // even run before a quote
      {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},
      {"prog \"a\\\\\"", {"prog", "a\\"}},
      {"prog \"unterminated arg", {"prog", "unterminated arg"}},
      {"prog a\nb", {"prog", "a\nb"}},                  // only space and tab separate
      {"\"C:\\Program Files\\x.exe\" a", {"C:\\Program Files\\x.exe", "a"}},
      {"C:\\dir\\x.exe\\\"a b\" c", {"C:\\dir\\x.exe\\a b", "c"}},  // name: no backslash rules
      {"\"a\"b c", {"ab", "c"}},
      {" a", {"", "a"}},                                // a leading blank ends the name
      {"prog \xc3\xa9 \xf0\x9f\x98\x80", {"prog", "\xc3\xa9", "\xf0\x9f\x98\x80"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(split_command_line(u16(c.line)), u16_all(c.elements));
  }
}

TEST(BuildCommandLine, QuotesOnlyWhatNeedsIt) {
  // The program is quoted even without a blank in it, while plain arguments stay bare.
  EXPECT_EQ(build_command_line("orvel", {"api", "bind"}), "\"orvel\" api bind");
  EXPECT_EQ(build_command_line("C:\\a b\\orvel.exe", {"", "a b", "q\"", "t\\"}),
            "\"C:\\a b\\orvel.exe\" \"\" \"a b\" \"q\\\"\" t\\");
  EXPECT_EQ(build_command_line("p", {"x y\\"}), "\"p\" \"x y\\\\\"");
}

// Checks the two functions as inverses, so a change to the quoting of one must match the splitting
// of the other.
TEST(BuildCommandLine, EveryArgumentSplitsBackUnchanged) {
  // The risky inputs are empty arguments, blanks of each sort, quotes, and backslashes before a
  // quote or at the end. Percent signs and shell operators have no meaning to the splitter and
  // must come through as they are.
  const List cases[] = {
      {},
      {""},
      {"", "", ""},
      {"a b", "c\td", "e\nf", "g\vh"},
      {"\"", "\"\"", "a\"b", "\"a b\""},
      {"\\", "\\\\", "a\\", "a b\\", "a b\\\\", "\\\"", "\\\\\"", "a\\\\\"b c"},
      {"--set-session-id", "s\"1 2\\", "id with spaces"},
      {"\xc3\xa9t\xc3\xa9", "\xe6\x97\xa5 \xf0\x9f\x98\x80"},
      {"%PATH%", "&|<>^()!", "'single'"},
  };
  for (const List& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // The program path comes first because the splitter reads the first element by the
    // program-name rule, not by the argument rules.
    List expected{"C:\\Program Files\\orvel.exe"};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    EXPECT_EQ(split_command_line(u16(build_command_line(expected[0], arguments))), u16_all(expected));
  }
}

TEST(CommandScripts, AreTheirExtensionInAnyCaseWithTrailingDotsAndSpaces) {
  struct Case {
    const char* path;
    bool script;
  };
  // Windows drops dots and spaces at the end of a file name, so "orvel.bat." would still open the
  // script and must count as one. Only the last extension decides: orvel.bat.exe is not a script.
  const Case cases[] = {
      {"C:\\x\\orvel.bat", true},   {"C:\\x\\orvel.cmd", true},  {"orvel.BAT", true},
      {"orvel.CmD", true},          {"orvel.bat.", true},        {"orvel.cmd . .", true},
      {"orvel.bat  ", true},        {"orvel.exe", false},        {"orvel.bat.exe", false},
      {"orvel.batx", false},        {"orvelbat", false},         {"orvel.ba", false},
      {"", false},                  {".bat", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(is_command_script(c.path), c.script);
  }
}

TEST(CommandScripts, PathThenArgumentChecks) {
  struct Case {
    const char* label;
    std::string script;
    List arguments;
    // Empty means that the script and its arguments are accepted.
    std::optional<std::string_view> refusal;
  };
  // Percent signs and & are accepted here because script_command_line can quote them. Line breaks
  // are refused wherever they stand in an argument. When path and argument are both bad, the
  // path's message wins.
  const Case cases[] = {
      {"plain", "C:\\x\\o.bat", {"a b", "%x%", "&"}, std::nullopt},
      {"quote in the path", "C:\\x\"\\o.bat", {}, kBadScriptPath},
      {"path ends with a backslash", "C:\\x\\", {}, kBadScriptPath},
      {"line feed", "C:\\x\\o.bat", {"ok", "a\nb"}, kBatchArgumentsInvalid},
      {"carriage return", "C:\\x\\o.bat", {"a\r"}, kBatchArgumentsInvalid},
      {"the path is checked first", "C:\\x\"\\o.bat", {"a\n"}, kBadScriptPath},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::optional<Refusal> refusal = check_command_script(c.script, c.arguments);
    // This must be an ASSERT: it leaves the test on a mismatch, before *c.refusal below could read
    // an empty optional.
    ASSERT_EQ(refusal.has_value(), c.refusal.has_value());
    if (refusal) {
      EXPECT_EQ(refusal->kind, FailureKind::InvalidInput);
      EXPECT_EQ(refusal->message, *c.refusal);
    }
  }
}

constexpr std::string_view kCmd = "C:\\Windows\\System32\\cmd.exe";

TEST(ScriptCommandLine, RunsTheScriptThroughCmdWithQuotedWords) {
  // The whole command after /c gets a further pair of quotes, which cmd.exe strips again. The
  // three quotes at the end are thus the empty argument's two and the outer closing one.
  EXPECT_EQ(script_command_line(kCmd, "C:\\x\\orvel.cmd", {"api", "a b", ""}),
            "\"C:\\Windows\\System32\\cmd.exe\" /e:ON /v:OFF /d /c "
            "\"\"C:\\x\\orvel.cmd\" api \"a b\" \"\"\"");
  // A quote inside an argument is doubled here, not escaped with a backslash, because cmd.exe does
  // not know the backslash form and would lose count of open quotes. A percent sign gets %cd:~,%
  // after it, which expands to nothing and keeps the sign from starting a variable name. That
  // substring form needs the command extensions, hence /e:ON.
  EXPECT_EQ(script_command_line(kCmd, "C:\\x\\o.bat", {"a\"b", "100%", "x\\"}),
            "\"C:\\Windows\\System32\\cmd.exe\" /e:ON /v:OFF /d /c "
            "\"\"C:\\x\\o.bat\" \"a\"\"b\" \"100%%cd:~,%\" x\\\"");
}

// What cmd.exe runs: the text after /c without its first and last quote.
std::string inner_command(const std::string& line) {
  // The 4 skips the slash, the c, the space and the outer opening quote, so start is the first
  // character inside that quote.
  const std::size_t start = line.find("/c \"") + 4;
  return line.substr(start, line.rfind('"') - start);
}

// cmd.exe's view: characters that it acts on outside quotes.
bool has_cmd_operator_outside_quotes(std::string_view inner) {
  bool quoted = false;
  for (const char c : inner) {
    // Each quote toggles the state, whatever stands before it, as a backslash means nothing to
    // cmd.exe. A doubled quote toggles twice and leaves the state as it was.
    if (c == '"') quoted = !quoted;
    // A percent sign is also expanded inside quotes, so this check alone does not cover it; the
    // test below looks at each one separately.
    if (!quoted && std::string_view("&|<>^()%!,;=").find(c) != std::string_view::npos) return true;
  }
  return quoted;  // an open quote at the end would swallow what follows
}

// What %cd:~,% leaves after cmd.exe's expansion: nothing.
std::string after_percent_expansion(std::string text) {
  // The marker is 7 characters long. In 100%%cd:~,% the match starts at the second percent sign,
  // so erasing it leaves 100%.
  for (std::size_t at; (at = text.find("%cd:~,%")) != std::string::npos;) text.erase(at, 7);
  return text;
}

TEST(ScriptCommandLine, NoArgumentCanInjectACommandAndAllArriveUnchanged) {
  // The cases try to close the quotes early, alone or across two arguments, to expand variables,
  // and to use operators and cmd.exe's extra separators such as the comma and the semicolon.
  const List cases[] = {
      {"& calc.exe"},
      {"\"& calc.exe"},
      {"\"", "& calc.exe"},
      {"a\"b\" & echo pwned & \"c"},
      {"%PATH%", "%%", "%"},
      {"^", "(x)", "<in", ">out", "a|b", "!x!"},
      {"a,b", "a;b", "a=b", "a b", "\tx", ""},
      {"\\", "a\\", "a\\\"b", "\\\\\"&calc\\\\"},
      {"\xc3\xa9", "plain-text_1.2:/\\+@#~"},
  };
  const std::string script = "C:\\x y\\orvel.cmd";
  for (const List& arguments : cases) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const std::string inner = inner_command(script_command_line(kCmd, script, arguments));
    EXPECT_FALSE(has_cmd_operator_outside_quotes(inner)) << inner;
    // Each literal percent sign must be followed at once by the 7-character marker. Stepping on by
    // 8 passes both, so the marker's own percent signs are not taken for literal ones.
    for (std::size_t at = inner.find('%'); at != std::string::npos; at = inner.find('%', at + 8)) {
      EXPECT_EQ(inner.compare(at + 1, 7, "%cd:~,%"), 0) << inner;
    }
    List expected{script};
    expected.insert(expected.end(), arguments.begin(), arguments.end());
    // Expansion is undone first, since cmd.exe does it before the arguments are split. The doubled
    // quotes then read as one quote under the splitter's rules.
    EXPECT_EQ(split_command_line(u16(after_percent_expansion(inner))), u16_all(expected));
  }
}

TEST(ScriptCommandLine, APercentInTheScriptPathIsKeptToo) {
  const std::string inner = inner_command(script_command_line(kCmd, "C:\\100%\\o.bat", {}));
  EXPECT_EQ(inner, "\"C:\\100%%cd:~,%\\o.bat\"");
}

TEST(ProgramSearch, DirectoryPartsAreSeparatorsAndDrives) {
  EXPECT_FALSE(has_directory_part("orvel"));
  EXPECT_FALSE(has_directory_part("orvel.exe"));
  EXPECT_TRUE(has_directory_part("bin\\orvel"));
  EXPECT_TRUE(has_directory_part("bin/orvel"));
  // A drive without a separator still names a place, the current directory of that drive, so it
  // counts as a directory part.
  EXPECT_TRUE(has_directory_part("C:orvel"));
}

TEST(ProgramSearch, ExtensionsAreTheStartableOnesOfPathext) {
  const List defaults{".COM", ".EXE", ".BAT", ".CMD"};
  EXPECT_EQ(search_extensions(std::nullopt), defaults);
  EXPECT_EQ(search_extensions(""), defaults);
  // A list without one startable extension falls back to the defaults, just like an unset or empty
  // one.
  EXPECT_EQ(search_extensions(".JS;.VBS"), defaults);
  // Order and letter case are kept as given. Duplicates are found without regard to case, so .exe
  // is dropped after .EXE, and the empty entry is skipped.
  EXPECT_EQ(search_extensions(".cmd;.js;.EXE;.exe;;.bat"), (List{".cmd", ".EXE", ".bat"}));
}

TEST(ProgramSearch, CandidatesComeFromAbsoluteEntriesOnly) {
  struct Case {
    const char* label;
    const char* name;
    const char* path;
    List candidates;
  };
  const List extensions{".EXE", ".CMD"};
  const Case cases[] = {
      {"in order", "orvel", "C:\\a;D:\\b\\", {"C:\\a\\orvel.EXE", "C:\\a\\orvel.CMD", "D:\\b\\orvel.EXE", "D:\\b\\orvel.CMD"}},
      {"never the current directory", "orvel", ";.;bin;\\rooted;C:relative;C:", {}},
      {"quoted entries", "orvel", "\"C:\\Program Files\\o\"", {"C:\\Program Files\\o\\orvel.EXE", "C:\\Program Files\\o\\orvel.CMD"}},
      {"forward slashes and shares", "o", "C:/x;\\\\srv\\share", {"C:/x\\o.EXE", "C:/x\\o.CMD", "\\\\srv\\share\\o.EXE", "\\\\srv\\share\\o.CMD"}},
      {"own startable extension first", "orvel.cmd", "C:\\a", {"C:\\a\\orvel.cmd", "C:\\a\\orvel.cmd.EXE", "C:\\a\\orvel.cmd.CMD"}},
      {"other extension not tried alone", "orvel.v2", "C:\\a", {"C:\\a\\orvel.v2.EXE", "C:\\a\\orvel.v2.CMD"}},
      {"entries that are not text", "o", "C:\\\xed\xa0\x80;C:\\b", {"C:\\b\\o.EXE", "C:\\b\\o.CMD"}},
      {"empty path", "o", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(search_candidates(c.name, c.path, extensions), c.candidates);
  }
}

// The pairs at the edges of the planes beyond the first, both ways and in
// each conversion; the units just outside the surrogates, around a pair,
// stay single characters.
TEST(Utf16, SurrogatePairsAtTheirEdgesConvertBothWays) {
  struct Pair {
    const char* label;
    std::u16string units;
    std::string utf8;
  };
  // A pair stands for 0x10000 plus the high unit's low ten bits times 0x400 plus the low unit's
  // low ten bits. For DBFF DC00 that is 0x10000 + 0x3FF * 0x400 + 0 = 0x10FC00.
  const Pair pairs[] = {
      {"D800 DC00: U+10000", {char16_t(0xD800), char16_t(0xDC00)}, "\xf0\x90\x80\x80"},
      {"DBFF DFFF: U+10FFFF", {char16_t(0xDBFF), char16_t(0xDFFF)}, "\xf4\x8f\xbf\xbf"},
      {"D800 DFFF: U+103FF", {char16_t(0xD800), char16_t(0xDFFF)}, "\xf0\x90\x8f\xbf"},
      {"DBFF DC00: U+10FC00", {char16_t(0xDBFF), char16_t(0xDC00)}, "\xf4\x8f\xb0\x80"},
      {"between FFFF and E000", {char16_t(0xFFFF), char16_t(0xD800), char16_t(0xDC00), char16_t(0xE000)},
       "\xef\xbf\xbf\xf0\x90\x80\x80\xee\x80\x80"},
  };
  for (const Pair& c : pairs) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(to_utf8(c.units), c.utf8);
    EXPECT_EQ(to_utf8_lossy(c.units), c.utf8);
    EXPECT_EQ(to_utf8_marking_unpaired(c.units), c.utf8);
    EXPECT_EQ(to_utf16(c.utf8), c.units);
  }
}

TEST(Utf16, ConversionsAndTheirTreatmentOfUnpairedSurrogates) {
  const std::u16string valid = u"a\u00e9\u65e5\U0001F600";
  EXPECT_EQ(to_utf8(valid), "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80");
  EXPECT_EQ(to_utf16("a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80"), valid);
  struct Case {
    const char* label;
    std::u16string units;
    std::string lossy;
    std::string marked;
  };
  // In the last case only D800 is unpaired: D83D must still join DE00 to form U+1F600, so a failed
  // high unit may not consume the unit after it. The marked form writes a lone surrogate as three
  // bytes, ED A0 80 for D800.
  const Case cases[] = {
      {"lone high", {u'a', char16_t(0xD800)}, "a\xef\xbf\xbd", "a\xed\xa0\x80"},
      {"lone low", {char16_t(0xDC00), u'b'}, "\xef\xbf\xbd" "b", "\xed\xb0\x80" "b"},
      {"reversed pair", {char16_t(0xDC00), char16_t(0xD800)}, "\xef\xbf\xbd\xef\xbf\xbd", "\xed\xb0\x80\xed\xa0\x80"},
      {"high before high", {char16_t(0xD800), char16_t(0xD83D), char16_t(0xDE00)}, "\xef\xbf\xbd\xf0\x9f\x98\x80",
       "\xed\xa0\x80\xf0\x9f\x98\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The strict conversion gives no partial text: one unpaired unit empties the whole result.
    EXPECT_EQ(to_utf8(c.units), std::nullopt);
    EXPECT_EQ(to_utf8_lossy(c.units), c.lossy);
    EXPECT_EQ(to_utf8_marking_unpaired(c.units), c.marked);
  }
  // The cut-off sequence E2 82 becomes one replacement character, not one per byte. The literal is
  // split before b because b is a hex digit and would otherwise join the \xff escape.
  EXPECT_EQ(to_utf16("a\xff" "b\xe2\x82"), (std::u16string{u'a', 0xFFFD, u'b', 0xFFFD}));
}

TEST(ConsoleEncoder, FinishesSequencesCutBetweenWrites) {
  const std::string text = "a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80z";
  const std::u16string expected = to_utf16(text);
  // Both ends are included, so an empty write before or after the text is covered too.
  for (std::size_t cut = 0; cut <= text.size(); ++cut) {
    SCOPED_TRACE(cut);
    // A new encoder for each cut keeps bytes held from one round out of the next.
    ConsoleEncoder encoder;
    std::u16string out = encoder.feed(text.substr(0, cut));
    out += encoder.feed(text.substr(cut));
    EXPECT_EQ(out, expected);
  }
  ConsoleEncoder byte_by_byte;
  std::u16string out;
  for (const char c : text) out += byte_by_byte.feed(std::string(1, c));
  EXPECT_EQ(out, expected);
}

TEST(ConsoleEncoder, InvalidBytesBecomeReplacementCharacters) {
  // One encoder serves all four writes, and their order matters: the third leaves bytes behind
  // that the fourth must resolve.
  ConsoleEncoder encoder;
  EXPECT_EQ(encoder.feed("a\xff\x80"), (std::u16string{u'a', 0xFFFD, 0xFFFD}));
  // E6 asks for a continuation byte and 41 is none, so the sequence is known to be broken at once.
  // The A is kept as a character of its own.
  EXPECT_EQ(encoder.feed("\xe6\x41"), (std::u16string{0xFFFD, u'A'}));  // broken, not cut off
  // E6 97 may still become a three-byte character, so it is held and nothing is given out yet.
  EXPECT_EQ(encoder.feed("\xe6\x97"), u"");
  EXPECT_EQ(encoder.feed("x"), (std::u16string{0xFFFD, u'x'}));  // the held sequence never finished
}

TEST(ConsoleDecoder, CtrlZAndSurrogatesAcrossReads) {
  using S = ConsoleInput::Status;
  struct Read {
    std::u16string units;
    S status;
    std::string text;
  };
  struct Case {
    const char* label;
    std::vector<Read> reads;
  };
  const char16_t z = kEndOfInputCharacter;
  const char16_t high = 0xD83D, low = 0xDE00;
  // A Ctrl+Z ends the input only when it is all that was read; at the end of other text it is
  // dropped. A high surrogate at the end of a read is held for the next one, so a Text status can
  // come with empty text and does not mean the end. A held half that the next read does not
  // complete fails, even when that read is Ctrl+Z.
  const Case cases[] = {
      {"a line, then Ctrl+Z alone", {{u"hello\r\n", S::Text, "hello\r\n"}, {{z}, S::End, ""}}},
      {"Ctrl+Z after text is dropped", {{u"abc" + std::u16string{z}, S::Text, "abc"}, {{z}, S::End, ""}}},
      {"Ctrl+Z in the middle stays", {{std::u16string{u'a', z, u'b'}, S::Text, "a\x1a" "b"}}},
      {"an empty read ends", {{u"", S::End, ""}}},
      {"a pair cut between reads", {{{u'x', high}, S::Text, "x"}, {{low, u'y'}, S::Text, "\xf0\x9f\x98\x80y"}}},
      {"half a pair alone", {{{high}, S::Text, ""}, {{low}, S::Text, "\xf0\x9f\x98\x80"}}},
      {"lone low", {{{u'a', low}, S::Failed, ""}}},
      {"high not followed by low", {{{high}, S::Text, ""}, {u"b", S::Failed, ""}}},
      {"high, then the end", {{{high}, S::Text, ""}, {{z}, S::Failed, ""}}},
      {"high before a dropped Ctrl+Z", {{{u'a', high, z}, S::Failed, ""}}},
      {"non-ASCII text", {{u"\u00e9\u65e5\r\n", S::Text, "\xc3\xa9\xe6\x97\xa5\r\n"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The decoder lives for one case and is shared by its reads, since the held surrogate must
    // carry over between them but not into the next case.
    ConsoleDecoder decoder;
    for (const Read& read : c.reads) {
      const ConsoleInput input = decoder.take(read.units);
      EXPECT_EQ(input.status, read.status);
      EXPECT_EQ(input.text, read.text);
    }
  }
}

}  // namespace
}  // namespace vorpel::windows
