// In-process speed of the UTF-8 validator that the echo mode runs over
// everything it reads, beside memchr and memcpy of the same buffer as the
// floor that memory itself sets. The buffer is the size of one echo read,
// so it sits in cache as a freshly read chunk would.
#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>
#include <string>
#include <vector>

#include "corpus.h"
#include "utf8.h"
#include "utf8_paths.h"

namespace {

using vorpel::bench::TextKind;

constexpr std::size_t kBufferSize = 128 * 1024;
// Pieces of a size that splits characters, so the carry is exercised.
constexpr std::size_t kStreamPiece = 4093;
// The pieces echo feeds from a pipe: one pipe buffer per read.
constexpr std::size_t kPipeRead = 64 * 1024;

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

// One scan path alone, on the whole buffer: each path the build holds and
// the processor runs, so that a run shows them side by side.
void scan_path(benchmark::State& state, vorpel::utf8::Path path, TextKind kind) {
  const std::string& bytes = text(kind);
  const auto scan = vorpel::utf8::scan_function(path);
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  for (auto _ : state) {
    const vorpel::utf8::ScanResult r = scan(data, bytes.size());
    bool valid = !r.invalid && r.tail == 0;
    benchmark::DoNotOptimize(valid);
    if (!valid) state.SkipWithError("corpus is not valid UTF-8");
  }
  set_bytes(state, bytes.size());
}

void stream_validator(benchmark::State& state, TextKind kind, std::size_t piece) {
  const std::string_view bytes = text(kind);
  for (auto _ : state) {
    vorpel::utf8::StreamValidator validator;
    for (std::size_t at = 0; at < bytes.size(); at += piece) validator.feed(bytes.substr(at, piece));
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
BENCHMARK_CAPTURE(stream_validator, ascii, TextKind::Ascii, kStreamPiece);
BENCHMARK_CAPTURE(stream_validator, mixed, TextKind::Mixed, kStreamPiece);
BENCHMARK_CAPTURE(stream_validator, history, TextKind::History, kStreamPiece);
BENCHMARK_CAPTURE(stream_validator, mixed_pipe_reads, TextKind::Mixed, kPipeRead);
BENCHMARK_CAPTURE(memchr_floor, ascii, TextKind::Ascii);
BENCHMARK_CAPTURE(memcpy_floor, ascii, TextKind::Ascii);

// Names such as scan/avx2/mixed.
void register_paths() {
  constexpr std::pair<const char*, TextKind> kKinds[] = {
      {"ascii", TextKind::Ascii}, {"mixed", TextKind::Mixed}, {"history", TextKind::History}};
  for (const vorpel::utf8::Path path : vorpel::utf8::available_paths()) {
    for (const auto& [name, kind] : kKinds) {
      const std::string label = std::string("scan/") + vorpel::utf8::path_name(path) + "/" + name;
      benchmark::RegisterBenchmark(label.c_str(), scan_path, path, kind);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_paths();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
