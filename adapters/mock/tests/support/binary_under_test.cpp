// The override of the program under test (see binary_under_test.h).
#include "binary_under_test.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>

namespace vorpel::test {

// Reads the environment on every call and puts the chosen path into a RunSpec by exact string
// comparison.
std::string binary_under_test() {
  const char* chosen = std::getenv("VORPEL_TEST_BINARY");
  if (chosen == nullptr || *chosen == '\0') return VORPEL_BINARY;
  return std::filesystem::absolute(chosen).string();
}

RunSpec with_binary_under_test(RunSpec run_spec) {
  const std::string built = VORPEL_BINARY;
  const std::string chosen = binary_under_test();
  if (run_spec.program == built) run_spec.program = chosen;
  // Only arguments equal to the whole built path change; a longer string that contains it stays as
  // it is.
  std::replace(run_spec.args.begin(), run_spec.args.end(), built, chosen);
  return run_spec;
}

}  // namespace vorpel::test
