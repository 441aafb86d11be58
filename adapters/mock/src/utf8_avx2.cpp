// The AVX2 scan, for processors that have it (utf8_paths.cpp asks): each
// 32-byte block is classified by three table lookups, on the two nibbles of
// the byte before each byte and on the high nibble of the byte itself,
// which together find every error within two bytes; a second test demands
// continuation bytes in the third and fourth places of longer sequences.
// Runs of ASCII are skipped 128 bytes at a time. Every function here that
// uses AVX2 has the target attribute and nothing else in the program does,
// so no AVX2 instruction can run before the processor has been asked.
#include <immintrin.h>

#include <cstdint>

#include "utf8_paths.h"

#define VORPEL_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

namespace vorpel::utf8 {
namespace {

constexpr std::size_t kBlock = 32;
// Runs of ASCII are skipped a unit at a time; on text that mixes scripts
// a unit this long is rarely all ASCII, so the branch is rarely mispredicted.
constexpr std::size_t kUnit = 4 * kBlock;

// What a pair of bytes (the one before, and the byte itself) can get wrong,
// one bit each; a pair is wrong when all three lookups share a bit.
constexpr std::uint8_t kTooShort = 1 << 0;  // a lead byte, then no continuation byte
constexpr std::uint8_t kTooLong = 1 << 1;   // ASCII, then a continuation byte
constexpr std::uint8_t kOverlong3 = 1 << 2;  // E0, then 80 to 9F
constexpr std::uint8_t kTooLarge = 1 << 3;   // F4 to FF, then 90 to BF
constexpr std::uint8_t kSurrogate = 1 << 4;  // ED, then A0 to BF
constexpr std::uint8_t kOverlong2 = 1 << 5;  // C0 or C1, then a continuation byte
// F5 to FF, then 80 to 8F; and F0, then 80 to 8F (overlong): one bit, since
// the lead's low nibble tells the two apart.
constexpr std::uint8_t kTooLarge80 = 1 << 6;
constexpr std::uint8_t kOverlong4 = 1 << 6;
// Two continuation bytes in a row: an error unless a lead of three or four
// bytes asks for them, which the second test decides.
constexpr std::uint8_t kTwoContinuations = 1 << 7;
// The bits that the byte before settles by its high nibble alone.
constexpr std::uint8_t kAnyLow = kTooShort | kTooLong | kTwoContinuations;

using Table = std::uint8_t[16];

constexpr Table kBeforeHigh = {
    // 0 to 7: ASCII
    kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,
    // 8 to B: a continuation byte
    kTwoContinuations, kTwoContinuations, kTwoContinuations, kTwoContinuations,
    // C, D: a lead of two bytes
    kTooShort | kOverlong2, kTooShort,
    // E: of three, F: of four or an invalid byte
    kTooShort | kOverlong3 | kSurrogate, kTooShort | kTooLarge | kTooLarge80 | kOverlong4};

constexpr std::uint8_t kHighRange = kTooLarge | kTooLarge80;
constexpr Table kBeforeLow = {
    kAnyLow | kOverlong3 | kOverlong2 | kOverlong4,  // C0, E0, F0
    kAnyLow | kOverlong2,                            // C1
    kAnyLow, kAnyLow,
    kAnyLow | kTooLarge,                             // F4
    kAnyLow | kHighRange, kAnyLow | kHighRange, kAnyLow | kHighRange,  // F5 to F7
    kAnyLow | kHighRange, kAnyLow | kHighRange, kAnyLow | kHighRange, kAnyLow | kHighRange,
    kAnyLow | kHighRange,
    kAnyLow | kHighRange | kSurrogate,               // ED
    kAnyLow | kHighRange, kAnyLow | kHighRange};

constexpr std::uint8_t kContinuation = kTooLong | kOverlong2 | kTwoContinuations;
constexpr Table kCurrentHigh = {
    // 0 to 7: ASCII
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kContinuation | kOverlong3 | kTooLarge80 | kOverlong4,  // 80 to 8F
    kContinuation | kOverlong3 | kTooLarge,                 // 90 to 9F
    kContinuation | kSurrogate | kTooLarge,                 // A0 to AF
    kContinuation | kSurrogate | kTooLarge,                 // B0 to BF
    // C to F: a lead byte
    kTooShort, kTooShort, kTooShort, kTooShort};

VORPEL_AVX2_INLINE __m256i load(const unsigned char* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

VORPEL_AVX2_INLINE __m256i repeated(const Table& table) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(table)));
}

VORPEL_AVX2_INLINE __m256i bytes_of(std::uint8_t b) { return _mm256_set1_epi8(static_cast<char>(b)); }

VORPEL_AVX2_INLINE __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), bytes_of(0x0F));
}

VORPEL_AVX2_INLINE __m256i low_nibbles(__m256i v) { return _mm256_and_si256(v, bytes_of(0x0F)); }

