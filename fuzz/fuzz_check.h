// FUZZ_CHECK: the one assertion the fuzz targets use. A failed check names
// itself on standard error and aborts, so that libFuzzer keeps the input
// as a crash file and prints the stack.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace vorpel_fuzz {

[[noreturn]] inline void check_failed(const char* condition, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, condition);
  std::abort();
}

}  // namespace vorpel_fuzz

#define FUZZ_CHECK(condition) \
  ((condition) ? (void)0 : ::vorpel_fuzz::check_failed(#condition, __FILE__, __LINE__))
