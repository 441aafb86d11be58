// The paths that the program, the fuzzer and the benchmark are given
// (available_paths, stream_path) on a processor without AVX2, in a build
// that holds the AVX2 scan and asks the processor before taking it. The
// processor is a stand-in put in place before anything asks, so this
// executable is a process of its own; on a processor that runs AVX2, a
// list or a stream that ignored the answer would still pass elsewhere.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "utf8.h"
#include "utf8_paths.h"

namespace vorpel::utf8 {
namespace {

#if VORPEL_TEST_UTF8_ASK
std::vector<std::string> names(std::span<const Path> paths) {
  std::vector<std::string> result;
  for (const Path path : paths) result.emplace_back(path_name(path));
  return result;
}

// A processor with AVX and a system that saves its state (OSXSAVE, SSE
// and AVX state in XCR0), but without AVX2 in CPUID 7.0: each other bit
// set, so that only the AVX2 bit can say no.
int avx2_questions = 0;
bool no_avx2_cpuid(unsigned leaf, unsigned subleaf, cpu::CpuidRegisters& registers) {
  registers = {~0u, ~0u};
  if (leaf == 7 && subleaf == 0) {
    ++avx2_questions;
    registers.ebx &= ~(1u << 5);
  }
  return leaf <= 7;
}
unsigned all_state() { return ~0u; }
#endif

TEST(Utf8PathsWithoutAvx2, NeitherTheListNorTheStreamTakesAvx2) {
#if VORPEL_TEST_UTF8_ASK
  ASSERT_TRUE(cpu::stand_in_for_this_processor({no_avx2_cpuid, all_state})) << "the processor was asked before";
  std::vector<std::string> expected = {"portable"};
  if (VORPEL_TEST_UTF8_SSE2) expected.emplace_back("sse2");

  EXPECT_EQ(names(available_paths()), expected);
  StreamValidator validator;
  validator.feed("\xc3\xa9\xe2\x82\xac");
  EXPECT_TRUE(validator.finish());
  EXPECT_EQ(path_name(stream_path()), expected.back());
  EXPECT_EQ(names(available_paths()), expected) << "the list changed once the stream chose";
  // One question, shared by the list and the stream.
  EXPECT_EQ(avx2_questions, 1);
#else
  GTEST_SKIP() << "this build does not ask the processor, so there is none to stand in for";
#endif
}

}  // namespace
}  // namespace vorpel::utf8
