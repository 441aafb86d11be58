// The EINTR helper repeats interrupted calls and nothing else.
#include <gtest/gtest.h>

#include <cerrno>

#include "retry.h"

namespace vorpel::platform {
namespace {

// A call that fails with each of `errors` in turn, then succeeds with 7.
struct ScriptedCall {
  std::vector<int> errors;
  int calls = 0;
  int operator()() {
    if (static_cast<std::size_t>(calls) < errors.size()) {
      errno = errors[static_cast<std::size_t>(calls++)];
      return -1;
    }
    ++calls;
    return 7;
  }
};

TEST(RetryInterrupted, RepeatsOnlyInterruptedCalls) {
  ScriptedCall once{{EINTR}};
  EXPECT_EQ(retry_interrupted([&] { return once(); }), 7);
  EXPECT_EQ(once.calls, 2);

  ScriptedCall twice{{EINTR, EINTR}};
  EXPECT_EQ(retry_interrupted([&] { return twice(); }), 7);
  EXPECT_EQ(twice.calls, 3);

  ScriptedCall other{{EAGAIN}};
  EXPECT_EQ(retry_interrupted([&] { return other(); }), -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(other.calls, 1);
}

}  // namespace
}  // namespace vorpel::platform