// Nonzero lanes where `current` breaks strict UTF-8, given the blocks that
// start one, two and three bytes before it.
VORPEL_AVX2_INLINE __m256i block_errors(__m256i current, __m256i one_before, __m256i two_before,
                                        __m256i three_before) {
  const __m256i pair = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(repeated(kBeforeHigh), high_nibbles(one_before)),
                       _mm256_shuffle_epi8(repeated(kBeforeLow), low_nibbles(one_before))),
      _mm256_shuffle_epi8(repeated(kCurrentHigh), high_nibbles(current)));
  // High bit set where a lead of three or more bytes stands two places
  // before, or one of four bytes three places before.
  const __m256i third_or_fourth = _mm256_or_si256(_mm256_subs_epu8(two_before, bytes_of(0xE0 - 0x80)),
                                                  _mm256_subs_epu8(three_before, bytes_of(0xF0 - 0x80)));
  return _mm256_xor_si256(pair, _mm256_and_si256(third_or_fourth, bytes_of(0x80)));
}

// The block at p, whose bytes before it are read from memory: loads cost
// less than moving bytes across the two halves of a register.
VORPEL_AVX2_INLINE __m256i errors_at(const unsigned char* p) {
  return block_errors(load(p), load(p - 1), load(p - 2), load(p - 3));
}

// The buffer's first block, which follows nothing: the bytes before it
// are zeros shifted in.
template <int Shift>
VORPEL_AVX2_INLINE __m256i after_nothing(__m256i block) {
  return _mm256_alignr_epi8(block, _mm256_permute2x128_si256(block, block, 0x08), 16 - Shift);
}

VORPEL_AVX2_INLINE __m256i first_block_errors(const unsigned char* p) {
  const __m256i block = load(p);
  return block_errors(block, after_nothing<1>(block), after_nothing<2>(block), after_nothing<3>(block));
}

// Nonzero lanes among the last three of the block before p whose lead byte
// waits for continuation bytes beyond it.
VORPEL_AVX2_INLINE __m256i open_before(const unsigned char* p) {
  const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                          static_cast<char>(0xDF), static_cast<char>(0xBF));
  return _mm256_subs_epu8(load(p - kBlock), limits);
}

VORPEL_AVX2_INLINE bool unit_is_ascii(const unsigned char* p) {
  const __m256i high = _mm256_or_si256(_mm256_or_si256(load(p), load(p + kBlock)),
                                       _mm256_or_si256(load(p + 2 * kBlock), load(p + 3 * kBlock)));
  return _mm256_movemask_epi8(high) == 0;
}

// A file's view comes from memory rather than from cache: the two lines a
// kilobyte ahead are asked for while this unit is checked (3 % less CPU for
// echo of a file; a prefetch past the end of the buffer faults nothing).
constexpr std::size_t kPrefetchDistance = 1024;

// The addresses are formed as integers, since they may lie past the buffer.
VORPEL_AVX2_INLINE void prefetch_ahead(const unsigned char* p) {
  const std::uintptr_t ahead = reinterpret_cast<std::uintptr_t>(p) + kPrefetchDistance;
  _mm_prefetch(reinterpret_cast<const char*>(ahead), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(ahead + kUnit / 2), _MM_HINT_T0);
}

// Checks whole blocks from the start of the buffer. Sets `invalid` on an
// error in them and gives where the portable scan must go on.
[[gnu::target("avx2")]] std::size_t scan_blocks(const unsigned char* p, std::size_t n, bool& invalid) {
  if (n < kBlock) {
    invalid = false;
    return 0;
  }
  __m256i errors = first_block_errors(p);
  std::size_t i = kBlock;
  while (n - i >= kUnit) {
    prefetch_ahead(p + i);
    if (unit_is_ascii(p + i)) {
      // ASCII cannot complete a sequence that the block before left open.
      errors = _mm256_or_si256(errors, open_before(p + i));
    } else {
      // Every block of the unit in full: a branch per block costs more in
      // mispredictions than it saves on text that mixes scripts. Two blocks
      // at a time, since all four at once need more registers than there are.
#pragma GCC unroll 2
      for (std::size_t block = 0; block < kUnit; block += kBlock) {
        errors = _mm256_or_si256(errors, errors_at(p + i + block));
      }
    }
    i += kUnit;
  }
  for (; n - i >= kBlock; i += kBlock) errors = _mm256_or_si256(errors, errors_at(p + i));
  // The last bytes as one more block that overlaps the ones before, which
  // costs less than the portable scan would spend on them.
  if (i < n && n >= kBlock + 3) {
    errors = _mm256_or_si256(errors, errors_at(p + n - kBlock));
    i = n;
  }
  invalid = !_mm256_testz_si256(errors, errors);
  return resume_point(p, i);
}

}  // namespace

ScanResult scan_avx2(const unsigned char* p, std::size_t n) {
  bool invalid = false;
  const std::size_t rest = scan_blocks(p, n, invalid);
  if (invalid) return {true, 0};
  return scan_portable(p + rest, n - rest);
}

}  // namespace vorpel::utf8
