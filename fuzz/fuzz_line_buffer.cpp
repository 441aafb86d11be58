// Fuzz target: standard output's line buffer, in front of a sink that
// records every write (and can be told to fail one).
//
// What the buffer promises, and what is checked after every piece:
// - bytes come out complete and in order: what was written plus what is
//   buffered is everything put so far;
// - a piece without a newline collects in the buffer; one that does not fit
//   makes the buffer go out first, in a write of its own;
// - a piece holding a newline leaves buffered only what follows its last
//   newline (nothing, if that rest is at least a whole buffer long), and
//   when the buffered bytes and the piece's lines fit in the buffer they go
//   out as one write;
// - a piece, or the rest after a newline, at least a buffer long goes out
//   straight through, as a write of its own;
// - a write that joins bytes of several pieces is at most a buffer long;
// - every complete line of at most a buffer's length, newline included,
//   reaches the sink in a single write;
// - after a failed write the failing put reports that error and stops, and
//   no byte is ever written twice.
//
// Input layout: byte 0: bit 7 set makes the sink fail at the call whose
// number (from 0) is in bits 0-3. Byte 1: the number of pieces (modulo 17).
// Then two bytes per piece, its size (little endian, modulo three buffer
// lengths). The rest is a pool of bytes that the pieces take their content
// from, in turn and wrapping around ('x' when the pool is empty).
//
// Input length: at most the header and a pool as long as the longest piece.
// Where a piece's newlines fall and how long it is can then take any value;
// a longer pool only repeats what a shorter one gives, at the cost of
// slower inputs.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "console.h"
#include "fuzz_check.h"
#include "fuzz_options.h"

namespace {

using vorpel::LineBuffer;
constexpr std::size_t kCapacity = LineBuffer::kCapacity;
constexpr std::size_t kMaxPiece = 3 * kCapacity;
constexpr std::size_t kMaxPieces = 16;                      // enough to mix every case; keeps runs fast
constexpr vorpel::platform::ErrorCode kInjectedError = 32;  // EPIPE, as a gone reader gives
constexpr unsigned char kFailFlag = 0x80;
constexpr unsigned char kFailCallMask = 0x0F;
constexpr std::size_t kHeaderSize = 2 + 2 * kMaxPieces;
constexpr std::size_t kMaxCallsPerPut = 3;  // the buffer, the lines, the rest

}  // namespace

VORPEL_FUZZ_MAX_LEN(kHeaderSize + kMaxPiece)

namespace {

// Every sink call, failed ones included, as a stretch of `attempted`.
struct Write {
  std::size_t start;
  std::size_t size;
  bool failed;
};

struct RecordingSink {
  std::string attempted;  // the bytes of all calls, in order
  std::vector<Write> writes;
  bool inject_failure = false;
  std::size_t failing_call = 0;

  static vorpel::platform::ErrorCode write(void* context, std::string_view bytes) {
    auto& sink = *static_cast<RecordingSink*>(context);
    const bool fail = sink.inject_failure && sink.writes.size() == sink.failing_call;
    sink.writes.push_back({sink.attempted.size(), bytes.size(), fail});
    sink.attempted.append(bytes);
    return fail ? kInjectedError : 0;
  }

