// Which UTF-8 scan runs where (see utf8_paths.h). The build says which
// paths it holds (VORPEL_UTF8_SSE2, VORPEL_UTF8_AVX2) and whether the AVX2
// one waits for the processor's answer (VORPEL_UTF8_ASK_PROCESSOR); with
// VORPEL_UTF8_PATH forcing a path, it holds that one alone and asks nothing.
#include "cpu_features.h"
#include "utf8_paths.h"

namespace vorpel::utf8 {
namespace {

constexpr bool kHaveSse2 = VORPEL_UTF8_SSE2;
constexpr bool kHaveAvx2 = VORPEL_UTF8_AVX2;
constexpr bool kAskProcessor = VORPEL_UTF8_ASK_PROCESSOR;

bool chosen = false;

bool avx2_runs_here() {
  if constexpr (!kHaveAvx2) {
    return false;
  } else if constexpr (kAskProcessor) {
    static const bool answer = cpu::runs_avx2();
    return answer;
  } else {
    return true;
  }
}

Path choose_stream_path() {
  chosen = true;
  return avx2_runs_here() ? Path::avx2 : whole_buffer_path();
}

}  // namespace

const char* path_name(Path path) {
  switch (path) {
    case Path::portable: return "portable";
    case Path::sse2: return "sse2";
    case Path::avx2: return "avx2";
  }
  return "?";
}

std::span<const Path> available_paths() {
  static const struct Available {
    Path paths[3];
    std::size_t count;
  } available = [] {
    Available a{{Path::portable}, 1};
    if (kHaveSse2) a.paths[a.count++] = Path::sse2;
    if (avx2_runs_here()) a.paths[a.count++] = Path::avx2;
    return a;
  }();
  return {available.paths, available.count};
}

ScanFunction scan_function(Path path) {
  if constexpr (kHaveAvx2) {
    if (path == Path::avx2) return scan_avx2;
  }
  if constexpr (kHaveSse2) {
    if (path == Path::sse2) return scan_sse2;
  }
  return scan_portable;
}

Path whole_buffer_path() {
  if (kHaveAvx2 && !kAskProcessor) return Path::avx2;
  return kHaveSse2 ? Path::sse2 : Path::portable;
}

Path stream_path() {
  static const Path path = choose_stream_path();
  return path;
}

bool stream_path_chosen() { return chosen; }

}  // namespace vorpel::utf8
