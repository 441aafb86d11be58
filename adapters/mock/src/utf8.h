// UTF-8 checks and conversions over raw bytes. Pure functions: no I/O.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vorpel::utf8 {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF,
// no truncated sequence at the end.
bool is_valid(std::string_view bytes);

// Validates a byte stream that arrives in pieces, carrying an incomplete
// sequence across pieces; its memory does not grow with the input.
class StreamValidator {
 public:
  void feed(std::string_view piece);
  // True when everything fed so far forms valid UTF-8 as a whole.
  bool finish() const { return valid_ && pending_size_ == 0; }
  bool failed() const { return !valid_; }

 private:
  void feed_pending(std::string_view& piece);

  bool valid_ = true;
  unsigned char pending_[4] = {};
  std::size_t pending_size_ = 0;
};

// Decodes one scalar value at the start of `bytes`. `length` is the number
// of bytes consumed: a full sequence, or the maximal invalid subsequence
// (at least 1) when `valid` is false.
struct Decoded {
  char32_t value;
  std::size_t length;
  bool valid;
};
Decoded decode(std::string_view bytes);

// Replaces each maximal invalid subsequence with U+FFFD.
std::string to_valid_lossy(std::string_view bytes);

// Appends the UTF-8 form of a scalar value.
void append(std::string& out, char32_t value);

}  // namespace vorpel::utf8
