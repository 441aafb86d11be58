// Fuzz target: the streamed UTF-8 validator, the whole-buffer check, every
// scan path this build holds and the processor runs, and the lossy
// conversion, all held against the plain reference decoder.
//
// Input layout: byte 0 gives how many chunk sizes follow (0 to 7); those
// bytes are the sizes (0 to 255) the text is fed in, used in turn; the
// rest of the input is the text. With no sizes the text goes in one piece.
//
// Input length: at most 1 KiB. The block paths look at most 128 bytes ahead
// (two ASCII strides of the SSE2 path, one unit of the AVX2 path) and 3
// bytes back, carries at most 3 bytes between
// pieces, and a piece is at most 255 bytes long: 1 KiB holds several of
// each, with sequences across every kind of edge, and the time an input
// takes grows with its length.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "fuzz_options.h"
#include "reference_utf8.h"
#include "utf8.h"
#include "utf8_paths.h"

namespace {

constexpr std::size_t kMaxChunkSizes = 8;
constexpr std::size_t kMaxInput = 1024;

struct ChunkPlan {
  std::string_view sizes;
  std::string_view text;
};

ChunkPlan split_input(std::string_view input) {
  if (input.empty()) return {};
  const std::size_t count = static_cast<unsigned char>(input[0]) % kMaxChunkSizes;
  input.remove_prefix(1);
  const std::size_t taken = count < input.size() ? count : input.size();
  return {input.substr(0, taken), input.substr(taken)};
}

bool all_zero(std::string_view sizes) {
  for (const char c : sizes) {
    if (c != 0) return false;
  }
  return true;
}

// Feeds the text in the planned pieces, checking after each piece that a
// reported failure is real: the prefix fed so far cannot be completed.
void check_streamed(const ChunkPlan& plan, const vorpel_fuzz::Verdict& reference) {
  vorpel::utf8::StreamValidator validator;
  std::string_view rest = plan.text;
  std::size_t fed = 0;
  bool failed_before = false;
  auto feed = [&](std::size_t size) {
    const std::string_view piece = rest.substr(0, size);
    validator.feed(piece);
    rest.remove_prefix(piece.size());
    fed += piece.size();
    // npos is the largest size, so a prefix that never dies never passes it.
    if (validator.failed()) FUZZ_CHECK(fed >= reference.dead_prefix);
    if (failed_before) FUZZ_CHECK(validator.failed());
    failed_before = validator.failed();
  };
  if (plan.sizes.empty() || all_zero(plan.sizes)) {
    if (!plan.sizes.empty()) feed(0);
    feed(rest.size());
  } else {
    for (std::size_t k = 0; !rest.empty(); ++k) {
      feed(static_cast<unsigned char>(plan.sizes[k % plan.sizes.size()]));
    }
  }
  FUZZ_CHECK(validator.finish() == reference.valid);
}

// Each path's scan of the whole text: invalid exactly where some prefix can
// no longer be completed; otherwise valid, or valid up to a cut-off
// sequence at the end whose bytes are the tail.
void check_paths(std::string_view text, const vorpel_fuzz::Verdict& reference) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const bool dead = reference.dead_prefix != std::string_view::npos;
  for (const vorpel::utf8::Path path : vorpel::utf8::available_paths()) {
    const vorpel::utf8::ScanResult r = vorpel::utf8::scan_function(path)(bytes, text.size());
    FUZZ_CHECK(r.invalid == dead);
    if (dead) continue;
    FUZZ_CHECK((r.tail == 0) == reference.valid);
    if (r.tail == 0) continue;
    FUZZ_CHECK(r.tail <= 3 && r.tail <= text.size());
    FUZZ_CHECK(vorpel_fuzz::judge(text.substr(0, text.size() - r.tail), vorpel_fuzz::Collect::scalars).valid);
  }
}

}  // namespace

VORPEL_FUZZ_MAX_LEN(kMaxInput)

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ChunkPlan plan = split_input({reinterpret_cast<const char*>(data), size});
  const vorpel_fuzz::Verdict reference = vorpel_fuzz::judge(plan.text, vorpel_fuzz::Collect::lossy);

  FUZZ_CHECK(vorpel::utf8::is_valid(plan.text) == reference.valid);
  check_paths(plan.text, reference);
  check_streamed(plan, reference);

  const std::string lossy = vorpel::utf8::to_valid_lossy(plan.text);
  FUZZ_CHECK(lossy == reference.lossy);
  FUZZ_CHECK(vorpel::utf8::is_valid(lossy));
  if (reference.valid) FUZZ_CHECK(lossy == plan.text);
  return 0;
}
