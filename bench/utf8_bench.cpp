// In-process speed of the UTF-8 validator that the echo mode runs over
// everything it reads, beside memchr and memcpy of the same buffer as the
// floor that memory itself sets. The buffer is the size of one echo read,
// so it sits in cache as a freshly read chunk would.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "corpus.h"
#include "utf8.h"

namespace {

using vorpel::bench::TextKind;

constexpr std::size_t kBufferSize = 128 * 1024;
// Pieces of a size that splits characters, so the carry is exercised.
constexpr std::size_t kStreamPiece = 4093;

const std::string& text(TextKind kind) {
  static const std::string ascii = vorpel::bench::make_text(TextKind::Ascii, kBufferSize);
  static const std::string mixed = vorpel::bench::make_text(TextKind::Mixed, kBufferSize);
  static const std::string history = vorpel::bench::make_text(TextKind::History, kBufferSize);
  switch (kind) {
    case TextKind::Ascii: return ascii;
    case TextKind::Mixed: return mixed;
    case TextKind::History: return history;
  }
  return ascii;
}

void set_bytes(benchmark::State& state, std::size_t size) {
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void is_valid(benchmark::State& state, TextKind kind) {
  const std::string& bytes = text(kind);
  for (auto _ : state) {
    bool valid = vorpel::utf8::is_valid(bytes);
    benchmark::DoNotOptimize(valid);
    if (!valid) state.SkipWithError("corpus is not valid UTF-8");
  }
  set_bytes(state, bytes.size());
}

void stream_validator(benchmark::State& state, TextKind kind) {
  const std::string_view bytes = text(kind);
  for (auto _ : state) {
    vorpel::utf8::StreamValidator validator;
    for (std::size_t at = 0; at < bytes.size(); at += kStreamPiece) {
      validator.feed(bytes.substr(at, kStreamPiece));
    }
    bool valid = validator.finish();
    benchmark::DoNotOptimize(valid);
    if (!valid) state.SkipWithError("corpus is not valid UTF-8");
  }
  set_bytes(state, bytes.size());
}

// Looks for a byte that valid UTF-8 never holds, so the whole buffer is read.
void memchr_floor(benchmark::State& state, TextKind kind) {
  const std::string& bytes = text(kind);
  for (auto _ : state) {
    const void* found = std::memchr(bytes.data(), 0xFF, bytes.size());
    benchmark::DoNotOptimize(found);
  }
  set_bytes(state, bytes.size());
}

void memcpy_floor(benchmark::State& state, TextKind kind) {
  const std::string& bytes = text(kind);
  std::vector<char> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  }
  set_bytes(state, bytes.size());
}

BENCHMARK_CAPTURE(is_valid, ascii, TextKind::Ascii);
BENCHMARK_CAPTURE(is_valid, mixed, TextKind::Mixed);
BENCHMARK_CAPTURE(is_valid, history, TextKind::History);
BENCHMARK_CAPTURE(stream_validator, ascii, TextKind::Ascii);
BENCHMARK_CAPTURE(stream_validator, mixed, TextKind::Mixed);
BENCHMARK_CAPTURE(memchr_floor, ascii, TextKind::Ascii);
BENCHMARK_CAPTURE(memcpy_floor, ascii, TextKind::Ascii);

}  // namespace

BENCHMARK_MAIN();
