// The choice of the UTF-8 scan paths. The streamed validator's path is made
// at its first use and never before, so that modes that never stream
// validate nothing and ask the processor nothing, and it is the fastest
// path this processor runs; the live choice is one test, the first in this
// executable, so that no other test has chosen first. The rest hold the
// choice, as pure functions of the build and of the processor's answers,
// against a table, and each path against its own scan.
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "cpu_features.h"
#include "utf8.h"
#include "utf8_paths.h"

namespace vorpel::utf8 {
namespace {

// The path the streamed validator must take here. The build says which
// paths it holds (VORPEL_TEST_UTF8_*); where AVX2 waits for the
// processor's answer, GCC's own view of the processor is a second opinion
// on the CPUID and XGETBV check. Elsewhere that answer is taken as given.
Path expected_stream_path() {
  if (VORPEL_TEST_UTF8_AVX2 && !VORPEL_TEST_UTF8_ASK) return Path::avx2;
  if (VORPEL_TEST_UTF8_AVX2) {
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    return __builtin_cpu_supports("avx2") ? Path::avx2 : Path::sse2;
#else
    return available_paths().back();
#endif
  }
  return VORPEL_TEST_UTF8_SSE2 ? Path::sse2 : Path::portable;
}

TEST(Utf8Paths, TheStreamPathIsChosenAtItsFirstUseAndIsTheFastestThatRuns) {
  EXPECT_FALSE(stream_path_chosen()) << "chosen before main";
  EXPECT_FALSE(processor_asked()) << "asked before main";
  // What start-up and the other modes call: arguments, variables, messages.
  const std::string text = std::string(300, 'a') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_TRUE(is_valid(text));
  EXPECT_EQ(to_valid_lossy(text), text);
  EXPECT_TRUE(decode("\xc3\xa9").valid);
  EXPECT_FALSE(stream_path_chosen()) << "the whole-buffer check chose the stream path";
  EXPECT_FALSE(processor_asked()) << "the whole-buffer check asked the processor";

  StreamValidator validator;
  validator.feed(text);
  EXPECT_TRUE(validator.finish());
  ASSERT_TRUE(stream_path_chosen());
  EXPECT_EQ(processor_asked(), bool{VORPEL_TEST_UTF8_ASK}) << "asked where the build forces its path";

  EXPECT_EQ(path_name(stream_path()), path_name(expected_stream_path()));
  // The fastest: the one that tests and benchmarks list last.
  EXPECT_EQ(stream_path(), available_paths().back());
  EXPECT_EQ(available_paths().front(), Path::portable);
}

// The build as CMake configured it. A build that holds AVX2 without being
// told to (VORPEL_UTF8_PATH=auto) must ask before taking it: run on a
// processor without AVX2, its first AVX2 instruction would end it.
TEST(Utf8Paths, ABuildThatChoosesItsPathAsksTheProcessor) {
  const PathBuild build = this_build();
  EXPECT_EQ(build.sse2, bool{VORPEL_TEST_UTF8_SSE2});
  EXPECT_EQ(build.avx2, bool{VORPEL_TEST_UTF8_AVX2});
  EXPECT_EQ(build.ask_processor, VORPEL_TEST_UTF8_AVX2 && VORPEL_TEST_UTF8_PATH_AUTO);
  if (build.ask_processor) {
    EXPECT_NE(whole_buffer_path(), Path::avx2);
  }
}

// Path names, for messages that say which path is where.
std::vector<std::string> names(std::span<const Path> paths) {
  std::vector<std::string> result;
  for (const Path path : paths) result.emplace_back(path_name(path));
  return result;
}

// Stand-ins for the processor: what it answers, and how often it was asked.
int questions = 0;
bool says_yes() {
  ++questions;
  return true;
}
bool says_no() {
  ++questions;
  return false;
}

TEST(Utf8Paths, EachBuildTakesThePathsItsAnswerAllows) {
  constexpr PathBuild kAuto = {true, true, true};  // x86-64 with AVX2 in the compiler
  constexpr PathBuild kForcedAvx2 = {false, true, false};
  constexpr PathBuild kForcedSse2 = {true, false, false};  // also auto where the compiler lacks AVX2
  constexpr PathBuild kPortable = {false, false, false};  // also aarch64
  struct Case {
    const char* label;
    PathBuild build;
    ProcessorQuestion answer;
    Path whole_buffer;
    Path stream;
    std::vector<Path> available;  // what tests, fuzzer and benchmark scan
    int questions;
  };
  const Case cases[] = {
      {"auto, AVX2 runs", kAuto, says_yes, Path::sse2, Path::avx2, {Path::portable, Path::sse2, Path::avx2}, 1},
      {"auto, no AVX2", kAuto, says_no, Path::sse2, Path::sse2, {Path::portable, Path::sse2}, 1},
      {"AVX2 forced", kForcedAvx2, says_no, Path::avx2, Path::avx2, {Path::portable, Path::avx2}, 0},
      {"SSE2 forced", kForcedSse2, says_yes, Path::sse2, Path::sse2, {Path::portable, Path::sse2}, 0},
      {"portable", kPortable, says_yes, Path::portable, Path::portable, {Path::portable}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    questions = 0;
    EXPECT_STREQ(path_name(whole_buffer_path_of(c.build)), path_name(c.whole_buffer));
    EXPECT_EQ(questions, 0) << "the whole-buffer path asked";
    EXPECT_STREQ(path_name(stream_path_of(c.build, c.answer)), path_name(c.stream));
    EXPECT_EQ(questions, c.questions);
    questions = 0;
    const PathList available = available_paths_of(c.build, c.answer);
    EXPECT_EQ(names(std::span<const Path>(available.paths, available.count)), names(c.available));
    EXPECT_EQ(questions, c.questions);
  }
}

// CPUID and XGETBV answers, bit by bit: AVX2 needs the instructions (AVX,
// AVX2) and a system that saves the 256-bit registers (OSXSAVE, then both
// SSE and AVX state in XCR0). XCR0 is given as set wherever the row is
// about another bit, so that each row turns on its own bit alone.
constexpr unsigned kOsxsave = 1u << 27;
constexpr unsigned kAvx = 1u << 28;
constexpr unsigned kAvx2 = 1u << 5;
constexpr unsigned kSseState = 1u << 1;
constexpr unsigned kAvxState = 1u << 2;
constexpr unsigned kX87State = 1u << 0;
constexpr unsigned kAllState = kX87State | kSseState | kAvxState;

TEST(Utf8Paths, Avx2RunsOnlyWhereTheProcessorAndTheSystemBothSaySo) {
  struct Case {
    const char* label;
    cpu::Avx2Answers answers;
    bool may_read_xcr0;
    bool usable;
  };
  const Case cases[] = {
      {"everything present", {kOsxsave | kAvx, kAvx2, kAllState}, true, true},
      {"everything present, XCR0 without x87", {kOsxsave | kAvx, kAvx2, kSseState | kAvxState}, true, true},
      {"no AVX2", {kOsxsave | kAvx, 0, kAllState}, true, false},
      {"AVX2 without AVX", {kOsxsave, kAvx2, kAllState}, true, false},
      {"AVX2 without OSXSAVE", {kAvx, kAvx2, kAllState}, false, false},
      {"AVX2, the 256-bit state not enabled", {kOsxsave | kAvx, kAvx2, kX87State | kSseState}, true, false},
      {"AVX2, only the 256-bit state enabled", {kOsxsave | kAvx, kAvx2, kAvxState}, true, false},
      {"AVX2, XCR0 empty", {kOsxsave | kAvx, kAvx2, 0}, true, false},
      {"no leaf answered", {0, 0, 0}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(cpu::may_read_xcr0(c.answers.leaf1_ecx), c.may_read_xcr0);
    EXPECT_EQ(cpu::avx2_usable(c.answers), c.usable);
  }
}

// A processor of the test's own: its highest CPUID leaf and what the
// leaves and XCR0 answer. Every register, leaf and subleaf that the AVX2
// question has no use for answers all bits set, so that asking it shows.
struct StandInProcessor {
  unsigned highest_leaf;
  unsigned leaf1_ecx;
  unsigned leaf7_ebx;
  unsigned xcr0;
};
StandInProcessor stand_in{};
int xcr0_reads = 0;

bool stand_in_cpuid(unsigned leaf, unsigned subleaf, cpu::CpuidRegisters& registers) {
  if (leaf > stand_in.highest_leaf) return false;
  registers = {~0u, ~0u};
  if (leaf == 1) registers.ecx = stand_in.leaf1_ecx;
  if (leaf == 7 && subleaf == 0) registers.ebx = stand_in.leaf7_ebx;
  return true;
}
unsigned stand_in_xcr0() {
  ++xcr0_reads;
  return stand_in.xcr0;
}

// What the questions to a processor give: each bit as it answered, and
// XCR0 read only where OSXSAVE is set, since anywhere else XGETBV is an
// invalid instruction and would end the program.
TEST(Utf8Paths, TheProcessorIsAskedOnlyWhatItMayAnswer) {
  constexpr StandInProcessor kEverything = {7, kOsxsave | kAvx, kAvx2, kAllState};
  struct Case {
    const char* label;
    StandInProcessor processor;
    cpu::Avx2Answers answers;
    int xcr0_reads;
    bool usable;
  };
  const Case cases[] = {
      {"everything present", kEverything, {kOsxsave | kAvx, kAvx2, kAllState}, 1, true},
      {"no OSXSAVE", {7, kAvx, kAvx2, kAllState}, {kAvx, kAvx2, 0}, 0, false},
      {"no OSXSAVE, XCR0 would say yes", {7, kAvx, kAvx2, kSseState | kAvxState}, {kAvx, kAvx2, 0}, 0, false},
      {"no AVX", {7, kOsxsave, kAvx2, kAllState}, {kOsxsave, kAvx2, kAllState}, 1, false},
      {"no AVX2", {7, kOsxsave | kAvx, 0, kAllState}, {kOsxsave | kAvx, 0, kAllState}, 1, false},
      {"no SSE state", {7, kOsxsave | kAvx, kAvx2, kX87State | kAvxState},
       {kOsxsave | kAvx, kAvx2, kX87State | kAvxState}, 1, false},
      {"no AVX state", {7, kOsxsave | kAvx, kAvx2, kX87State | kSseState},
       {kOsxsave | kAvx, kAvx2, kX87State | kSseState}, 1, false},
      {"no leaf 7", {6, kOsxsave | kAvx, kAvx2, kAllState}, {kOsxsave | kAvx, 0, kAllState}, 1, false},
      {"no leaf 1", {0, kOsxsave | kAvx, kAvx2, kAllState}, {0, 0, 0}, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    stand_in = c.processor;
    xcr0_reads = 0;
    const cpu::Avx2Answers answers = cpu::ask({stand_in_cpuid, stand_in_xcr0});
    EXPECT_EQ(xcr0_reads, c.xcr0_reads);
    EXPECT_EQ(answers.leaf1_ecx, c.answers.leaf1_ecx);
    EXPECT_EQ(answers.leaf7_ebx, c.answers.leaf7_ebx);
    EXPECT_EQ(answers.xcr0, c.answers.xcr0);
    EXPECT_EQ(cpu::avx2_usable(answers), c.usable);
  }
}

// Each path, where the build holds it, runs its own scan; a path the build
// lacks falls back to the portable one.
TEST(Utf8Paths, EachPathRunsItsOwnScan) {
  EXPECT_EQ(scan_function(Path::portable), &scan_portable);
#if VORPEL_TEST_UTF8_SSE2
  EXPECT_EQ(scan_function(Path::sse2), &scan_sse2);
#else
  EXPECT_EQ(scan_function(Path::sse2), &scan_portable);
#endif
#if VORPEL_TEST_UTF8_AVX2
  EXPECT_EQ(scan_function(Path::avx2), &scan_avx2);
#else
  EXPECT_EQ(scan_function(Path::avx2), &scan_portable);
#endif
}

}  // namespace
}  // namespace vorpel::utf8
