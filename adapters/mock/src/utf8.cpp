// UTF-8 validation and decoding: the public functions of utf8.h and the
// portable scan, which every target has and which finishes what the block
// paths (utf8_sse2.cpp, utf8_avx2.cpp) leave at the end of a buffer.
#include "utf8.h"

#include <cstring>

#include "utf8_paths.h"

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

// Number of well-formed bytes of the sequence starting at p (up to n bytes):
// equal to the sequence length when complete.
std::size_t well_formed_prefix(const unsigned char* p, std::size_t n, const LeadInfo& info) {
  if (n < 2) return 1;
  if (p[1] < info.second_min || p[1] > info.second_max) return 1;
  std::size_t i = 2;
  while (i < info.length && i < n && is_continuation(p[i])) ++i;
  return i;
}

}  // namespace

ScanResult scan_portable(const unsigned char* p, std::size_t n) {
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

std::size_t resume_point(const unsigned char* p, std::size_t blocks_end) {
  for (std::size_t back = 1; back <= 3 && back <= blocks_end; ++back) {
    const unsigned char byte = p[blocks_end - back];
    if (is_continuation(byte)) continue;
    // A byte that leads nothing is checked again too: a block path may
    // judge it only by the byte after it.
    const unsigned char length = lead_info(byte).length;
    if (length == 0 || length > back) return blocks_end - back;
    break;
  }
  return blocks_end;
}

bool is_valid(std::string_view bytes) {
  const ScanResult r = scan_function(whole_buffer_path())(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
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
  const ScanResult r = scan_function(stream_path())(p, piece.size());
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
