// Starts one child with fork and execve. Everything the child needs is built
// before the fork, so the child itself makes only async-signal-safe calls;
// a failure before or in execve is reported back through a close-on-exec
// pipe, never by the child returning into the test.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "child_streams.h"

namespace vorpel::test {

struct SpawnRequest {
  std::string path;  // used as it is, no PATH search
  std::vector<std::string> argv;
  std::vector<std::string> envp;  // "NAME=value"
  std::optional<std::string> cwd;
  std::vector<int> ignored_signals;
  std::optional<std::uint64_t> file_size_limit;
  std::optional<std::uint64_t> open_files_limit;
};

struct Spawned {
  pid_t pid = -1;     // also the child's process group
  std::string error;  // non-empty: no child is running
};

// The child becomes the leader of a new process group, gets `streams` as
// fds 0 to 2 and no other descriptor, every signal at its default action
// except `ignored_signals`, an empty signal mask, and the limits.
Spawned spawn_child(const SpawnRequest& request, const ChildStreams& streams);

// `program` if it holds a '/', else the first executable of that name on the
// fixture's PATH; absent when there is none.
std::optional<std::string> resolve_program(const std::string& program);

// The fixture's environment or `replacement`, less `unset`, plus `set`.
std::vector<std::string> build_environment(const RunSpec& run_spec);

}  // namespace vorpel::test