  std::string_view bytes_of(const Write& w) const {
    return std::string_view(attempted).substr(w.start, w.size);
  }
};

// A piece, as a stretch of the plan's input.
struct Piece {
  std::size_t start;
  std::size_t size;
};

// The pieces are built once, as one text, not copied piece by piece.
struct Plan {
  bool inject_failure = false;
  std::size_t failing_call = 0;
  std::string input;  // every piece, one after the other
  std::vector<Piece> pieces;
};

std::size_t piece_size(unsigned char low, unsigned char high) {
  return (low | static_cast<std::size_t>(high) << 8) % kMaxPiece;
}

// The first `size` bytes of the pool repeated without end, doubling the
// run so that a short pool takes few appends.
std::string repeated(std::string_view pool, std::size_t size) {
  if (pool.empty()) return std::string(size, 'x');
  std::string run;
  run.reserve(size);
  run.append(pool.substr(0, size));
  while (run.size() < size) run.append(run, 0, std::min(run.size(), size - run.size()));
  return run;
}

// Offset of the last newline in `text`, or npos; memrchr rather than a
// loop of instrumented comparisons.
std::size_t last_newline_in(std::string_view text) {
  const void* found = text.empty() ? nullptr : memrchr(text.data(), '\n', text.size());
  return found == nullptr ? std::string_view::npos
                          : static_cast<std::size_t>(static_cast<const char*>(found) - text.data());
}

Plan read_plan(std::string_view input) {
  Plan plan;
  if (input.size() < 2) return plan;
  const auto flags = static_cast<unsigned char>(input[0]);
  plan.inject_failure = (flags & kFailFlag) != 0;
  plan.failing_call = flags & kFailCallMask;
  std::size_t count = static_cast<unsigned char>(input[1]) % (kMaxPieces + 1);
  input.remove_prefix(2);
  count = std::min(count, input.size() / 2);
  const std::string_view sizes = input.substr(0, 2 * count);
  const std::string_view pool = input.substr(2 * count);
  std::size_t total = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t size =
        piece_size(static_cast<unsigned char>(sizes[2 * k]), static_cast<unsigned char>(sizes[2 * k + 1]));
    plan.pieces.push_back({total, size});
    total += size;
  }
  // Each piece goes on in the pool where the one before stopped, so the
  // pieces together are the pool repeated.
  plan.input = repeated(pool, total);
  return plan;
}

// The state just before one piece was put.
struct PutContext {
  std::string_view piece;
  std::size_t last_newline;  // in the piece; npos when it has none
  std::size_t buffered_before;
  std::size_t first_call;    // index of the first sink call of this put
  std::size_t input_before;  // bytes put before this piece
  std::size_t attempted_before;
};

// Checks the piece just put, with no failure, against the rules of the buffer.
void check_put(const LineBuffer& buffer, const RecordingSink& sink, std::string_view input,
               const PutContext& put) {
  FUZZ_CHECK(buffer.buffered() <= kCapacity);
  FUZZ_CHECK(sink.attempted.size() + buffer.buffered() == input.size());
  const std::size_t new_bytes = sink.attempted.size() - put.attempted_before;
  FUZZ_CHECK(
      input.compare(put.attempted_before, new_bytes, sink.attempted, put.attempted_before, new_bytes) == 0);

  const std::size_t last_newline = put.last_newline;
  const std::size_t rest_size =
      last_newline == std::string::npos ? put.piece.size() : put.piece.size() - last_newline - 1;
  if (rest_size >= kCapacity) {
    // Straight through, in a write of its own.
    FUZZ_CHECK(sink.writes.size() > put.first_call);
    FUZZ_CHECK(sink.bytes_of(sink.writes.back()) == put.piece.substr(put.piece.size() - rest_size));
    FUZZ_CHECK(buffer.buffered() == 0);
  }
  if (last_newline == std::string::npos) {
    const bool fits = put.buffered_before + put.piece.size() <= kCapacity;
    if (!fits && put.buffered_before > 0) {
      // The buffer goes out first, in a write of its own.
      FUZZ_CHECK(sink.writes.size() > put.first_call);
      FUZZ_CHECK(sink.writes[put.first_call].size == put.buffered_before);
    }
    if (rest_size < kCapacity) {
      FUZZ_CHECK(buffer.buffered() == (fits ? put.buffered_before + put.piece.size() : put.piece.size()));
    }
    return;
  }
  if (rest_size < kCapacity) FUZZ_CHECK(buffer.buffered() == rest_size);
  const std::size_t lines_size = last_newline + 1;
  if (put.buffered_before + lines_size <= kCapacity) {
    FUZZ_CHECK(sink.writes.size() > put.first_call);
    FUZZ_CHECK(sink.bytes_of(sink.writes[put.first_call]) ==
               input.substr(put.input_before - put.buffered_before, put.buffered_before + lines_size));
  }
}

// Index of the stretch (given by its sorted start offsets) holding `offset`.
std::size_t part_at(const std::vector<std::size_t>& starts, std::size_t offset) {
  return static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), offset) - starts.begin()) -
         1;
}

