// The choice of the streamed validator's path: made at its first use and
// never before, so that modes that never stream validate nothing and ask
// the processor nothing, and the fastest path this processor runs. One
// test alone in this executable, so that no other test has chosen first.
#include <gtest/gtest.h>

#include <string>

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
  // What start-up and the other modes call: arguments, variables, messages.
  const std::string text = std::string(300, 'a') + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  EXPECT_TRUE(is_valid(text));
  EXPECT_EQ(to_valid_lossy(text), text);
  EXPECT_TRUE(decode("\xc3\xa9").valid);
  EXPECT_FALSE(stream_path_chosen()) << "the whole-buffer check chose the stream path";

  StreamValidator validator;
  validator.feed(text);
  EXPECT_TRUE(validator.finish());
  ASSERT_TRUE(stream_path_chosen());

  EXPECT_EQ(path_name(stream_path()), path_name(expected_stream_path()));
  // The fastest: the one that tests and benchmarks list last.
  EXPECT_EQ(stream_path(), available_paths().back());
  EXPECT_EQ(available_paths().front(), Path::portable);
}

}  // namespace
}  // namespace vorpel::utf8
