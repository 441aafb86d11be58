// Questions to the processor that the program asks at run time. Each is
// asked only by the code that needs the answer, when it first needs it.
#pragma once

namespace vorpel::cpu {

// Whether AVX2 instructions run here: the processor has them and the
// operating system saves the 256-bit registers across context switches.
bool runs_avx2();

}  // namespace vorpel::cpu
