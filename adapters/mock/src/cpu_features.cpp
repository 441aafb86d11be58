// What the processor's answers of cpu_features.h mean: pure, built for
// every target, so that the decision is tested wherever the suite runs.
#include "cpu_features.h"

namespace vorpel::cpu {
namespace {

constexpr unsigned kOsSavesState = 1u << 27;  // CPUID 1, ECX: OSXSAVE
constexpr unsigned kAvx = 1u << 28;           // CPUID 1, ECX
constexpr unsigned kAvx2 = 1u << 5;           // CPUID 7.0, EBX
constexpr unsigned kXmmAndYmmState = 0x6;     // XCR0: SSE and AVX register state

}  // namespace

bool may_read_xcr0(unsigned leaf1_ecx) { return (leaf1_ecx & kOsSavesState) != 0; }

Avx2Answers ask(const Processor& processor) {
  Avx2Answers answers{};
  CpuidRegisters registers{};
  if (processor.cpuid(1, 0, registers)) answers.leaf1_ecx = registers.ecx;
  if (may_read_xcr0(answers.leaf1_ecx)) answers.xcr0 = processor.xcr0();
  registers = {};
  if (processor.cpuid(7, 0, registers)) answers.leaf7_ebx = registers.ebx;
  return answers;
}

bool avx2_usable(const Avx2Answers& answers) {
  if (!may_read_xcr0(answers.leaf1_ecx) || (answers.leaf1_ecx & kAvx) == 0) return false;
  if ((answers.xcr0 & kXmmAndYmmState) != kXmmAndYmmState) return false;
  return (answers.leaf7_ebx & kAvx2) != 0;
}

}  // namespace vorpel::cpu
