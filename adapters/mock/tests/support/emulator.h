// Whether the tests run under a user-mode emulator (a cross build run by
// cmake/qemu-run.sh), where a few process facts differ from a
// native run; the tests that rest on them skip those checks there.
#pragma once

#include <cstdlib>
#include <string_view>

namespace vorpel::test {

inline bool under_emulator() { return std::getenv("VORPEL_TEST_EMULATOR") != nullptr; }

// binfmt_misc opens every started program for the emulator (flag O); that
// descriptor takes the lowest free slot, so a closed standard slot is
// found open when the program starts.
inline bool emulator_holds_program_descriptor() {
  const char* emulator = std::getenv("VORPEL_TEST_EMULATOR");
  return emulator != nullptr && std::string_view(emulator).find("exec-fd") != std::string_view::npos;
}

inline constexpr const char* kEmulatorProgramDescriptor =
    "binfmt_misc with flag O opens each started program into the lowest free slot, so fd 0 of a program "
    "started with stdin closed holds the program's own file (measured: /proc/<pid>/fd/0 -> the vorpel "
    "binary, and the orchestrator child found fds {0, 1, 2} instead of {1, 2})";

// qemu-user runs a vfork-style spawn as a plain fork, so an execve that
// fails in the child cannot reach the parent as the spawn's error: the
// child ends with exit code 127 instead.
inline constexpr const char* kEmulatedExecFailure =
    "under qemu-user a failed execve in the spawned child comes back as exit code 127, "
    "not as the spawn's error (measured: Ok(ExitStatus(ExitStatus(127))))";

}  // namespace vorpel::test