void check_complete_output(const RecordingSink& sink, const Plan& plan) {
  const std::string& input = plan.input;
  FUZZ_CHECK(sink.attempted == input);
  std::vector<std::size_t> write_starts;
  std::vector<std::size_t> write_ends;
  for (const Write& w : sink.writes) {
    if (w.size == 0) continue;
    write_starts.push_back(w.start);
    write_ends.push_back(w.start + w.size);
  }
  std::vector<std::size_t> piece_starts;
  std::size_t offset = 0;
  for (const Piece& p : plan.pieces) {
    if (p.size != 0) piece_starts.push_back(offset);
    offset += p.size;
  }

  for (std::size_t w = 0; w < write_starts.size(); ++w) {
    const bool joins_pieces =
        part_at(piece_starts, write_starts[w]) != part_at(piece_starts, write_ends[w] - 1);
    if (joins_pieces) FUZZ_CHECK(write_ends[w] - write_starts[w] <= kCapacity);
  }

  // Lines and writes both ascend: the write holding a line's start moves
  // only forward.
  std::size_t line_start = 0;
  std::size_t w = 0;
  for (std::size_t newline = input.find('\n'); newline != std::string::npos;
       line_start = newline + 1, newline = input.find('\n', line_start)) {
    if (newline + 1 - line_start > kCapacity) continue;
    while (w + 1 < write_starts.size() && write_starts[w + 1] <= line_start) ++w;
    FUZZ_CHECK(write_starts[w] <= line_start && newline < write_ends[w]);  // the whole line is in one write
  }
}

// After the injected failure: the failing put reported it and stopped, what
// came before it was written as usual, and every later attempt is the next
// stretch of the input not yet offered: bytes may be dropped after a
// failure, never repeated or reordered.
void check_failure_path(const RecordingSink& sink, std::string_view input, const PutContext& put,
                        vorpel::platform::ErrorCode put_result, std::size_t calls_of_put) {
  FUZZ_CHECK(put_result == kInjectedError);
  FUZZ_CHECK(calls_of_put == sink.failing_call + 1);  // the failing call was the put's last
  FUZZ_CHECK(put.first_call <= sink.failing_call);

  const Write& failed = sink.writes[sink.failing_call];
  FUZZ_CHECK(input.compare(0, failed.start, sink.attempted, 0, failed.start) == 0);
  std::size_t position = failed.start;
  for (std::size_t i = sink.failing_call; i < sink.writes.size(); ++i) {
    const std::size_t found = input.find(sink.bytes_of(sink.writes[i]), position);
    FUZZ_CHECK(found != std::string::npos);
    position = found + sink.writes[i].size;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Plan plan = read_plan({reinterpret_cast<const char*>(data), size});
  RecordingSink sink;
  sink.inject_failure = plan.inject_failure;
  sink.failing_call = plan.failing_call;
  sink.attempted.reserve(plan.input.size());
  sink.writes.reserve(kMaxCallsPerPut * plan.pieces.size() + 1);
  LineBuffer buffer(RecordingSink::write, &sink);

  for (const Piece& p : plan.pieces) {
    // Each piece in an allocation of its own size, so that a read past
    // either end meets a redzone rather than the next piece.
    const std::unique_ptr<char[]> copy(new char[p.size]);
    std::memcpy(copy.get(), plan.input.data() + p.start, p.size);
    const std::string_view piece(copy.get(), p.size);
    const std::size_t end = p.start + p.size;
    const PutContext put{piece, last_newline_in(piece), buffer.buffered(), sink.writes.size(), p.start,
                         sink.attempted.size()};
    // The bytes put so far, this piece included.
    const std::string_view input = std::string_view(plan.input).substr(0, end);
    const vorpel::platform::ErrorCode result = buffer.put(piece);
    if (sink.writes.size() > sink.failing_call && sink.writes[sink.failing_call].failed) {
      const std::size_t calls_of_put = sink.writes.size();
      // As the process does when a print fails: write out what is left, then end.
      (void)buffer.flush();
      check_failure_path(sink, input, put, result, calls_of_put);
      return 0;
    }
    FUZZ_CHECK(result == 0);
    check_put(buffer, sink, input, put);
  }
  const std::size_t buffered = buffer.buffered();
  const vorpel::platform::ErrorCode flushed = buffer.flush();
  FUZZ_CHECK(buffer.buffered() == 0);
  if (sink.writes.size() > sink.failing_call && sink.writes[sink.failing_call].failed) {
    FUZZ_CHECK(flushed == kInjectedError && buffered > 0);
    return 0;
  }
  FUZZ_CHECK(flushed == 0);
  check_complete_output(sink, plan);
  return 0;
}
