// Which vorpel the black-box tests start: the one just built (VORPEL_BINARY),
// unless the environment variable VORPEL_TEST_BINARY names another, e.g. an
// installed one, the Debian package's or one unpacked from an archive.
#pragma once

#include "child_process.h"

namespace vorpel::test {

// VORPEL_TEST_BINARY made absolute (tests may change the child's working
// directory), or VORPEL_BINARY when the variable is unset or empty.
std::string binary_under_test();

// `run_spec` with the built binary replaced by binary_under_test() wherever
// it appears: as the program, or as an argument that a shell or the
// launcher is to start.
RunSpec with_binary_under_test(RunSpec run_spec);

}  // namespace vorpel::test
