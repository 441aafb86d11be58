// The SSE2 scan (x86-64's baseline): runs of ASCII skipped 128 and 64 bytes
// at a time, every other 16-byte block checked whole against the three
// bytes before it. Built only where the compiler has SSE2.
#include <emmintrin.h>

#include "utf8_paths.h"

namespace vorpel::utf8 {
namespace {

constexpr std::size_t kBlock = 16;
constexpr std::size_t kAsciiStride = 4 * kBlock;

__m128i either(__m128i a, __m128i b) { return _mm_or_si128(a, b); }
__m128i both(__m128i a, __m128i b) { return _mm_and_si128(a, b); }
__m128i bytes_of(unsigned b) { return _mm_set1_epi8(static_cast<char>(b)); }

// Unsigned byte comparisons: `above` and `below` give nonzero lanes where
// x > b and x < b, `equal` a full mask where x == b.
__m128i above(__m128i x, __m128i b) { return _mm_subs_epu8(x, b); }
__m128i above(__m128i x, unsigned b) { return above(x, bytes_of(b)); }
__m128i below(__m128i x, __m128i b) { return _mm_subs_epu8(b, x); }
__m128i equal(__m128i x, unsigned b) { return _mm_cmpeq_epi8(x, bytes_of(b)); }

__m128i load(const unsigned char* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }

// The bytes `Shift` places before each lane of the block at p + i (i is a
// multiple of the block size); the buffer's first block follows ASCII.
template <int Shift>
__m128i before(const unsigned char* p, std::size_t i, __m128i block) {
  return i == 0 ? _mm_slli_si128(block, Shift) : load(p + i - Shift);
}

// Nonzero lanes where the block at p + i breaks strict UTF-8, judged from
// its own bytes and the three before it.
__m128i block_errors(const unsigned char* p, std::size_t i, __m128i current) {
  const __m128i one_before = before<1>(p, i, current);
  const __m128i two_before = before<2>(p, i, current);
  const __m128i three_before = before<3>(p, i, current);

  // A continuation byte stands exactly where a lead byte asks for one.
  const __m128i wanted =
      either(above(one_before, 0xBF), either(above(two_before, 0xDF), above(three_before, 0xEF)));
  const __m128i not_wanted = _mm_cmpeq_epi8(wanted, _mm_setzero_si128());
  // 80 to BF are the only bytes below C0 taken as signed.
  const __m128i is_continuation = _mm_cmplt_epi8(current, bytes_of(0xC0));
  __m128i errors = _mm_cmpeq_epi8(not_wanted, is_continuation);

  // Bytes that never occur: C0 and C1 (overlong) and F5 to FF.
  errors = either(errors, above(current, 0xF4));
  errors = either(errors, equal(both(current, bytes_of(0xFE)), 0xC0));
  // The second byte's range: at least A0 after E0 and 90 after F0 (no
  // overlong form); below A0 after ED (no surrogate) and below 90 after F4
  // (nothing above U+10FFFF), which on continuation bytes are bit tests.
  const __m128i lowest =
      either(both(equal(one_before, 0xE0), bytes_of(0xA0)), both(equal(one_before, 0xF0), bytes_of(0x90)));
  errors = either(errors, below(current, lowest));
  errors = either(errors, both(equal(one_before, 0xED), both(current, bytes_of(0x20))));
  errors = either(errors, both(equal(one_before, 0xF4), both(current, bytes_of(0x30))));
  return errors;
}

// Nonzero lanes among the last three of the block before p + i that wait
// for continuation bytes beyond it: a lead of four bytes, of three or more,
// of two or more.
__m128i open_before(const unsigned char* p, std::size_t i) {
  if (i < kBlock) return _mm_setzero_si128();
  const __m128i limits = _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       static_cast<char>(0xEF), static_cast<char>(0xDF), static_cast<char>(0xBF));
  return above(load(p + i - kBlock), limits);
}

bool any_set(__m128i v) { return _mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_setzero_si128())) != 0xFFFF; }

// The high bits of one stride's bytes, gathered.
__m128i stride_high_bits(const unsigned char* p) {
  return either(either(load(p), load(p + kBlock)), either(load(p + 2 * kBlock), load(p + 3 * kBlock)));
}

// The length of the ASCII run at p in whole strides, taking two strides at
// a time while it lasts.
std::size_t ascii_strides(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (n - i >= 2 * kAsciiStride &&
         _mm_movemask_epi8(either(stride_high_bits(p + i), stride_high_bits(p + i + kAsciiStride))) == 0) {
    i += 2 * kAsciiStride;
  }
  if (n - i >= kAsciiStride && _mm_movemask_epi8(stride_high_bits(p + i)) == 0) i += kAsciiStride;
  return i;
}

// Checks whole blocks from the start of the buffer. Sets `invalid` on an
// error in them and gives where the portable scan must go on.
std::size_t scan_blocks(const unsigned char* p, std::size_t n, bool& invalid) {
  __m128i errors = _mm_setzero_si128();
  std::size_t i = 0;
  while (n - i >= kBlock) {
    if (const std::size_t run = ascii_strides(p + i, n - i); run > 0) {
      // ASCII cannot complete a sequence that the block before left open.
      errors = either(errors, open_before(p, i));
      i += run;
      continue;
    }
    // One stride, or the whole blocks left, every block in full: a branch
    // per block costs more than it saves on text that mixes scripts.
    const std::size_t end = n - i >= kAsciiStride ? i + kAsciiStride : n - (n - i) % kBlock;
    for (; i < end; i += kBlock) errors = either(errors, block_errors(p, i, load(p + i)));
  }
  invalid = any_set(errors);
  return resume_point(p, i);
}

}  // namespace

ScanResult scan_sse2(const unsigned char* p, std::size_t n) {
  bool invalid = false;
  const std::size_t rest = scan_blocks(p, n, invalid);
  if (invalid) return {true, 0};
  return scan_portable(p + rest, n - rest);
}

}  // namespace vorpel::utf8
