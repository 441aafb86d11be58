// The harness under hostile conditions: closed stdout, a stop and continue
// during a wait, and marker files that cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "binary_under_test.h"
#include "child_process.h"
#include "emulator.h"
#include "expected_output.h"
#include "facilities.h"

namespace vorpel::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr milliseconds line_timeout{10000};
constexpr milliseconds poll_interval{10};

RunSpec hold_unbound(const std::string& id, const char* period, std::vector<std::string> more = {}) {
  RunSpec run_spec{.args = {"--mode", "hold-unbound", "--id", id, "--heartbeat-ms", period}};
  run_spec.args.insert(run_spec.args.end(), more.begin(), more.end());
  return run_spec;
}

// If the marker took over the closed fd 1, every tick would land in it.
TEST(HarnessFaults, ClosedStdoutKeepsTheMarkerFileToItsTwoLines) {
  ScopedTempDir dir;
  const std::string marker = dir.file("marker");
  auto run_spec = hold_unbound("c", "0", {"--marker-file", marker});
  run_spec.cwd = dir.path();
  run_spec.stdout_to = Output::closed();
  LiveProcess child(run_spec);
  ASSERT_TRUE(child.started()) << child;
  const auto deadline = Clock::now() + line_timeout;
  while (::access(marker.c_str(), F_OK) != 0 && Clock::now() < deadline) std::this_thread::sleep_for(poll_interval);
  // Time for thousands of ticks to go wherever fd 1 leads.
  EXPECT_FALSE(child.wait(milliseconds(300)).has_value()) << "the harness ended: " << child;
  EXPECT_EQ(read_file(marker), "template=self\ncwd=" + real_path(dir.path()) + "\n");
  EXPECT_EQ(child.err_bytes(), "");
}

// The wait runs towards a deadline, so time spent stopped counts towards it
// and no tick comes early: tick N is written no sooner than N periods after
// the process started. That is judged from a moment before the start, which
// a late reader cannot move (it only makes a line arrive later), never from
// the arrival of the line before. A wait that ended at the continue would
// bring tick N after about N times the 100 ms stopped, plus the reader's
// delays. The tolerance covers the program's clock and the test's being two
// clocks on some systems.
TEST(HarnessFaults, StopAndContinueDoNotShortenThePeriod) {
  constexpr milliseconds period{400};
  constexpr milliseconds stopped{100};
  constexpr milliseconds clock_tolerance{20};
  const auto before_start = Clock::now();
  LiveProcess child(hold_unbound("s", "400"));
  ASSERT_TRUE(child.started()) << child;
  ASSERT_EQ(child.read_line(line_timeout), ready_line("s")) << child;
  ASSERT_EQ(child.read_line(line_timeout), tick_line("s", 0)) << child;
  for (std::uint64_t tick = 1; tick <= 2; ++tick) {
    SCOPED_TRACE(tick);
    ASSERT_TRUE(child.send_signal(SIGSTOP));
    std::this_thread::sleep_for(stopped);
    ASSERT_TRUE(child.send_signal(SIGCONT));
    ASSERT_EQ(child.read_line(line_timeout), tick_line("s", tick)) << child;
    const auto owed = period * static_cast<int>(tick) - clock_tolerance;
    EXPECT_GE(Clock::now() - before_start, owed) << "tick " << tick << " came before its time";
  }
}

// Starts the harness with an unwritable marker path: the ready line and the
// ticks must come as always, and nothing on stderr.
void expect_marker_skipped(RunSpec run_spec) {
  LiveProcess child(run_spec);
  ASSERT_TRUE(child.started()) << child;
  ASSERT_EQ(child.read_line(line_timeout), ready_line("x")) << child;
  for (std::uint64_t tick = 0; tick < 3; ++tick) ASSERT_EQ(child.read_line(line_timeout), tick_line("x", tick)) << child;
  EXPECT_EQ(child.err_bytes(), "");
}

TEST(HarnessFaults, MarkerThatCannotBeWrittenIsSkippedSilently) {
  using Arrange = std::function<void(RunSpec&, const std::string& marker)>;
  using Check = std::function<void(const std::string& marker)>;
  struct Case {
    const char* name;
    const char* path;  // relative to a fresh temporary folder, or absolute
    Arrange arrange;
    Check check;
  };
  const Case cases[] = {
      {"path is a directory", "marker",
       [](RunSpec&, const std::string& marker) { ASSERT_EQ(::mkdir(marker.c_str(), 0700), 0); },
       [](const std::string& marker) {
         struct stat info {};
         EXPECT_EQ(::stat(marker.c_str(), &info), 0);
         EXPECT_TRUE(S_ISDIR(info.st_mode));
       }},
      // Creating works, the write fails (EFBIG, not a SIGXFSZ death).
      {"file size limit 0", "marker", [](RunSpec& run_spec, const std::string&) { run_spec.file_size_limit = 0; },
       [](const std::string& marker) { EXPECT_EQ(read_file(marker), ""); }},
      {"device that is full", "/dev/full", [](RunSpec&, const std::string&) {}, [](const std::string&) {}},
  };
  std::string not_checked;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (kDevFull.missing_at(c.path)) {
      not_checked += std::string(c.name) + "; ";
      continue;
    }
    ScopedTempDir dir;
    const std::string marker = c.path[0] == '/' ? std::string(c.path) : dir.file(c.path);
    auto run_spec = hold_unbound("x", "0", {"--marker-file", marker});
    c.arrange(run_spec, marker);
    expect_marker_skipped(run_spec);
    c.check(marker);
  }
  if (!not_checked.empty()) GTEST_SKIP() << "not checked: " << not_checked << kDevFull.needs;
}

TEST(HarnessFaults, NoDescriptorLeftForTheMarkerIsSkippedSilently) {
  constexpr std::uint64_t standard_streams_only = 3;
  // Only where starting itself takes a descriptor may the program fail to
  // start; a static program started natively must start.
  const auto probe = run({.args = {"--mode", "zandle", "--id", "z"}, .open_files_limit = standard_streams_only});
  if (probe.out != "MOCK_ZANDLE_UP:z\n") {
    ASSERT_TRUE(start_needs_a_spare_descriptor(binary_under_test()))
        << "a static program started natively fails to start with 3 descriptors: " << probe;
    GTEST_SKIP() << "this program cannot start with 3 descriptors" << (under_emulator() ? " under qemu-user" : "")
                 << ": " << probe;
  }
  ScopedTempDir dir;
  auto run_spec = hold_unbound("x", "0", {"--marker-file", dir.file("marker")});
  run_spec.open_files_limit = standard_streams_only;
  expect_marker_skipped(run_spec);
  EXPECT_NE(::access(dir.file("marker").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace vorpel::test
