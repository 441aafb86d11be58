// Every UTF-8 scan path that this build holds and this processor runs, by
// sweep rather than by sample: each kind of byte at every offset of a
// window three units of the widest path wide, in ASCII runs before and
// after it whose lengths cross every block and unit edge; buffers flush
// against memory that cannot be read; buffers whose memory just before
// them holds a lead byte. Each verdict must be the portable scan's, and the
// portable scan's the reference decoder's.
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "reference_utf8.h"
#include "utf8_guarded_memory.h"
#include "utf8_paths.h"

namespace vorpel::utf8 {
namespace {

// The AVX2 path checks 32-byte blocks and skips ASCII 128 bytes at a time
// (a unit), from the end of the buffer's first block on; the SSE2 path
// 16-byte blocks, 64 and 128 bytes of ASCII. The window holds the first
// block and two whole units after it.
constexpr std::size_t kBlock = 32;
constexpr std::size_t kUnit = 4 * kBlock;
constexpr std::size_t kWindow = kBlock + 2 * kUnit;

std::string bytes_of(std::initializer_list<unsigned> bytes) {
  std::string out;
  for (const unsigned b : bytes) out.push_back(static_cast<char>(b));
  return out;
}

struct Piece {
  const char* label;
  std::string bytes;
};

// Each kind of byte alone (a lead alone is cut off by what follows), the
// first two bytes at the edges of each lead's ranges, and whole sequences.
std::vector<Piece> pieces() {
  std::vector<Piece> out = {
      {"NUL", bytes_of({0x00})},
      {"DEL", bytes_of({0x7F})},
      {"continuation 80", bytes_of({0x80})},
      {"continuation BF", bytes_of({0xBF})},
      {"two continuations", bytes_of({0x80, 0x80})},
      {"three continuations", bytes_of({0x80, 0x80, 0x80})},
      {"lead C2", bytes_of({0xC2})},
      {"lead DF", bytes_of({0xDF})},
      {"lead E0", bytes_of({0xE0})},
      {"lead E1", bytes_of({0xE1})},
      {"lead ED", bytes_of({0xED})},
      {"lead EF", bytes_of({0xEF})},
      {"lead F0", bytes_of({0xF0})},
      {"lead F1", bytes_of({0xF1})},
      {"lead F4", bytes_of({0xF4})},
      {"C2 80", bytes_of({0xC2, 0x80})},
      {"DF BF", bytes_of({0xDF, 0xBF})},
      {"C2 C2", bytes_of({0xC2, 0xC2})},
      {"E0 A0", bytes_of({0xE0, 0xA0})},
      {"E0 9F", bytes_of({0xE0, 0x9F})},
      {"ED 9F", bytes_of({0xED, 0x9F})},
      {"ED A0", bytes_of({0xED, 0xA0})},
      {"E1 80", bytes_of({0xE1, 0x80})},
      {"F0 90", bytes_of({0xF0, 0x90})},
      {"F0 8F", bytes_of({0xF0, 0x8F})},
      {"F4 8F", bytes_of({0xF4, 0x8F})},
      {"F4 90", bytes_of({0xF4, 0x90})},
      {"F1 80", bytes_of({0xF1, 0x80})},
      {"F1 80 80", bytes_of({0xF1, 0x80, 0x80})},
      {"U+0800", bytes_of({0xE0, 0xA0, 0x80})},
      {"U+20AC", bytes_of({0xE2, 0x82, 0xAC})},
      {"U+D7FF", bytes_of({0xED, 0x9F, 0xBF})},
      {"U+FFFF", bytes_of({0xEF, 0xBF, 0xBF})},
      {"overlong U+07FF", bytes_of({0xE0, 0x9F, 0xBF})},
      {"surrogate U+D800", bytes_of({0xED, 0xA0, 0x80})},
      {"E1 80 C2", bytes_of({0xE1, 0x80, 0xC2})},
      {"U+10000", bytes_of({0xF0, 0x90, 0x80, 0x80})},
      {"U+1F600", bytes_of({0xF0, 0x9F, 0x98, 0x80})},
      {"U+10FFFF", bytes_of({0xF4, 0x8F, 0xBF, 0xBF})},
      {"U+110000", bytes_of({0xF4, 0x90, 0x80, 0x80})},
      {"overlong U+FFFF", bytes_of({0xF0, 0x8F, 0xBF, 0xBF})},
      {"F1 80 80 80 80", bytes_of({0xF1, 0x80, 0x80, 0x80, 0x80})},
      {"C0 80", bytes_of({0xC0, 0x80})},
      {"C1 BF", bytes_of({0xC1, 0xBF})},
  };
  // Every byte that never occurs.
  for (const unsigned b : {0xC0u, 0xC1u, 0xF5u, 0xF6u, 0xF7u, 0xF8u, 0xF9u, 0xFAu, 0xFBu, 0xFCu, 0xFDu, 0xFEu,
                           0xFFu}) {
    out.push_back({"a byte that never occurs", bytes_of({b})});
  }
  return out;
}

// Lengths of the ASCII run after a piece: none (the piece ends the
// buffer), runs that leave it in the last block or the last 16 bytes, and
// runs at and past each block and unit edge, up to two whole units. With
// the piece at every offset, the buffer's end then meets every edge too.
constexpr std::size_t kRunsAfter[] = {0, 1, 2, 3, 4, 8, 16, 31, 32, 33, 64, 65, 128, 129, 2 * kUnit + 3};

ScanResult scan(Path path, std::string_view bytes) {
  return scan_function(path)(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool same(const ScanResult& a, const ScanResult& b) { return a.invalid == b.invalid && a.tail == b.tail; }

// The verdict every path must give on `text`: the portable scan's, once it
// has been held against the reference decoder. Invalid exactly where some
// prefix can no longer be completed; else valid, or valid up to a cut-off
// sequence whose bytes are the tail.
ScanResult expected_verdict(std::string_view text) {
  const ScanResult portable = scan(Path::portable, text);
  const vorpel_fuzz::Verdict reference = vorpel_fuzz::judge(text, vorpel_fuzz::Collect::scalars);
  const bool dead = reference.dead_prefix != std::string_view::npos;
  EXPECT_EQ(portable.invalid, dead) << testing::PrintToString(std::string(text));
  if (!dead) {
    EXPECT_EQ(portable.tail == 0, reference.valid) << testing::PrintToString(std::string(text));
    EXPECT_LE(portable.tail, 3u);
    if (portable.tail > 0 && portable.tail <= text.size()) {
      EXPECT_TRUE(vorpel_fuzz::judge(text.substr(0, text.size() - portable.tail), vorpel_fuzz::Collect::scalars).valid);
    }
  }
  return portable;
}

// Counts the scans that differ from what was expected and reports the
// first few of them with how they came about.
class Mismatches {
 public:
  template <typename Describe>
  void check(Path path, const ScanResult& got, const ScanResult& expected, Describe describe) {
    if (same(got, expected)) return;
    if (++count_ <= kReported) {
      ADD_FAILURE() << path_name(path) << ", " << describe() << ": invalid " << got.invalid << " tail " << got.tail
                    << ", expected invalid " << expected.invalid << " tail " << expected.tail;
    }
  }
  ~Mismatches() { EXPECT_EQ(count_, 0u); }

 private:
  static constexpr std::size_t kReported = 10;
  std::size_t count_ = 0;
};

TEST(Utf8Sweep, EveryPieceAtEveryOffsetOfTheWindowWithEveryRunAfterIt) {
  const std::size_t longest_after = kRunsAfter[std::size(kRunsAfter) - 1];
  Mismatches mismatches;
  for (const Piece& piece : pieces()) {
    // ASCII around a piece leaves its verdict alone: cut off at the end
    // of the buffer, followed by ASCII anywhere else.
    const ScanResult at_end = expected_verdict(piece.bytes);
    const ScanResult followed = expected_verdict(piece.bytes + "a");
    std::string buffer(kWindow + piece.bytes.size() + longest_after, 'a');
    for (std::size_t offset = 0; offset < kWindow; ++offset) {
      buffer.replace(offset, piece.bytes.size(), piece.bytes);
      for (const std::size_t run : kRunsAfter) {
        const std::string_view bytes(buffer.data(), offset + piece.bytes.size() + run);
        for (const Path path : available_paths()) {
          mismatches.check(path, scan(path, bytes), run == 0 ? at_end : followed, [&] {
            return testing::Message() << piece.label << " after " << offset << " bytes of ASCII, " << run
                                      << " after it";
          });
        }
      }
      buffer.replace(offset, piece.bytes.size(), piece.bytes.size(), 'a');
    }
  }
}

// Texts of any length: ASCII; text that mixes every sequence length (cut
// anywhere, it may end within a sequence); ASCII with a lead byte last;
// ASCII after a continuation byte that follows nothing.
std::string sample_text(int kind, std::size_t size) {
  static const std::string kMixed = bytes_of({'a', 0xC3, 0xA9, 0xE2, 0x82, 0xAC, 0xF0, 0x9F, 0x98, 0x80});
  std::string text(size, 'a');
  if (kind == 1) {
    for (std::size_t i = 0; i < size; ++i) text[i] = kMixed[i % kMixed.size()];
  } else if (kind == 2 && size > 0) {
    text[size - 1] = '\xF1';
  } else if (kind == 3 && size > 0) {
    text[0] = '\x80';
  }
  return text;
}
constexpr int kSampleKinds = 4;

// A scan that reads before or after its buffer meets a page that cannot be
// read and ends the test, at every length up to four units.
TEST(Utf8Sweep, NoPathReadsOutsideItsBuffer) {
  constexpr std::size_t kLongest = 4 * kUnit + 3;
  test::GuardedMemory memory(kLongest);
  if (!memory.ready()) GTEST_SKIP() << "no memory that cannot be read";
  Mismatches mismatches;
  for (int kind = 0; kind < kSampleKinds; ++kind) {
    for (std::size_t size = 0; size <= kLongest; ++size) {
      const std::string text = sample_text(kind, size);
      const ScanResult expected = expected_verdict(text);
      for (unsigned char* const start : {memory.begin(), memory.end() - size}) {
        if (size > 0) std::memcpy(start, text.data(), size);
        for (const Path path : available_paths()) {
          mismatches.check(path, scan_function(path)(start, size), expected, [&] {
            return testing::Message() << "text " << kind << ", " << size << " bytes flush against the "
                                      << (start == memory.begin() ? "start" : "end");
          });
        }
      }
    }
  }
}

// The bytes just before a buffer belong to someone else: a lead byte there
// (or a lead and its first continuation bytes) asks for continuation bytes
// that the buffer's own first bytes must not be taken for, and ASCII that
// must not be taken as cutting it off.
TEST(Utf8Sweep, BytesBeforeTheBufferChangeNoVerdict) {
  const std::string before[] = {bytes_of({0xC2}), bytes_of({0xE1}), bytes_of({0xF1}), bytes_of({0xE1, 0x80}),
                                bytes_of({0xF1, 0x80}), bytes_of({0xF1, 0x80, 0x80})};
  const std::string starts[] = {"", bytes_of({0x80}), bytes_of({0x80, 0x80}), bytes_of({0x80, 0x80, 0x80})};
  Mismatches mismatches;
  for (const std::string& start : starts) {
    for (std::size_t size = start.size(); size <= kWindow + 3; ++size) {
      const std::string text = start + std::string(size - start.size(), 'a');
      const ScanResult expected = expected_verdict(text);
      for (const std::string& lead : before) {
        const std::string memory = lead + text;
        const auto* buffer = reinterpret_cast<const unsigned char*>(memory.data()) + lead.size();
        for (const Path path : available_paths()) {
          mismatches.check(path, scan_function(path)(buffer, size), expected, [&] {
            return testing::Message() << size << " bytes starting with " << start.size()
                                      << " continuation bytes, after " << testing::PrintToString(lead);
          });
        }
      }
    }
  }
}

}  // namespace
}  // namespace vorpel::utf8
