// Questions to the processor that the program asks at run time. Each is
// asked only by the code that needs the answer, when it first needs it;
// what the answers mean is decided apart from the asking, by pure functions
// that every build holds and tests can feed with any answers.
#pragma once

namespace vorpel::cpu {

// What the processor and the system answer about AVX2. A CPUID leaf that
// the processor lacks answers 0; XCR0 is 0 where it may not be read.
struct Avx2Answers {
  unsigned leaf1_ecx;  // CPUID 1: OSXSAVE, AVX
  unsigned leaf7_ebx;  // CPUID 7.0: AVX2
  unsigned xcr0;       // XGETBV 0: the register state the system saves
};

// Whether XGETBV may run at all: only where the system has set OSXSAVE,
// anywhere else it is an invalid instruction.
bool may_read_xcr0(unsigned leaf1_ecx);

// Whether AVX2 instructions run, given the answers: the processor has them
// and the system saves the 256-bit registers across context switches.
bool avx2_usable(const Avx2Answers& answers);

// Asks this processor (x86-64 builds with the AVX2 scan only), and
// whether anything has asked it yet.
bool runs_avx2();
bool processor_asked();

}  // namespace vorpel::cpu
