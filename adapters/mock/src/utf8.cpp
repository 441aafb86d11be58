// UTF-8 validation and decoding. Echo validates everything it reads, so
// where SSE2 is there (always on x86-64) whole 16-byte blocks are checked
// at once, with a faster path still for runs of ASCII; a scalar scan takes
// the rest of a buffer and every other target.
#include "utf8.h"

#include <cstring>

// VORPEL_UTF8_PORTABLE forces the scalar scan, so that it is tested here.
#if (defined(__SSE2__) || defined(_M_X64)) && !VORPEL_UTF8_PORTABLE
#include <emmintrin.h>
#define VORPEL_UTF8_SSE2 1
#endif

namespace vorpel::utf8 {
namespace {

constexpr std::uint64_t kHighBits = 0x8080808080808080ULL;
constexpr char32_t kReplacement = 0xFFFD;

// Length of the sequence a lead byte starts (0: not a lead byte), and the
// range its first continuation byte must fall in, which rules out overlong
// forms, surrogates and values above U+10FFFF.
struct LeadInfo {
  unsigned char length;
  unsigned char second_min;
  unsigned char second_max;
};

constexpr LeadInfo lead_info(unsigned char b) {
  if (b < 0x80) return {1, 0, 0};
  if (b < 0xC2) return {0, 0, 0};
  if (b < 0xE0) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b < 0xF0) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b < 0xF4) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

constexpr bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// How a buffer ends: all valid, invalid somewhere, or valid up to an
// incomplete (but so far well-formed) sequence of `tail` bytes at the end.
struct ScanResult {
  bool invalid;
  std::size_t tail;
};

// Number of well-formed bytes of the sequence starting at p (up to n bytes):
// equal to the sequence length when complete.
std::size_t well_formed_prefix(const unsigned char* p, std::size_t n, const LeadInfo& info) {
  if (n < 2) return 1;
  if (p[1] < info.second_min || p[1] > info.second_max) return 1;
  std::size_t i = 2;
  while (i < info.length && i < n && is_continuation(p[i])) ++i;
  return i;
}

ScanResult scan_scalar(const unsigned char* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (n - i >= 16) {
      std::uint64_t a, b;
      std::memcpy(&a, p + i, sizeof a);
      std::memcpy(&b, p + i + 8, sizeof b);
      if (((a | b) & kHighBits) == 0) {
        i += 16;
        continue;
      }
    }
    const unsigned char lead = p[i];
    if (lead < 0x80) {
      ++i;
      continue;
    }
    const LeadInfo info = lead_info(lead);
    if (info.length == 0) return {true, 0};
    const std::size_t have = well_formed_prefix(p + i, n - i, info);
    if (have == info.length) {
      i += have;
      continue;
    }
    if (i + have == n) return {false, have};  // cut off by the end of the buffer
    return {true, 0};
  }
  return {false, 0};
}

#if VORPEL_UTF8_SSE2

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
// error in them and gives where the scalar scan must go on: the end of the
// blocks, or the lead byte of a sequence that they cut off.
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

  // A sequence that runs past the blocks is checked again whole by the
  // scalar scan, from its lead byte.
  for (std::size_t back = 1; back <= 3 && back <= i; ++back) {
    const unsigned char byte = p[i - back];
    if (is_continuation(byte)) continue;
    if (lead_info(byte).length > back) return i - back;
    break;
  }
  return i;
}

ScanResult scan(const unsigned char* p, std::size_t n) {
  bool invalid = false;
  const std::size_t rest = scan_blocks(p, n, invalid);
  if (invalid) return {true, 0};
  return scan_scalar(p + rest, n - rest);
}

#else

ScanResult scan(const unsigned char* p, std::size_t n) { return scan_scalar(p, n); }

#endif

}  // namespace

bool is_valid(std::string_view bytes) {
  const ScanResult r = scan(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return !r.invalid && r.tail == 0;
}

void StreamValidator::feed_pending(std::string_view& piece) {
  const LeadInfo info = lead_info(pending_[0]);
  while (pending_size_ < info.length && !piece.empty()) {
    pending_[pending_size_++] = static_cast<unsigned char>(piece.front());
    piece.remove_prefix(1);
    const std::size_t have = well_formed_prefix(pending_, pending_size_, info);
    if (have < pending_size_) {
      valid_ = false;
      return;
    }
  }
  if (pending_size_ == info.length) pending_size_ = 0;
}

void StreamValidator::feed(std::string_view piece) {
  if (!valid_) return;
  if (pending_size_ > 0) {
    feed_pending(piece);
    if (!valid_ || pending_size_ > 0) return;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
  const ScanResult r = scan(p, piece.size());
  if (r.invalid) {
    valid_ = false;
    return;
  }
  if (r.tail > 0) std::memcpy(pending_, p + piece.size() - r.tail, r.tail);
  pending_size_ = r.tail;
}

Decoded decode(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const LeadInfo info = lead_info(p[0]);
  if (info.length == 1) return {p[0], 1, true};
  if (info.length == 0) return {kReplacement, 1, false};
  const std::size_t have = well_formed_prefix(p, bytes.size(), info);
  if (have < info.length) return {kReplacement, have, false};
  char32_t value = p[0] & (0x7F >> info.length);
  for (std::size_t i = 1; i < have; ++i) value = (value << 6) | (p[i] & 0x3F);
  return {value, have, true};
}

std::string to_valid_lossy(std::string_view bytes) {
  if (is_valid(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  while (!bytes.empty()) {
    const Decoded d = decode(bytes);
    if (d.valid) {
      out.append(bytes.substr(0, d.length));
    } else {
      append(out, kReplacement);
    }
    bytes.remove_prefix(d.length);
  }
  return out;
}

void append(std::string& out, char32_t value) {
  auto put = [&out](char32_t byte) { out.push_back(static_cast<char>(byte)); };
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

}  // namespace vorpel::utf8
