// Which UTF-8 scan runs where (see utf8_paths.h). The build says which
// paths it holds (VORPEL_UTF8_SSE2, VORPEL_UTF8_AVX2) and whether the AVX2
// one waits for the processor's answer (VORPEL_UTF8_ASK_PROCESSOR); with
// VORPEL_UTF8_PATH forcing a path, it holds that one alone and asks nothing.
#include "cpu_features.h"
#include "utf8_paths.h"

namespace vorpel::utf8 {
namespace {

constexpr PathBuild kBuild = {VORPEL_UTF8_SSE2, VORPEL_UTF8_AVX2, VORPEL_UTF8_ASK_PROCESSOR};

#if VORPEL_UTF8_ASK_PROCESSOR
constexpr ProcessorQuestion kAskProcessor = cpu::runs_avx2;
#else
constexpr ProcessorQuestion kAskProcessor = nullptr;  // a build that does not ask holds no question
#endif

bool chosen = false;

// Asked once, by the first caller that needs it.
Path fastest_path() {
  static const Path path = stream_path_of(kBuild, kAskProcessor);
  return path;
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
  // The answer that the stream path holds, so that the processor is asked once.
  static const PathList available = available_paths_of(kBuild, [] { return fastest_path() == Path::avx2; });
  return {available.paths, available.count};
}

ScanFunction scan_function(Path path) {
  if constexpr (kBuild.avx2) {
    if (path == Path::avx2) return scan_avx2;
  }
  if constexpr (kBuild.sse2) {
    if (path == Path::sse2) return scan_sse2;
  }
  return scan_portable;
}

Path whole_buffer_path() { return whole_buffer_path_of(kBuild); }

Path stream_path() {
  static const Path path = [] {
    chosen = true;
    return fastest_path();
  }();
  return path;
}

bool stream_path_chosen() { return chosen; }
bool processor_asked() {
#if VORPEL_UTF8_ASK_PROCESSOR
  return cpu::processor_asked();
#else
  return false;
#endif
}

PathBuild this_build() { return kBuild; }

Path whole_buffer_path_of(const PathBuild& build) {
  if (build.avx2 && !build.ask_processor) return Path::avx2;
  return build.sse2 ? Path::sse2 : Path::portable;
}

Path stream_path_of(const PathBuild& build, ProcessorQuestion runs_avx2) {
  if (build.avx2 && (!build.ask_processor || runs_avx2())) return Path::avx2;
  return whole_buffer_path_of(build);
}

PathList available_paths_of(const PathBuild& build, ProcessorQuestion runs_avx2) {
  PathList list{{Path::portable}, 1};
  if (build.sse2) list.paths[list.count++] = Path::sse2;
  if (stream_path_of(build, runs_avx2) == Path::avx2) list.paths[list.count++] = Path::avx2;
  return list;
}

}  // namespace vorpel::utf8
