// Option lookups and the choice of mode.
#include <gtest/gtest.h>

#include "arguments.h"
#include "main.h"

namespace vorpel {
namespace {

// The elements an argument list views, as the process's own would be.
using Elements = std::vector<const char*>;

struct LookupCase {
  const char* label;
  Elements arguments;
  std::optional<std::string_view> id;  // flag_value(arguments, "--id")
};

TEST(FlagValue, TakesTheElementAfterTheFirstExactOccurrence) {
  const LookupCase cases[] = {
      {"absent", {"--mode", "zandle"}, std::nullopt},
      {"no arguments", {}, std::nullopt},
      {"last", {"--mode", "zandle", "--id"}, std::nullopt},
      {"plain", {"--id", "a1"}, "a1"},
      {"empty value", {"--id", ""}, ""},
      {"value looks like an option", {"--id", "--session-id", "s1"}, "--session-id"},
      {"value is the name itself", {"--id", "--id"}, "--id"},
      {"first occurrence wins", {"--id", "a", "--id", "b"}, "a"},
      {"first occurrence last, later one ignored", {"x", "--id"}, std::nullopt},
      {"joined with equals sign", {"--id=a1"}, std::nullopt},
      {"prefix only", {"--i", "a1", "--idx", "b"}, std::nullopt},
      {"letter case", {"--ID", "a1"}, std::nullopt},
      {"trailing space", {"--id ", "a1"}, std::nullopt},
      {"name as another option's value", {"--session-id", "--id", "x"}, "x"},
  };
  for (const LookupCase& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(flag_value(c.arguments, "--id"), c.id);
  }
}

TEST(HasFlag, FindsExactElementsAnywhere) {
  struct Case {
    Elements arguments;
    bool expected;
  };
  const Case cases[] = {
      {{}, false},
      {{"--resume-marker"}, true},
      {{"--id", "--resume-marker"}, true},
      {{"--resume-marker-x"}, false},
      {{"--resume-marker="}, false},
      {{"x", "y", "--resume-marker"}, true},
      {{"--RESUME-MARKER"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(has_flag(c.arguments, "--resume-marker"), c.expected);
  }
}

TEST(SelectMode, ExactNamesOnlyEverythingElseIsTheSession) {
  struct Case {
    std::optional<std::string_view> value;
    Mode expected;
  };
  const Case cases[] = {
      {std::nullopt, Mode::Session},  {"", Mode::Session},
      {"zandle", Mode::Zandle},       {"echo", Mode::Echo},
      {"dummy", Mode::Dummy},         {"hold-unbound", Mode::HoldUnbound},
      {"Dummy", Mode::Session},       {"ECHO", Mode::Session},
      {" echo", Mode::Session},       {"echo ", Mode::Session},
      {"hold_unbound", Mode::Session}, {"session", Mode::Session},
      {std::string_view("echo\0", 5), Mode::Session},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(select_mode(c.value), c.expected);
  }
}

}  // namespace
}  // namespace vorpel
