// Decimal text of integers without allocation: ASCII digits, no leading
// zeros, no separators, "-" only for negative values.
#pragma once

#include <cstdint>
#include <string_view>

namespace vorpel {

class Decimal {
 public:
  explicit Decimal(std::uint64_t value) { write_unsigned(value); }
  explicit Decimal(std::int64_t value) {
    // Negate in unsigned arithmetic so that the minimum value stays exact.
    const bool negative = value < 0;
    write_unsigned(negative ? 0 - static_cast<std::uint64_t>(value)
                            : static_cast<std::uint64_t>(value));
    if (negative) digits_[--start_] = '-';
  }
  std::string_view view() const { return {digits_ + start_, sizeof digits_ - start_}; }

 private:
  void write_unsigned(std::uint64_t value) {
    do {
      digits_[--start_] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
  }

  char digits_[21];  // 20 digits of 2^64-1, or a sign and 19 digits
  std::size_t start_ = sizeof digits_;
};

}  // namespace vorpel
