// Linked into every Windows test program: with VORPEL_TEST_NO_SKIPS set
// (the hosted Windows job sets it), a skipped test fails the program, since
// there every test can run and a skip would pass for a test that never ran.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

class NoSkips : public testing::Environment {
 public:
  void TearDown() override {
    const char* wanted = std::getenv("VORPEL_TEST_NO_SKIPS");
    if (wanted == nullptr || *wanted == '\0') return;
    const testing::UnitTest& unit = *testing::UnitTest::GetInstance();
    std::string skipped;
    for (int suite = 0; suite < unit.total_test_suite_count(); ++suite) {
      const testing::TestSuite& tests = *unit.GetTestSuite(suite);
      for (int test = 0; test < tests.total_test_count(); ++test) {
        const testing::TestInfo& info = *tests.GetTestInfo(test);
        if (info.result()->Skipped()) skipped += std::string(" ") + tests.name() + "." + info.name();
      }
    }
    if (!skipped.empty()) ADD_FAILURE() << "skipped where every test must run (VORPEL_TEST_NO_SKIPS):" << skipped;
  }
};

testing::Environment* const registered = testing::AddGlobalTestEnvironment(new NoSkips);

}  // namespace
