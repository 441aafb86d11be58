// A deliberately plain UTF-8 decoder and encoder that the fuzz targets hold
// vorpel's fast paths against. Written from the encoding's definition (bit
// patterns and value ranges, one byte at a time), never from vorpel's
// lead-byte table, so that a shared mistake is unlikely.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorpel_fuzz {

inline constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";  // U+FFFD
inline constexpr char32_t kMaxScalar = 0x10FFFF;
inline constexpr char32_t kSurrogateFirst = 0xD800;
inline constexpr char32_t kSurrogateLast = 0xDFFF;
inline constexpr std::size_t kBitsPerContinuation = 6;

// The smallest and largest value a sequence of `length` bytes may encode:
// anything below is overlong.
struct ValueRange {
  char32_t lowest;
  char32_t highest;
};

inline ValueRange range_of_length(std::size_t length) {
  switch (length) {
    case 1: return {0x0, 0x7F};
    case 2: return {0x80, 0x7FF};
    case 3: return {0x800, 0xFFFF};
    default: return {0x10000, kMaxScalar};
  }
}

// Sequence length announced by a lead byte; 0 for a byte that cannot lead.
inline std::size_t announced_length(unsigned char lead) {
  if ((lead & 0x80) == 0x00) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

inline char32_t lead_payload(unsigned char lead, std::size_t length) {
  static constexpr unsigned char kPayloadMask[] = {0, 0x7F, 0x1F, 0x0F, 0x07};
  return static_cast<char32_t>(lead & kPayloadMask[length]);
}

inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// A sequence read so far: `have` of `length` bytes, their payload bits in
// `bits`. It can still become a scalar value when some value that its
// remaining continuation bytes could give is neither overlong, nor above
// U+10FFFF, nor a surrogate.
struct PartialSequence {
  std::size_t length = 0;
  std::size_t have = 0;
  char32_t bits = 0;

  bool completable() const {
    const std::size_t missing_bits = kBitsPerContinuation * (length - have);
    const char32_t low = bits << missing_bits;
    const char32_t high = low | ((char32_t{1} << missing_bits) - 1);
    const ValueRange allowed = range_of_length(length);
    const char32_t from = low > allowed.lowest ? low : allowed.lowest;
    const char32_t to = high < allowed.highest ? high : allowed.highest;
    if (from > to) return false;
    return from < kSurrogateFirst || to > kSurrogateLast;
  }
};

// The whole verdict on a byte string.
struct Verdict {
  bool valid = true;  // valid UTF-8 as a whole
  // The shortest prefix length that no continuation can make valid;
  // std::string_view::npos when every prefix can still be completed.
  std::size_t dead_prefix = std::string_view::npos;
  // Each maximal invalid subsequence replaced with U+FFFD, as UTF-8
  // (Collect::lossy only).
  std::string lossy;
  std::u32string scalars;  // the decoded values (valid input, Collect::scalars only)
};

// Which of the verdict's two texts to build, if any: each caller needs at
// most one, and building the other costs an allocation and a copy per input.
enum class Collect { verdict, lossy, scalars };

inline void encode(std::string& out, char32_t value) {
  auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(static_cast<unsigned char>(byte))); };
  if (value < 0x80) {
    put(value);
  } else if (value < 0x800) {
    put(0xC0 | (value >> 6));
    put(0x80 | (value & 0x3F));
  } else if (value < 0x10000) {
    put(0xE0 | (value >> 12));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  } else {
    put(0xF0 | (value >> 18));
    put(0x80 | ((value >> 12) & 0x3F));
    put(0x80 | ((value >> 6) & 0x3F));
    put(0x80 | (value & 0x3F));
  }
}

inline Verdict judge(std::string_view text, Collect collect) {
  Verdict verdict;
  const bool keep_lossy = collect == Collect::lossy;
  const bool keep_scalars = collect == Collect::scalars;
  // One allocation each: a byte gives at most one replacement or one scalar.
  if (keep_lossy) verdict.lossy.reserve(kReplacementUtf8.size() * text.size());
  if (keep_scalars) verdict.scalars.reserve(text.size());
  PartialSequence sequence;
  std::size_t sequence_start = 0;
  auto fail_at = [&](std::size_t position) {
    verdict.valid = false;
    if (verdict.dead_prefix == std::string_view::npos) verdict.dead_prefix = position + 1;
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (sequence.length == 0) {
      const std::size_t length = announced_length(b);
      sequence = {length, 1, length == 0 ? 0 : lead_payload(b, length)};
      sequence_start = i;
      if (length == 0 || !sequence.completable()) {
        fail_at(i);
        if (keep_lossy) verdict.lossy.append(kReplacementUtf8);
        sequence = {};
      }
      ++i;
    } else {
      const auto payload = static_cast<char32_t>(b & 0x3F);
      PartialSequence grown{sequence.length, sequence.have + 1,
                            (sequence.bits << kBitsPerContinuation) | payload};
      if (!is_continuation(b) || !grown.completable()) {
        // The bytes before this one are the maximal invalid subsequence;
        // this byte starts afresh.
        fail_at(i);
        if (keep_lossy) verdict.lossy.append(kReplacementUtf8);
        sequence = {};
        continue;
      }
      sequence = grown;
      ++i;
    }
    if (sequence.length != 0 && sequence.have == sequence.length) {
      if (keep_lossy) verdict.lossy.append(text.substr(sequence_start, sequence.length));
      if (keep_scalars) verdict.scalars.push_back(sequence.bits);
      sequence = {};
    }
  }
  if (sequence.length != 0) {
    verdict.valid = false;
    if (keep_lossy) verdict.lossy.append(kReplacementUtf8);
  }
  if (!verdict.valid) verdict.scalars.clear();
  return verdict;
}

}  // namespace vorpel_fuzz
