// Turns the stream choices of a RunSpec into descriptors: the ends the child
// gets as fds 0, 1 and 2, and the ends the fixture keeps (input writer,
// output readers). Every descriptor made here is close-on-exec and above 2,
// so installing the child's ends can never clobber one of them.
#pragma once

#include <array>
#include <string>

#include "child_process.h"
#include "unique_fd.h"

namespace vorpel::test {

struct ChildStreams {
  static constexpr int count = 3;  // stdin, stdout, stderr
  enum class Slot { install, closed, inherit };

  std::array<Slot, count> slots{};
  std::array<UniqueFd, count> child_ends;  // for Slot::install
  UniqueFd input;                          // pipe writer or terminal master
  bool input_is_terminal = false;
  char terminal_eof = 0;  // the terminal's VEOF character
  UniqueFd out, err;      // readers of captured streams
  std::string error;      // non-empty: could not be made
};

ChildStreams make_child_streams(const RunSpec& run_spec);

}  // namespace vorpel::test
