// Black-box tests of start-up and dispatch: which arguments are accepted,
// which mode a command line selects, and what the program's own name does.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "expected_output.h"

namespace vorpel::test {
namespace {

constexpr int kExitUsage = 2;
constexpr int kExitFatal = 101;

const std::string kSessionUsage = "vorpel: --id required\n";
const std::string kHarnessUsage = "vorpel --mode dummy: --id required\n";
const std::string kZandleDefault = "MOCK_ZANDLE_UP:mock-zandle\n";
const std::string kEchoEmpty = "mock echo brief (0 history bytes)\n";

// The fatal report's frame: a line naming the thread before the message,
// which stands alone on the last line. Its wording is ours to choose here.
void expect_fatal_report(const RunResult& result) {
  EXPECT_EQ(result.exit_code, kExitFatal) << result;
  ASSERT_FALSE(result.err.empty()) << result;
  EXPECT_EQ(result.err.back(), '\n') << result;
  const auto lines = lines_of(result.err);
  ASSERT_GE(lines.size(), 2u) << result;
  EXPECT_FALSE(lines.back().empty()) << result;
  EXPECT_NE(lines[lines.size() - 2].find("main"), std::string::npos) << result;
}

// Each of these is rejected wherever it stands; the valid neighbours of the
// boundary forms pass (ValidTextPassesThroughByteForByte).
struct InvalidForm {
  const char* name;
  std::string bytes;
};
const InvalidForm kInvalidForms[] = {
    {"overlong two-byte slash", "\xc0\xaf"},
    {"overlong three-byte slash", "\xe0\x80\xaf"},
    {"overlong four-byte slash", "\xf0\x80\x80\xaf"},
    {"first surrogate U+D800", "\xed\xa0\x80"},
    {"last surrogate U+DFFF", "\xed\xbf\xbf"},
    {"above U+10FFFF", "\xf4\x90\x80\x80"},
    {"five-byte form", "\xf8\x88\x80\x80\x80"},
    {"byte 0xFF", "ok\xff"},
    {"lone continuation byte", "\x80"},
    {"truncated three-byte sequence", "\xe2\x82"},
    {"truncated four-byte sequence at the end", "abc\xf0\x9f\x98"},
    {"lead byte followed by ASCII", "\xc3("},
};

// Where the invalid element goes in a session run that would otherwise call
// the orchestrator twice and print its ready line (or, with the program
// name alone, end with --id required: the check must not need arguments).
struct Position {
  const char* name;
  bool program_name;
  std::vector<std::string> before;  // arguments before the invalid one
  std::vector<std::string> after;
};
const Position kPositions[] = {
    {"program name", true, {"--id", "a1"}, {}},
    {"program name alone, no other argument", true, {}, {}},
    {"value of --id", false, {"--id"}, {}},
    {"stray word after the options", false, {"--id", "a1"}, {}},
    {"value of --mode", false, {"--id", "a1", "--mode"}, {}},
    {"first argument", false, {}, {"--id", "a1"}},
};

TEST(EntryArguments, AnInvalidElementAnywhereIsFatalBeforeAnyEffect) {
  for (const auto& position : kPositions) {
    for (const auto& form : kInvalidForms) {
      SCOPED_TRACE(std::string(position.name) + ": " + form.name);
      ScopedTempDir dir;
      ASSERT_TRUE(dir.ok());
      RunSpec run_spec;
      run_spec.args = position.before;
      if (position.program_name) {
        run_spec.argv0 = form.bytes;
      } else {
        run_spec.args.push_back(form.bytes);
      }
      run_spec.args.insert(run_spec.args.end(), position.after.begin(), position.after.end());
      run_spec.env_set["ORVEL_BIN"] = VORPEL_RECORDER;
      add_recorder_environment(run_spec.env_set, {.log_path = dir.file("calls")});

      const auto result = run(run_spec);
      expect_fatal_report(result);
      EXPECT_EQ(result.out, "");
      EXPECT_TRUE(read_recorder_log(dir.file("calls")).empty()) << "the orchestrator was called";
    }
  }
}

TEST(EntryArguments, ValidTextPassesThroughByteForByte) {
  // U+0080, U+07FF, U+0800, U+D7FF, U+E000, U+FFFD, U+FFFF, U+10000, U+10FFFF.
  const std::string edges =
      "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf";
  const auto result = run({.args = {"--mode", "zandle", "--id", edges}, .argv0 = "v\xc3\xb6rpel " + edges});
  EXPECT_EQ(result.exit_code, 0) << result;
  EXPECT_EQ(result.out, "MOCK_ZANDLE_UP:" + edges + "\n");
  EXPECT_EQ(result.err, "");
}

TEST(EntryDispatch, ModeIsChosenByTheFirstExactModeValue) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string out;
    std::string err;
    int exit_code;
  };
  const Case cases[] = {
      {"no arguments", {}, "", kSessionUsage, kExitUsage},
      {"--mode as the last argument", {"zandle", "--mode"}, "", kSessionUsage, kExitUsage},
      {"empty value", {"--mode", ""}, "", kSessionUsage, kExitUsage},
      {"capitalised", {"--mode", "Dummy"}, "", kSessionUsage, kExitUsage},
      {"upper case", {"--mode", "ECHO"}, "", kSessionUsage, kExitUsage},
      {"leading space", {"--mode", " echo"}, "", kSessionUsage, kExitUsage},
      {"trailing space", {"--mode", "zandle "}, "", kSessionUsage, kExitUsage},
      {"a prefix of a name", {"--mode", "zand"}, "", kSessionUsage, kExitUsage},
      {"joined with an equals sign", {"--mode=zandle"}, "", kSessionUsage, kExitUsage},
      {"option name in another case", {"--Mode", "zandle"}, "", kSessionUsage, kExitUsage},
      {"value that is the option itself", {"--mode", "--mode", "zandle"}, "", kSessionUsage, kExitUsage},
      {"echo then zandle", {"--mode", "echo", "--mode", "zandle"}, kEchoEmpty, "", 0},
      {"zandle then echo", {"--mode", "zandle", "--mode", "echo"}, kZandleDefault, "", 0},
      {"stray words and unknown options", {"stray", "--verbose", "--mode", "zandle", "-x", "--k=v"}, kZandleDefault,
       "", 0},
      {"the mode name is also the id's value", {"--id", "--mode", "zandle"}, "MOCK_ZANDLE_UP:--mode\n", "", 0},
      {"dummy", {"--mode", "dummy"}, "", kHarnessUsage, kExitUsage},
      {"hold-unbound", {"--mode", "hold-unbound"}, "", kHarnessUsage, kExitUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = run({.args = c.args, .env_unset = {"ORVEL_BIN"}});
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

TEST(EntryProgramName, NeverTakesPartInALookupAndMayBeMissing) {
  struct Case {
    const char* name;
    std::vector<std::string> argv;  // the whole argv, program name included
    std::string out;
    std::string err;
    int exit_code;
  };
  const Case cases[] = {
      // Since Linux 5.18 the kernel turns an empty argv into {""}: same run.
      {"argc 0", {}, "", kSessionUsage, kExitUsage},
      {"empty program name", {"", "--mode", "zandle"}, kZandleDefault, "", 0},
      {"program name that reads as --mode", {"--mode", "zandle"}, "", kSessionUsage, kExitUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunSpec run_spec{.program = VORPEL_LAUNCHER, .env_unset = {"ORVEL_BIN"}};
    run_spec.args = {VORPEL_BINARY, std::to_string(c.argv.size())};
    run_spec.args.insert(run_spec.args.end(), c.argv.begin(), c.argv.end());
    const auto result = run(run_spec);
    EXPECT_EQ(result.exit_code, c.exit_code) << result;
    EXPECT_EQ(result.out, c.out);
    EXPECT_EQ(result.err, c.err);
  }
}

}  // namespace
}  // namespace vorpel::test
