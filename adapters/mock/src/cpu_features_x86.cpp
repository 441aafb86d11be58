// The processor questions of cpu_features.h on x86-64, through CPUID and
// XGETBV. Built only with the AVX2 scan that needs them.
#include <cpuid.h>

#include "cpu_features.h"

namespace vorpel::cpu {
namespace {

constexpr unsigned kOsSavesState = 1u << 27;  // CPUID 1, ECX: OSXSAVE
constexpr unsigned kAvx = 1u << 28;           // CPUID 1, ECX
constexpr unsigned kAvx2 = 1u << 5;           // CPUID 7.0, EBX
constexpr unsigned kXmmAndYmmState = 0x6;     // XCR0: SSE and AVX register state

unsigned enabled_register_state() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

}  // namespace

bool runs_avx2() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) == 0) return false;
  // XGETBV exists only where OSXSAVE says so.
  if ((c & kOsSavesState) == 0 || (c & kAvx) == 0) return false;
  if ((enabled_register_state() & kXmmAndYmmState) != kXmmAndYmmState) return false;
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0) return false;
  return (b & kAvx2) != 0;
}

}  // namespace vorpel::cpu
