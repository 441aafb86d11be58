// Spot checks of the generated Unicode property tables: characters whose
// properties are easy to get wrong, the edges of several ranges, and letters
// of recent scripts that a stale table would report as unassigned.
#include "unicode_props.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <ios>
#include <sstream>
#include <string>

namespace {

using vorpel::unicode::is_grapheme_extend;
using vorpel::unicode::is_hidden_category;
using vorpel::unicode::is_white_space;

// One table row: a code point and the answer expected from each of the three predicates. Rows are
// filled by position, so the member order is the column order of the tables below. The three flags
// share one type, so swapping two of them would still compile and silently change what the rows
// check.
struct Case {
  char32_t code_point;
  bool hidden;
  bool grapheme_extend;
  bool white_space;
  // Only used in failure messages; no check depends on it.
  const char* what;
};

// Builds the label for a failing row, without zero padding: 0x0041 gives "U+41 LATIN CAPITAL
// LETTER A".
std::string describe(const Case& c) {
  std::ostringstream text;
  // The cast makes the stream print a number, which std::hex then formats; C++20 deletes the
  // char32_t inserter for narrow streams.
  text << "U+" << std::hex << std::uppercase << static_cast<std::uint32_t>(c.code_point) << " " << c.what;
  return text.str();
}

void expect_properties(const Case& c) {
  // The trace lasts until this function returns, so a failure names its own row and no other.
  // EXPECT rather than ASSERT lets all three properties be reported for one code point.
  SCOPED_TRACE(describe(c));
  EXPECT_EQ(is_hidden_category(c.code_point), c.hidden);
  EXPECT_EQ(is_grapheme_extend(c.code_point), c.grapheme_extend);
  EXPECT_EQ(is_white_space(c.code_point), c.white_space);
}

// H, G and W are all plain true. The letter only shows which column it belongs in, and the
// compiler does not notice one in the wrong place.
constexpr bool H = true;   // hidden general category
constexpr bool G = true;   // Grapheme_Extend
constexpr bool W = true;   // White_Space
constexpr bool o = false;  // property absent

// The rows show that no property stands in for another: U+200B is hidden but not white space,
// U+0301 extends but is not hidden, and U+200C is both.
TEST(UnicodeProps, CharactersWithTellingProperties) {
  const Case cases[] = {
      {0x0000, H, o, o, "NULL (Cc)"},
      {0x0009, H, o, W, "tab (Cc)"},
      {0x0020, H, o, W, "space (Zs)"},
      {0x0041, o, o, o, "LATIN CAPITAL LETTER A"},
      {0x007F, H, o, o, "DELETE (Cc)"},
      {0x0085, H, o, W, "NEXT LINE (Cc)"},
      {0x00A0, H, o, W, "NO-BREAK SPACE (Zs)"},
      {0x00AD, H, o, o, "SOFT HYPHEN (Cf)"},
      {0x0301, o, G, o, "COMBINING ACUTE ACCENT (Mn)"},
      {0x0378, H, o, o, "unassigned (Cn)"},
      {0x1680, H, o, W, "OGHAM SPACE MARK (Zs)"},
      {0x200B, H, o, o, "ZERO WIDTH SPACE (Cf, not White_Space)"},
      {0x200C, H, G, o, "ZERO WIDTH NON-JOINER (Cf and Grapheme_Extend)"},
      {0x200D, H, o, o, "ZERO WIDTH JOINER (Cf, its own grapheme break class)"},
      {0x2028, H, o, W, "LINE SEPARATOR (Zl)"},
      {0x2029, H, o, W, "PARAGRAPH SEPARATOR (Zp)"},
      {0x3000, H, o, W, "IDEOGRAPHIC SPACE (Zs)"},
      {0xD800, H, o, o, "first surrogate (Cs)"},
      {0xE000, H, o, o, "first private use (Co)"},
      {0xFEFF, H, o, o, "ZERO WIDTH NO-BREAK SPACE (Cf, not White_Space)"},
      {0xFF9E, o, G, o, "HALFWIDTH KATAKANA VOICED SOUND MARK (Lm, Other_Grapheme_Extend)"},
      {0x1F3FB, o, o, o, "EMOJI MODIFIER FITZPATRICK TYPE-1-2 (grapheme break Extend only)"},
      {0xE0020, H, G, o, "TAG SPACE (Cf and Grapheme_Extend)"},
      {0x10FFFF, H, o, o, "last code point (Cn)"},
  };
  for (const Case& c : cases) expect_properties(c);
}

// The hidden column does the work here: an unassigned code point counts as hidden, as U+0378 does
// above, so a table lacking these characters fails even on rows that expect no property.
TEST(UnicodeProps, RecentCharactersAreAssigned) {
  const Case cases[] = {
      {0x10D50, o, o, o, "GARAY CAPITAL LETTER A (Lu, 16.0)"},
      {0x11BC0, o, o, o, "SUNUWAR LETTER DEVI (Lo, 16.0)"},
      {0x20C1, o, o, o, "SAUDI RIYAL SIGN (Sc, 17.0)"},
      {0x10940, o, o, o, "SIDETIC LETTER N01 (Lo, 17.0)"},
      {0x11DB0, o, o, o, "TOLONG SIKI LETTER I (Lo, 17.0)"},
      {0x1AE0, o, G, o, "COMBINING LEFT TACK ABOVE (Mn, 17.0)"},
      {0x323B0, o, o, o, "first of CJK Extension J (Lo, 17.0)"},
  };
  for (const Case& c : cases) expect_properties(c);
}

// Neighbours on both sides of a boundary catch a bound that is off by one: U+02FF and U+0300, then
// U+036F and U+0370. A range can end for one property alone: from U+000D to U+000E white space
// stops while hidden goes on. Rows that expect an unassigned code point, such as U+1ADE, need
// another look when the tables move to a newer Unicode version.
TEST(UnicodeProps, RangeEdges) {
  const Case cases[] = {
      {0x001F, H, o, o, "last C0 control"},
      {0x0021, o, o, o, "first character after the controls and space"},
      {0x007E, o, o, o, "last character before DELETE"},
      {0x00A1, o, o, o, "first character after NO-BREAK SPACE"},
      {0x000D, H, o, W, "carriage return, last of the first White_Space range"},
      {0x000E, H, o, o, "SHIFT OUT, just after it"},
      {0x02FF, o, o, o, "MODIFIER LETTER LOW LEFT ARROW (Sk), just before the combining marks"},
      {0x0300, o, G, o, "first combining diacritical mark"},
      {0x036F, o, G, o, "last combining diacritical mark"},
      {0x0370, o, o, o, "GREEK CAPITAL LETTER HETA"},
      {0x2000, H, o, W, "EN QUAD, first of the general spaces"},
      {0x200A, H, o, W, "HAIR SPACE, last of them"},
      {0xD7FB, o, o, o, "HANGUL JONGSEONG PHIEUPH-THIEUTH, last before the surrogates"},
      {0xD7FC, H, o, o, "unassigned just before the surrogates"},
      {0xDFFF, H, o, o, "last surrogate"},
      {0xF8FF, H, o, o, "last private use of the BMP"},
      {0xF900, o, o, o, "first CJK compatibility ideograph"},
      {0x1ADD, o, G, o, "COMBINING DOT-AND-RING BELOW (17.0), last before a gap"},
      {0x1ADE, H, o, o, "unassigned in that gap"},
      {0x33479, o, o, o, "last of CJK Extension J"},
      {0x3347A, H, o, o, "unassigned after it"},
      {0xE01EF, o, G, o, "VARIATION SELECTOR-256"},
      {0xE01F0, H, o, o, "unassigned after the variation selectors"},
      {0xF0000, H, o, o, "first supplementary private use"},
      {0x10FFFD, H, o, o, "last private use"},
  };
  for (const Case& c : cases) expect_properties(c);
}

TEST(UnicodeProps, ValuesPastTheCodeSpaceCountAsUnassigned) {
  // The first value past U+10FFFF, then the largest signed and unsigned 32-bit values.
  for (const char32_t value : {char32_t{0x110000}, char32_t{0x7FFFFFFF}, char32_t{0xFFFFFFFF}}) {
    // Printed in decimal, so 0x110000 shows up as 1114112.
    SCOPED_TRACE(static_cast<std::uint32_t>(value));
    EXPECT_TRUE(is_hidden_category(value));
    EXPECT_FALSE(is_grapheme_extend(value));
    EXPECT_FALSE(is_white_space(value));
  }
}

}  // namespace
