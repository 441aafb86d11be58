// Fuzz target: the streamed UTF-8 validator, the whole-buffer check, every
// scan path this build holds and the processor runs, and the lossy
// conversion, all held against the plain reference decoder.
//
// Input layout: byte 0 gives how many chunk sizes follow (bits 0-2: 0 to
// 7), whether the text is built from a recipe (bit 3), and what stands in
// memory right before the text that the paths scan: bits 4-5 say how many
// bytes (0 to 3), bits 6-7 which lead byte starts them (C2, E1, ED, F1;
// continuation bytes after it). The chunk-size bytes come next (0 to 255),
// the sizes the text is fed in, used in turn; with none the text goes in
// one piece. The rest of the input is the text, or its recipe.
//
// A recipe is pairs of bytes, an operation and its argument. The
// operation's bits 0-2 say what to add: 0 a run of argument + 1 ASCII
// bytes; 1 ASCII up to the argument's offset in a 128-byte unit; 2 ASCII
// up to near a 16-byte edge in a unit (argument bits 3-5 the edge, bit 2
// after it or before it, bits 0-1 how far); 3 a lead byte; 4 one to four
// continuation bytes; 5 a byte that never occurs; 6 a whole character at
// the edge of a range; 7 the argument as a raw byte. Its bits 3-7 pick an
// ASCII run to follow (most often none; else lengths around block and unit
// edges). Long ASCII runs after sequences at chosen block offsets, which
// are where the block paths' shortcuts lie, are then common instead of
// rare.
//
// VORPEL_FUZZ_UTF8_PATH=<path> scans with that path alone, so that each
// path gets a run and the time of its own, and checks besides only what
// that path serves: the whole-buffer check and the lossy conversion on the
// path of is_valid, the streamed validator on the path of StreamValidator.
// =list prints the paths this build and processor run, and stops.
//
// Input length: at most 1 KiB. The block paths look at most 128 bytes ahead
// (two ASCII strides of the SSE2 path, one unit of the AVX2 path) and 3
// bytes back, carries at most 3 bytes between pieces, and a piece is at
// most 255 bytes long: 1 KiB holds several of each, with sequences across
// every kind of edge, and the time an input takes grows with its length.
// A recipe's text is cut at 2 KiB, enough for several units of ASCII
// around each of a few dozen sequences.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "fuzz_options.h"
#include "reference_utf8.h"
#include "utf8.h"
#include "utf8_paths.h"

