// Strict UTF-8 validation, streamed validation and the lossy conversion,
// on every scan path that this build holds and this processor runs.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "utf8.h"
#include "utf8_paths.h"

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

ScanResult scan_with(Path path, std::string_view bytes) {
  return scan_function(path)(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool valid_with(Path path, std::string_view bytes) {
  const ScanResult r = scan_with(path, bytes);
  return !r.invalid && r.tail == 0;
}

// The block paths check 16, 32 and 64 bytes at a time: every case again on
// every path, at each offset across those block edges, in ASCII padding.
TEST(Utf8, EveryPathGivesTheVerdictAtEveryOffsetAcrossBlockEdges) {
  for (const Path path : available_paths()) {
    for (const Case& c : kCases) {
      for (std::size_t offset = 0; offset <= 140; ++offset) {
        SCOPED_TRACE(testing::Message() << path_name(path) << ": " << c.label << " at offset " << offset);
        const std::string after_ascii = std::string(offset, 'a') + c.bytes;
        EXPECT_EQ(valid_with(path, after_ascii), c.valid);
        EXPECT_EQ(valid_with(path, after_ascii + std::string(150 - offset, 'b')), c.valid);
      }
    }
  }
}

// Bytes at the edges of every range that the rules of strict UTF-8 draw.
constexpr unsigned char kEdgeBytes[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0,
                                        0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0,
                                        0xF1, 0xF3, 0xF4, 0xF5, 0xF7, 0xF8, 0xFE, 0xFF};

// Bytes that may follow a lead of four bytes: continuation bytes at the
// edges of its ranges, and bytes that end it.
constexpr unsigned char kAfterLeadBytes[] = {0x41, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xF4};

// Every pair of bytes, every three edge bytes, and every lead of three or
// four bytes with three bytes after it: the inputs on which a block path's
// rules would differ from the portable scan if they differ at all.
std::vector<std::string> short_sequences() {
  std::vector<std::string> out;
  auto add = [&out](std::initializer_list<unsigned char> bytes) {
    std::string& s = out.emplace_back();
    for (const unsigned char b : bytes) s.push_back(static_cast<char>(b));
  };
  for (unsigned first = 0; first < 256; ++first) {
    for (unsigned second = 0; second < 256; ++second) {
      add({static_cast<unsigned char>(first), static_cast<unsigned char>(second)});
    }
  }
  for (const unsigned char a : kEdgeBytes) {
    for (const unsigned char b : kEdgeBytes) {
      for (const unsigned char c : kEdgeBytes) add({a, b, c});
    }
    if (a < 0xE0) continue;
    for (const unsigned char b : kAfterLeadBytes) {
      for (const unsigned char c : kAfterLeadBytes) {
        for (const unsigned char d : kAfterLeadBytes) add({a, b, c, d});
      }
    }
  }
  return out;
}

// Each block path against the portable scan, verdict and carried tail
// alike, with the sequence just before, across and just after each block
// edge, and at the very end of the buffer.
TEST(Utf8, BlockPathsAgreeWithThePortableScanOnEveryShortSequence) {
  constexpr std::size_t kOffsets[] = {0, 1, 14, 15, 16, 30, 31, 32, 33, 62, 63, 64, 65};
  const std::vector<std::string> sequences = short_sequences();
  for (const Path path : available_paths()) {
    if (path == Path::portable) continue;
    std::size_t mismatches = 0;
    for (const std::size_t offset : kOffsets) {
      std::string buffer(offset + 4 + 70, 'a');
      for (const std::string& sequence : sequences) {
        buffer.replace(offset, sequence.size(), sequence);
        for (const std::size_t size : {offset + sequence.size(), buffer.size()}) {
          const std::string_view bytes(buffer.data(), size);
          const ScanResult expected = scan_with(Path::portable, bytes);
          const ScanResult got = scan_with(path, bytes);
          if ((got.invalid != expected.invalid || got.tail != expected.tail) && ++mismatches <= 10) {
            ADD_FAILURE() << path_name(path) << " at offset " << offset << ", " << size << " bytes, sequence "
                          << testing::PrintToString(sequence) << ": invalid " << got.invalid << " tail " << got.tail
                          << ", portable: invalid " << expected.invalid << " tail " << expected.tail;
          }
        }
        buffer.replace(offset, sequence.size(), std::string(sequence.size(), 'a'));
      }
    }
    EXPECT_EQ(mismatches, 0u) << path_name(path);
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

// Each edge between encoding lengths, both sides, and the last code point:
// the bytes written out, so that an encoder and a decoder that share a wrong
// limit cannot agree with each other.
TEST(Utf8, AppendAndDecodeRoundTripAtEveryEdgeBetweenLengths) {
  struct Edge {
    char32_t value;
    std::string bytes;
  };
  const Edge edges[] = {
      {U'\u007F', "\x7f"},
      {U'\u0080', "\xc2\x80"},
      {U'\u07FF', "\xdf\xbf"},
      {U'\u0800', "\xe0\xa0\x80"},
      {U'\uFFFF', "\xef\xbf\xbf"},
      {U'\U00010000', "\xf0\x90\x80\x80"},
      {U'\U0010FFFF', "\xf4\x8f\xbf\xbf"},
  };
  for (const Edge& c : edges) {
    SCOPED_TRACE(static_cast<std::uint32_t>(c.value));
    std::string bytes;
    append(bytes, c.value);
    EXPECT_EQ(bytes, c.bytes);
    const Decoded d = decode(c.bytes);
    EXPECT_TRUE(d.valid);
    EXPECT_EQ(d.value, c.value);
    EXPECT_EQ(d.length, c.bytes.size());
  }
}

}  // namespace
}  // namespace vorpel::utf8
