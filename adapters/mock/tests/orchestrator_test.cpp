// The orchestrator's argument lists, the program choice and the checks a
// run makes before any child is started.
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

#include "emulator.h"
#include "orchestrator.h"

namespace vorpel {
namespace {

using List = std::vector<std::string>;

TEST(BindArguments, SevenElementsOrNineWithAType) {
  EXPECT_EQ(bind_arguments("mock", "a1", "s1", std::nullopt),
            (List{"api", "--adapter", "mock", "bind", "a1", "--set-session-id", "s1"}));
  EXPECT_EQ(bind_arguments("mock", "a1", "s1", "worker"),
            (List{"api", "--adapter", "mock", "bind", "a1", "--set-session-id", "s1", "--type", "worker"}));
  EXPECT_EQ(bind_arguments("", "", "", ""),
            (List{"api", "--adapter", "", "bind", "", "--set-session-id", "", "--type", ""}));
}

TEST(BindArguments, TypeComesFromTheCommandLineWithFlagValue) {
  const char* const type_last[] = {"--id", "a", "--type"};
  const char* const type_empty[] = {"--type", ""};
  EXPECT_EQ(flag_value(type_last, "--type"), std::nullopt);  // last: no type
  EXPECT_EQ(bind_arguments("m", "a", "s", flag_value(type_empty, "--type")).size(), 9u);
}

TEST(StateIdleArguments, AlwaysEightElements) {
  EXPECT_EQ(state_idle_arguments("mock", "a 1", "s\"1"),
            (List{"api", "--adapter", "mock", "state", "idle", "a 1", "--session-id", "s\"1"}));
}

// Sets or unsets ORVEL_BIN for one test and puts the old value back.
class ScopedOrvelBin {
 public:
  explicit ScopedOrvelBin(const char* value) {
    if (const char* old = std::getenv("ORVEL_BIN")) saved_ = old;
    if (value) {
      ::setenv("ORVEL_BIN", value, 1);
    } else {
      ::unsetenv("ORVEL_BIN");
    }
  }
  ~ScopedOrvelBin() {
    if (saved_) {
      ::setenv("ORVEL_BIN", saved_->c_str(), 1);
    } else {
      ::unsetenv("ORVEL_BIN");
    }
  }

 private:
  std::optional<std::string> saved_;
};

TEST(OrchestratorProgram, OptionThenEnvironmentThenDefault) {
  struct Case {
    const char* label;
    std::vector<const char*> arguments;
    const char* orvel_bin;  // nullptr: unset
    std::string expected;
  };
  const Case cases[] = {
      {"default", {}, nullptr, "orvel"},
      {"option", {"--orvel", "/opt/orvel"}, nullptr, "/opt/orvel"},
      {"empty option", {"--orvel", ""}, "/env/orvel", ""},
      {"option last", {"--orvel"}, "/env/orvel", "/env/orvel"},
      {"option last, no environment", {"--orvel"}, nullptr, "orvel"},
      {"environment", {}, "/env/orvel", "/env/orvel"},
      {"empty environment", {}, "", ""},
      {"environment not UTF-8", {}, "/env/\xff", "orvel"},
      {"both: option wins", {"--orvel", "/opt/orvel"}, "/env/orvel", "/opt/orvel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const ScopedOrvelBin environment(c.orvel_bin);
    EXPECT_EQ(orchestrator_program(c.arguments), c.expected);
  }
}

TEST(RunSucceeded, OnlyExitCodeZero) {
  EXPECT_TRUE(run_succeeded(ExitStatus{ExitStatus::End::Code, 0}));
  EXPECT_FALSE(run_succeeded(ExitStatus{ExitStatus::End::Code, 1}));
  EXPECT_FALSE(run_succeeded(ExitStatus{ExitStatus::End::Code, 0x80000000u}));
  EXPECT_FALSE(run_succeeded(ExitStatus{ExitStatus::End::Signal, 0}));
  EXPECT_FALSE(run_succeeded(OsError{0}));
  EXPECT_FALSE(run_succeeded(FixedError{FailureKind::NotFound, kProgramNotFound}));
}

TEST(RunOrchestrator, ChecksBeforeStartingAChild) {
  struct Case {
    const char* label;
    std::string program;
    List arguments;
    FailureKind kind;
    std::string_view message;
  };
  const std::string nul("a\0b", 3);
  const Case cases[] = {
      {"empty name", "", {}, FailureKind::InvalidInput, kNoFileName},
      {"ends in a separator", "/usr/bin/", {}, FailureKind::InvalidInput, kNoFileName},
      {"bare name with a NUL", nul, {}, FailureKind::InvalidInput, kNulByte},
      {"path with a NUL", "/bin/" + nul, {}, FailureKind::InvalidInput, kNulByte},
      {"not found", "vorpel-no-such-program-7f3a", {}, FailureKind::NotFound, kProgramNotFound},
      {"argument with a NUL", "/bin/true", {"ok", nul}, FailureKind::InvalidInput, kNulByte},
      {"name check before the argument check", "", {nul}, FailureKind::InvalidInput, kNoFileName},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const RunOutcome outcome = run_orchestrator(c.program, c.arguments);
    const auto* error = std::get_if<FixedError>(&outcome);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->kind, c.kind);
    EXPECT_EQ(error->message, c.message);
  }
}

TEST(RunOrchestrator, ExitCodesAndLaunchErrors) {
  const RunOutcome ok = run_orchestrator("/bin/sh", {"-c", "exit 0"});
  EXPECT_TRUE(run_succeeded(ok));
  const RunOutcome three = run_orchestrator("sh", {"-c", "exit 3"});
  ASSERT_TRUE(std::holds_alternative<ExitStatus>(three));
  EXPECT_EQ(std::get<ExitStatus>(three).value, 3u);
  const RunOutcome killed = run_orchestrator("/bin/sh", {"-c", "kill -KILL $$"});
  ASSERT_TRUE(std::holds_alternative<ExitStatus>(killed));
  EXPECT_EQ(std::get<ExitStatus>(killed).end, ExitStatus::End::Signal);
  EXPECT_EQ(std::get<ExitStatus>(killed).value, static_cast<std::uint32_t>(SIGKILL));
  if (test::emulator_turns_exec_failure_into_exit_code()) GTEST_SKIP() << "launch error not checked: " << test::kEmulatedExecFailure;
  const RunOutcome missing = run_orchestrator("/no/such/orvel", {});
  ASSERT_TRUE(std::holds_alternative<OsError>(missing));
  EXPECT_EQ(std::get<OsError>(missing).code, ENOENT);
}

}  // namespace
}  // namespace vorpel