namespace {

constexpr std::size_t kMaxChunkSizes = 8;
constexpr std::size_t kMaxInput = 1024;
constexpr std::size_t kMaxBuiltText = 2048;
constexpr unsigned kBuiltFlag = 0x08;
constexpr std::size_t kUnit = 128;

struct Input {
  std::string_view sizes;
  std::string text;
  std::string before;  // the bytes in memory right before the scanned text
};

// Recipe operations.
enum Operation : unsigned { kAsciiRun, kToUnitOffset, kNearEdge, kLead, kContinuations, kNever, kCharacter, kRaw };
constexpr std::size_t kEdge = 16;  // the narrowest block; the wider ones start at its edges too
constexpr std::size_t kRunsAfter[32] = {0,  0,  0,  0,  0,  0,   0,   0,   0,   0,   1,   2,   3,   15,  16,  17,
                                        31, 32, 33, 64, 65, 127, 128, 129, 130, 131, 140, 160, 192, 200, 256, 300};

constexpr unsigned char kLeads[] = {0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE, 0xEF, 0xF0, 0xF1, 0xF3, 0xF4};
constexpr unsigned char kNeverBytes[] = {0xC0, 0xC1, 0xF5, 0xF6, 0xF7, 0xF8, 0xF9,
                                         0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
constexpr char32_t kEdgeCharacters[] = {0x80,   0x7FF,   0x800,   0xFFF,    0x1000,   0xD7FF,   0xE000,  0x20AC,
                                        0xFFFF, 0x10000, 0x3FFFF, 0x40000,  0xFFFFF,  0x100000, 0x10FFFF, 0x1F600};
constexpr unsigned char kBeforeLeads[] = {0xC2, 0xE1, 0xED, 0xF1};

void pad_to(std::string& text, std::size_t period, std::size_t offset) {
  while (text.size() % period != offset % period) text.push_back('a');
}

// The offset in a unit that the argument of kNearEdge names.
// Blocks look three bytes back, so four places on either side of an edge
// are the ones that matter.
std::size_t near_edge(unsigned argument) {
  const std::size_t edge = kEdge * ((argument >> 3) & 0x7);
  const std::size_t distance = argument & 0x3;
  return (argument & 0x4) != 0 ? edge + distance : edge + kUnit - 1 - distance;
}

void apply(std::string& text, unsigned operation, unsigned char argument) {
  switch (operation % 8) {
    case kAsciiRun: text.append(std::size_t{argument} + 1, 'a'); break;
    case kToUnitOffset: pad_to(text, kUnit, argument); break;
    case kNearEdge: pad_to(text, kUnit, near_edge(argument)); break;
    case kLead: text.push_back(static_cast<char>(kLeads[argument % sizeof kLeads])); break;
    case kContinuations:
      text.append(std::size_t{argument} / 64 + 1, static_cast<char>(0x80 | (argument & 0x3F)));
      break;
    case kNever: text.push_back(static_cast<char>(kNeverBytes[argument % sizeof kNeverBytes])); break;
    case kCharacter: vorpel_fuzz::encode(text, kEdgeCharacters[argument % std::size(kEdgeCharacters)]); break;
    default: text.push_back(static_cast<char>(argument)); break;
  }
  text.append(kRunsAfter[operation >> 3], 'a');
}

std::string build_text(std::string_view recipe) {
  std::string text;
  for (std::size_t i = 0; i + 1 < recipe.size() && text.size() < kMaxBuiltText; i += 2) {
    apply(text, static_cast<unsigned char>(recipe[i]), static_cast<unsigned char>(recipe[i + 1]));
  }
  if (text.size() > kMaxBuiltText) text.resize(kMaxBuiltText);
  return text;
}

std::string bytes_before(unsigned header) {
  const std::size_t count = (header >> 4) & 0x3;
  std::string before(count, '\x80');
  if (count > 0) before[0] = static_cast<char>(kBeforeLeads[header >> 6]);
  return before;
}

Input split_input(std::string_view input) {
  if (input.empty()) return {};
  const unsigned header = static_cast<unsigned char>(input[0]);
  const std::size_t count = header % kMaxChunkSizes;
  input.remove_prefix(1);
  const std::size_t taken = count < input.size() ? count : input.size();
  const std::string_view rest = input.substr(taken);
  return {input.substr(0, taken), (header & kBuiltFlag) != 0 ? build_text(rest) : std::string(rest),
          bytes_before(header)};
}

bool all_zero(std::string_view sizes) {
  for (const char c : sizes) {
    if (c != 0) return false;
  }
  return true;
}

// Feeds the text in the planned pieces, checking after each piece that a
// reported failure is real: the prefix fed so far cannot be completed.
void check_streamed(const Input& input, const vorpel_fuzz::Verdict& reference) {
  vorpel::utf8::StreamValidator validator;
  std::string_view rest = input.text;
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
  if (input.sizes.empty() || all_zero(input.sizes)) {
    if (!input.sizes.empty()) feed(0);
    feed(rest.size());
  } else {
    for (std::size_t k = 0; !rest.empty(); ++k) {
      feed(static_cast<unsigned char>(input.sizes[k % input.sizes.size()]));
    }
  }
  FUZZ_CHECK(validator.finish() == reference.valid);
}

std::vector<vorpel::utf8::Path> paths_under_test;
bool check_whole_buffer = true;
bool check_stream = true;

// Each path's scan of the whole text: invalid exactly where some prefix can
// no longer be completed; otherwise valid, or valid up to a cut-off
// sequence at the end whose bytes are the tail. The text gets memory of its
// own, exactly as long as it and the bytes before it, so that a read past
// either end is a read outside the allocation.
void check_paths(const Input& input, const vorpel_fuzz::Verdict& reference) {
  const std::string_view text = input.text;
  const std::size_t before = input.before.size();
  const auto memory = std::make_unique<unsigned char[]>(before + text.size());
  std::memcpy(memory.get(), input.before.data(), before);
  std::memcpy(memory.get() + before, text.data(), text.size());
  const bool dead = reference.dead_prefix != std::string_view::npos;
  for (const vorpel::utf8::Path path : paths_under_test) {
    const vorpel::utf8::ScanResult r = vorpel::utf8::scan_function(path)(memory.get() + before, text.size());
    FUZZ_CHECK(r.invalid == dead);
    if (dead) continue;
    FUZZ_CHECK((r.tail == 0) == reference.valid);
    if (r.tail == 0) continue;
    FUZZ_CHECK(r.tail <= 3 && r.tail <= text.size());
    FUZZ_CHECK(vorpel_fuzz::judge(text.substr(0, text.size() - r.tail), vorpel_fuzz::Collect::scalars).valid);
  }
}

// The paths to scan with: every one that runs here, or the one that
// VORPEL_FUZZ_UTF8_PATH names; =list prints them and ends the run.
void choose_paths() {
  const std::span<const vorpel::utf8::Path> available = vorpel::utf8::available_paths();
  const char* wanted = std::getenv("VORPEL_FUZZ_UTF8_PATH");
  if (wanted == nullptr || *wanted == '\0') {
    paths_under_test.assign(available.begin(), available.end());
    return;
  }
  const std::string_view name = wanted;
  if (name == "list") {
    for (const vorpel::utf8::Path path : available) std::printf("%s\n", vorpel::utf8::path_name(path));
    std::exit(0);
  }
  for (const vorpel::utf8::Path path : available) {
    if (name == vorpel::utf8::path_name(path)) paths_under_test.push_back(path);
  }
  if (paths_under_test.empty()) {
    std::fprintf(stderr, "VORPEL_FUZZ_UTF8_PATH=%s: not a path that this build and processor run\n", wanted);
    std::exit(2);
  }
  check_whole_buffer = paths_under_test.front() == vorpel::utf8::whole_buffer_path();
  check_stream = paths_under_test.front() == vorpel::utf8::stream_path();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  vorpel_fuzz::prepend_max_len(argc, argv, kMaxInput);
  choose_paths();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Input input = split_input({reinterpret_cast<const char*>(data), size});
  const vorpel_fuzz::Verdict reference = vorpel_fuzz::judge(
      input.text, check_whole_buffer ? vorpel_fuzz::Collect::lossy : vorpel_fuzz::Collect::verdict);

  check_paths(input, reference);
  if (check_stream) check_streamed(input, reference);
  if (!check_whole_buffer) return 0;

  FUZZ_CHECK(vorpel::utf8::is_valid(input.text) == reference.valid);
  const std::string lossy = vorpel::utf8::to_valid_lossy(input.text);
  FUZZ_CHECK(lossy == reference.lossy);
  FUZZ_CHECK(vorpel::utf8::is_valid(lossy));
  if (reference.valid) FUZZ_CHECK(lossy == input.text);
  return 0;
}
