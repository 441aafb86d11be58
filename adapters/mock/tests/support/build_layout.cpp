// Where the build puts each program, relative to the test executables'
// folder, comes from the build (VORPEL_LAYOUT_*); where that folder is now,
// from the running executable itself.
#include "build_layout.h"

#include <filesystem>
#include <string>

#include "posix_calls.h"

namespace vorpel::test {
namespace {

std::string beside_tests(const char* relative) {
  static const std::filesystem::path tests = std::filesystem::path(own_executable()).parent_path();
  return (tests / relative).lexically_normal().string();
}

}  // namespace

const char* built_program() {
  static const std::string path = beside_tests(VORPEL_LAYOUT_PROGRAM);
  return path.c_str();
}

const char* recorder_program() {
  static const std::string path = beside_tests(VORPEL_LAYOUT_RECORDER);
  return path.c_str();
}

const char* launcher_program() {
  static const std::string path = beside_tests(VORPEL_LAYOUT_LAUNCHER);
  return path.c_str();
}

}  // namespace vorpel::test
