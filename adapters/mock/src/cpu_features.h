// Questions to the processor that the program asks at run time. Each is
// asked only by the code that needs the answer, when it first needs it;
// what the answers mean, and which questions may be asked at all, is
// decided apart from the instructions that ask, by pure functions that
// every build holds and tests can feed with any processor.
#pragma once

namespace vorpel::cpu {

// What the processor and the system answer about AVX2. A CPUID leaf that
// the processor lacks answers 0; XCR0 is 0 where it may not be read.
struct Avx2Answers {
  unsigned leaf1_ecx;  // CPUID 1: OSXSAVE, AVX
  unsigned leaf7_ebx;  // CPUID 7.0: AVX2
  unsigned xcr0;       // XGETBV 0: the register state the system saves
};

// The instructions that ask, one function each, so that a test can stand
// in for the processor. `cpuid` gives EBX and ECX of a leaf and subleaf,
// and false where the processor lacks the leaf.
struct CpuidRegisters {
  unsigned ebx;
  unsigned ecx;
};
struct Processor {
  bool (*cpuid)(unsigned leaf, unsigned subleaf, CpuidRegisters& registers);
  unsigned (*xcr0)();
};

// Whether XGETBV may run at all: only where the system has set OSXSAVE,
// anywhere else it is an invalid instruction.
bool may_read_xcr0(unsigned leaf1_ecx);

// The answers that `processor` gives, XCR0 read only where it may be.
Avx2Answers ask(const Processor& processor);

// Whether AVX2 instructions run, given the answers: the processor has them
// and the system saves the 256-bit registers across context switches.
bool avx2_usable(const Avx2Answers& answers);

// Asks this processor (x86-64 builds with the AVX2 scan only), and
// whether anything has asked it yet.
bool runs_avx2();
bool processor_asked();

// For tests of what the program makes of the answers: `stand_in` answers
// runs_avx2 in place of this processor. False, and nothing replaced, once
// the processor has been asked, since that answer is already in use.
bool stand_in_for_this_processor(const Processor& stand_in);

}  // namespace vorpel::cpu
