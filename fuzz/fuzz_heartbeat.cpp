// Fuzz target: the --heartbeat-ms grammar, held against a reference built
// on std::from_chars. The whole input is the option's value.
//
// Input length: at most 64 bytes. A sign and the twenty digits of the
// largest value fit many times over; a longer value only adds leading
// zeros, or digits past the overflow, that shorter ones already show.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "fuzz_check.h"
#include "fuzz_options.h"
#include "modes.h"

namespace {

// An optional single '+', then one or more ASCII digits whose value fits in
// 64 bits; anything else means the default.
std::uint64_t reference_period(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return vorpel::kDefaultHeartbeatMs;
  for (const char c : text) {
    if (c < '0' || c > '9') return vorpel::kDefaultHeartbeatMs;
  }
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return vorpel::kDefaultHeartbeatMs;
  return value;
}

constexpr std::size_t kMaxInput = 64;

}  // namespace

VORPEL_FUZZ_MAX_LEN(kMaxInput)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string value(reinterpret_cast<const char*>(data), size);
  FUZZ_CHECK(vorpel::heartbeat_period(value) == reference_period(value));
  FUZZ_CHECK(vorpel::heartbeat_period(std::nullopt) == vorpel::kDefaultHeartbeatMs);
  return 0;
}
