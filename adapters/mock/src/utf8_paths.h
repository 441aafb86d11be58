// The UTF-8 scan paths behind utf8.h and the choice among them; for the
// UTF-8 code, its tests, fuzzer and benchmark only. Every path gives the
// same verdict for every input.
#pragma once

#include <cstddef>
#include <span>

namespace vorpel::utf8 {

// How a buffer ends: invalid somewhere, or valid up to an incomplete (but
// so far well-formed) sequence of `tail` bytes at its end. A scan starts
// fresh: the buffer's first byte follows nothing.
struct ScanResult {
  bool invalid;
  std::size_t tail;
};
using ScanFunction = ScanResult (*)(const unsigned char* bytes, std::size_t size);

enum class Path { portable, sse2, avx2 };
const char* path_name(Path path);

// The paths this build holds and this processor runs (the first call may
// ask the processor), the portable one first and the stream path last.
// Only these may be scanned.
std::span<const Path> available_paths();
ScanFunction scan_function(Path path);

// The path of `is_valid`, fixed by the build, so that short texts such as
// arguments never wait for a question to the processor.
Path whole_buffer_path();
// The path of `StreamValidator`, chosen once at its first call: the fastest
// this processor runs, or the one the build forces (VORPEL_UTF8_PATH).
Path stream_path();
// Whether `stream_path` has made its choice in this process yet, and
// whether anything has asked the processor.
bool stream_path_chosen();
bool processor_asked();

// What a build holds: its block paths, and whether its AVX2 path waits for
// the processor's answer (a build that forces AVX2 takes it unasked).
struct PathBuild {
  bool sse2;
  bool avx2;
  bool ask_processor;
};
PathBuild this_build();

// The choices above as functions of a build and of the processor's answer,
// which `runs_avx2` gives: called only where the build asks, and at most
// once. A build that asks takes AVX2 only on a yes, and never for whole
// buffers.
using ProcessorQuestion = bool (*)();
Path whole_buffer_path_of(const PathBuild& build);
Path stream_path_of(const PathBuild& build, ProcessorQuestion runs_avx2);
// The list of `available_paths`: AVX2 only where the stream may take it.
struct PathList {
  Path paths[3];
  std::size_t count;
};
PathList available_paths_of(const PathBuild& build, ProcessorQuestion runs_avx2);

// One scan per path. The block paths exist only where the build has them
// (see available_paths); each hands what its blocks leave to the portable
// scan, from the point that resume_point gives.
ScanResult scan_portable(const unsigned char* bytes, std::size_t size);
ScanResult scan_sse2(const unsigned char* bytes, std::size_t size);
ScanResult scan_avx2(const unsigned char* bytes, std::size_t size);

// Where the portable scan must go on after blocks that end at `blocks_end`:
// there, or at the lead byte of a sequence that the blocks cut off, which
// is checked again whole.
std::size_t resume_point(const unsigned char* bytes, std::size_t blocks_end);

}  // namespace vorpel::utf8
