// The processor questions of cpu_features.h on x86-64, through CPUID and
// XGETBV. Built only with the AVX2 scan that needs them.
#include <cpuid.h>

#include "cpu_features.h"

namespace vorpel::cpu {
namespace {

bool asked = false;

unsigned enabled_register_state() {
  unsigned low = 0;
  unsigned high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return low;
}

}  // namespace

bool runs_avx2() {
  asked = true;
  Avx2Answers answers{};
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (__get_cpuid(1, &a, &b, &c, &d) != 0) answers.leaf1_ecx = c;
  if (may_read_xcr0(answers.leaf1_ecx)) answers.xcr0 = enabled_register_state();
  if (__get_cpuid_count(7, 0, &a, &b, &c, &d) != 0) answers.leaf7_ebx = b;
  return avx2_usable(answers);
}

bool processor_asked() { return asked; }

}  // namespace vorpel::cpu
