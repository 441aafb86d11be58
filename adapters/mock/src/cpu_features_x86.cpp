// The processor questions of cpu_features.h on x86-64: the only place that
// runs CPUID and XGETBV. Built only with the AVX2 scan that needs them.
#include <cpuid.h>

#include "cpu_features.h"

namespace vorpel::cpu {
namespace {

bool asked = false;

bool this_cpuid(unsigned leaf, unsigned subleaf, CpuidRegisters& registers) {
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid_count(leaf, subleaf, &a, &b, &c, &d) == 0) return false;
  registers = {b, c};
  return true;
}

unsigned this_xcr0() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

// The processor that runs_avx2 asks: this one, or a test's stand-in.
Processor asked_processor{this_cpuid, this_xcr0};

}  // namespace

bool runs_avx2() {
  asked = true;
  return avx2_usable(ask(asked_processor));
}

bool processor_asked() { return asked; }

bool stand_in_for_this_processor(const Processor& stand_in) {
  if (asked) return false;
  asked_processor = stand_in;
  return true;
}

}  // namespace vorpel::cpu
