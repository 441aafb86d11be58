// The AVX2 scan, for processors that have it (utf8_paths.cpp asks): each
// 32-byte block is classified by three table lookups, on the two nibbles of
// the byte before each byte and on the high nibble of the byte itself,
// which together find every error within two bytes; a second test demands
// continuation bytes in the third and fourth places of longer sequences.
// Runs of ASCII are skipped 64 bytes at a time. Every function here has the
// target attribute and nothing else in the program does, so no AVX2
// instruction can run before the processor has been asked.
#include <immintrin.h>

#include <cstdint>

#include "utf8_paths.h"

#define VORPEL_AVX2_INLINE [[gnu::target("avx2"), gnu::always_inline]] inline

namespace vorpel::utf8 {
namespace {

constexpr std::size_t kBlock = 32;
constexpr std::size_t kUnit = 2 * kBlock;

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

// The bytes `Shift` places before each lane of `current`, the earliest
// taken from the end of `previous`.
template <int Shift>
VORPEL_AVX2_INLINE __m256i before(__m256i current, __m256i previous) {
  return _mm256_alignr_epi8(current, _mm256_permute2x128_si256(previous, current, 0x21), 16 - Shift);
}

// Nonzero lanes where `current` breaks strict UTF-8, given the block that
// precedes it.
VORPEL_AVX2_INLINE __m256i block_errors(__m256i current, __m256i previous) {
  const __m256i one_before = before<1>(current, previous);
  const __m256i pair = _mm256_and_si256(
      _mm256_and_si256(_mm256_shuffle_epi8(repeated(kBeforeHigh), high_nibbles(one_before)),
                       _mm256_shuffle_epi8(repeated(kBeforeLow), low_nibbles(one_before))),
      _mm256_shuffle_epi8(repeated(kCurrentHigh), high_nibbles(current)));
  // High bit set where a lead of three or more bytes stands two places
  // before, or one of four bytes three places before.
  const __m256i third_or_fourth = _mm256_or_si256(_mm256_subs_epu8(before<2>(current, previous), bytes_of(0xE0 - 0x80)),
                                                  _mm256_subs_epu8(before<3>(current, previous), bytes_of(0xF0 - 0x80)));
  return _mm256_xor_si256(pair, _mm256_and_si256(third_or_fourth, bytes_of(0x80)));
}

// Nonzero lanes among the last three of a block whose lead byte waits for
// continuation bytes beyond it.
VORPEL_AVX2_INLINE __m256i open_at_end(__m256i block) {
  const __m256i limits = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                          -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                                          static_cast<char>(0xDF), static_cast<char>(0xBF));
  return _mm256_subs_epu8(block, limits);
}

VORPEL_AVX2_INLINE bool is_ascii(__m256i v) { return _mm256_movemask_epi8(v) == 0; }

// Checks whole blocks from the start of the buffer. Sets `invalid` on an
// error in them and gives where the portable scan must go on.
[[gnu::target("avx2")]] std::size_t scan_blocks(const unsigned char* p, std::size_t n, bool& invalid) {
  __m256i errors = _mm256_setzero_si256();
  __m256i previous = _mm256_setzero_si256();  // the buffer's first byte follows nothing
  __m256i open = _mm256_setzero_si256();
  std::size_t i = 0;
  for (; n - i >= kUnit; i += kUnit) {
    const __m256i first = load(p + i);
    const __m256i second = load(p + i + kBlock);
    if (is_ascii(_mm256_or_si256(first, second))) {
      // ASCII cannot complete a sequence that the unit before left open.
      errors = _mm256_or_si256(errors, open);
      open = _mm256_setzero_si256();
    } else {
      errors = _mm256_or_si256(errors, _mm256_or_si256(block_errors(first, previous), block_errors(second, first)));
      open = open_at_end(second);
    }
    previous = second;
  }
  if (n - i >= kBlock) {
    errors = _mm256_or_si256(errors, block_errors(load(p + i), previous));
    i += kBlock;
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
