// The programs that the tests start, found beside the running test
// executable in the build's own layout (the tests here, the helpers in
// support/, vorpel one folder up), never by the path the build had: the
// test programs of a build, copied elsewhere together, still find each
// other. VORPEL_TEST_BINARY still names another vorpel (binary_under_test.h).
#pragma once

namespace vorpel::test {

// Each an absolute path, worked out once.
const char* built_program();
const char* recorder_program();
const char* launcher_program();

}  // namespace vorpel::test

#define VORPEL_BINARY (::vorpel::test::built_program())
#define VORPEL_RECORDER (::vorpel::test::recorder_program())
#define VORPEL_LAUNCHER (::vorpel::test::launcher_program())
