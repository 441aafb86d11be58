// Strict UTF-8 validation, streamed validation and the lossy conversion.
#include <gtest/gtest.h>

#include <string>

#include "utf8.h"

namespace vorpel::utf8 {
namespace {

struct Case {
  const char* label;
  std::string bytes;
  bool valid;
};

const Case kCases[] = {
    {"empty", "", true},
    {"ascii", "hello\n", true},
    {"long ascii", std::string(100, 'a'), true},
    {"two-byte", "\xc3\xa9", true},
    {"three-byte", "\xe2\x82\xac", true},
    {"four-byte", "\xf0\x9f\x98\x80", true},
    {"U+D7FF", "\xed\x9f\xbf", true},
    {"U+E000", "\xee\x80\x80", true},
    {"U+10FFFF", "\xf4\x8f\xbf\xbf", true},
    {"mixed after long ascii", std::string(40, 'a') + "\xc3\xa9" + std::string(40, 'b'), true},
    {"byte 255", "ok\xff", false},
    {"lone continuation", "\x80", false},
    {"overlong two-byte", "\xc0\xaf", false},
    {"overlong C1", "\xc1\xbf", false},
    {"overlong three-byte", "\xe0\x80\xaf", false},
    {"overlong four-byte", "\xf0\x80\x80\xaf", false},
    {"surrogate U+D800", "\xed\xa0\x80", false},
    {"surrogate U+DFFF", "\xed\xbf\xbf", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
    {"F5 lead", "\xf5\x80\x80\x80", false},
    {"truncated two-byte at end", "abc\xc3", false},
    {"truncated four-byte at end", "\xf0\x9f\x98", false},
    {"truncated in the middle", "\xe2\x82" "a", false},
    {"invalid after long ascii", std::string(33, 'a') + "\xff" + std::string(33, 'a'), false},
};

TEST(Utf8, IsValidFollowsTheStrictForm) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(is_valid(c.bytes), c.valid);
  }
}

TEST(Utf8, StreamingGivesTheSameVerdictAtEverySplit) {
  for (const Case& c : kCases) {
    for (std::size_t first = 0; first <= c.bytes.size(); ++first) {
      for (std::size_t second = first; second <= c.bytes.size(); ++second) {
        SCOPED_TRACE(testing::Message() << c.label << " split at " << first << ", " << second);
        StreamValidator v;
        const std::string_view all = c.bytes;
        v.feed(all.substr(0, first));
        v.feed(all.substr(first, second - first));
        v.feed(all.substr(second));
        EXPECT_EQ(v.finish(), c.valid);
      }
    }
  }
}

// The validator checks whole blocks of 16 and 64 bytes at a time: every
// case again at each offset across those block edges, in ASCII padding.
TEST(Utf8, VerdictHoldsAtEveryOffsetAcrossBlockEdges) {
  for (const Case& c : kCases) {
    for (std::size_t offset = 0; offset <= 140; ++offset) {
      SCOPED_TRACE(testing::Message() << c.label << " at offset " << offset);
      const std::string after_ascii = std::string(offset, 'a') + c.bytes;
      EXPECT_EQ(is_valid(after_ascii), c.valid);
      EXPECT_EQ(is_valid(after_ascii + std::string(150 - offset, 'b')), c.valid);
    }
  }
}

TEST(Utf8, StreamingByteByByteCarriesSequences) {
  const std::string text = "a\xf0\x9f\x98\x80\xc3\xa9\xe2\x82\xac";
  StreamValidator v;
  for (const char byte : text) {
    v.feed(std::string_view(&byte, 1));
    EXPECT_FALSE(v.failed());
  }
  EXPECT_TRUE(v.finish());
}

TEST(Utf8, LossyReplacesEachMaximalInvalidSubsequence) {
  struct Lossy {
    std::string in;
    std::string out;
  };
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  const Lossy cases[] = {
      {"/home/user", "/home/user"},
      {"/tmp/\xff", "/tmp/" + r},
      {"a\xe2\x82" "b", "a" + r + "b"},      // truncated sequence: one replacement
      {"\xf0\x9f\x98", r},                    // truncated at the end
      {"\xc0\xaf", r + r},                    // overlong: each byte on its own
      {"\xed\xa0\x80", r + r + r},            // surrogate
      {"\x80\x80", r + r},
      {"\xc3\xa9\xff\xc3\xa9", "\xc3\xa9" + r + "\xc3\xa9"},
  };
  for (const Lossy& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.in));
    EXPECT_EQ(to_valid_lossy(c.in), c.out);
  }
}

TEST(Utf8, DecodeAndAppendRoundTrip) {
  for (const char32_t c : {U'\0', U'A', U'\u00e9', U'\u20ac', U'\U0001F600', U'\U0010FFFF'}) {
    std::string bytes;
    append(bytes, c);
    const Decoded d = decode(bytes);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, c);
    EXPECT_EQ(d.length, bytes.size());
  }
}

}  // namespace
}  // namespace vorpel::utf8
