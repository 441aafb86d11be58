// Whether the tests run under a user-mode emulator (a cross build run by
// cmake/qemu-run.sh), where a few process facts differ from a native run;
// the tests that rest on them skip or relax those checks there. Each
// difference is one function here, of the emulator's setting, so that a
// test can show every one of them off where no emulator is set: natively,
// on a machine that only an emulator ran before, those checks run.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

namespace vorpel::test {

// VORPEL_TEST_EMULATOR as cmake/qemu-run.sh sets it; nullptr natively.
inline const char* emulator_setting() { return std::getenv("VORPEL_TEST_EMULATOR"); }

inline bool under_emulator(const char* setting = emulator_setting()) { return setting != nullptr; }

// binfmt_misc opens every started program for the emulator (flag O); that
// descriptor takes the lowest free slot, so a closed standard slot is
// found open when the program starts.
inline bool emulator_holds_program_descriptor(const char* setting = emulator_setting()) {
  return setting != nullptr && std::string_view(setting).find("exec-fd") != std::string_view::npos;
}

inline constexpr const char* kEmulatorProgramDescriptor =
    "binfmt_misc with flag O opens each started program into the lowest free slot, so fd 0 of a program "
    "started with stdin closed holds the program's own file (measured: /proc/<pid>/fd/0 -> the vorpel "
    "binary, and the orchestrator child found fds {0, 1, 2} instead of {1, 2})";

// qemu-user runs a vfork-style spawn as a plain fork, so an execve that
// fails in the child cannot reach the parent as the spawn's error: the
// child ends with exit code 127 instead.
inline bool emulator_turns_exec_failure_into_exit_code(const char* setting = emulator_setting()) {
  return under_emulator(setting);
}

inline constexpr const char* kEmulatedExecFailure =
    "under qemu-user a failed execve in the spawned child comes back as exit code 127, "
    "not as the spawn's error (measured: Ok(ExitStatus(ExitStatus(127))))";

// qemu-user catches every default-fatal signal on the host for its own
// use, and execve resets caught signals, so an ignored SIGPIPE is lost.
inline bool emulator_loses_ignored_signals_across_exec(const char* setting = emulator_setting()) {
  return under_emulator(setting);
}

// Whether the ELF program at `path` names an interpreter (PT_INTERP), that
// is, a loader starts it. Anything that is not a readable ELF program (a
// Mach-O one, which dyld starts) counts as having one.
inline bool program_has_a_loader(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  constexpr std::uint64_t pt_interp = 3;
  if (bytes.size() < 64 || bytes.compare(0, 4, "\x7f" "ELF") != 0) return true;
  const bool wide = bytes[4] == 2;
  const bool little = bytes[5] == 1;
  const auto field = [&](std::uint64_t offset, std::uint64_t size) -> std::optional<std::uint64_t> {
    if (offset > bytes.size() || size > bytes.size() - offset) return std::nullopt;
    std::uint64_t value = 0;
    for (std::uint64_t i = 0; i < size; ++i) {
      // Within bytes.size() (checked above), so it fits a 32-bit size_t too.
      const auto at = static_cast<std::size_t>(offset + (little ? size - 1 - i : i));
      const auto byte = static_cast<unsigned char>(bytes[at]);
      value = (value << 8) | byte;
    }
    return value;
  };
  const auto table = wide ? field(32, 8) : field(28, 4);
  const auto entry_size = wide ? field(54, 2) : field(42, 2);
  const auto entries = wide ? field(56, 2) : field(44, 2);
  if (!table || !entry_size || !entries) return true;
  for (std::uint64_t i = 0; i < *entries; ++i) {
    const auto type = field(*table + i * *entry_size, 4);
    if (!type || *type == pt_interp) return true;
  }
  return false;
}

// A program started with no descriptor beyond 0 to 2 needs one more to
// start under qemu-user (to load it) or when a loader starts it (measured:
// exit code 1, silent); a static program started natively needs none.
inline bool start_needs_a_spare_descriptor(const std::string& program, const char* setting = emulator_setting()) {
  return under_emulator(setting) || program_has_a_loader(program);
}

}  // namespace vorpel::test
