// The harness's pure pieces: the heartbeat grammar and the marker content.
#include <gtest/gtest.h>

#include "modes.h"

namespace vorpel {
namespace {

TEST(HeartbeatPeriod, OptionalPlusAndAsciiDigitsUpToTheMaximum) {
  struct Case {
    std::optional<std::string> value;
    std::uint64_t period;
  };
  const Case cases[] = {
      {"250", 250},
      {"+250", 250},
      {"007", 7},
      {"0", 0},
      {"+0", 0},
      {"18446744073709551615", 18446744073709551615ULL},
      {"000018446744073709551615", 18446744073709551615ULL},
      {std::nullopt, 500},
      {"", 500},
      {"-1", 500},
      {"-0", 500},
      {"+", 500},
      {"++5", 500},
      {" 250", 500},
      {"250 ", 500},
      {"250ms", 500},
      {"0x10", 500},
      {"1e3", 500},
      {"1_000", 500},
      {"1,000", 500},
      {"\xd9\xa3", 500},  // ARABIC-INDIC DIGIT THREE
      {"18446744073709551616", 500},
      {"99999999999999999999", 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<absent>"));
    EXPECT_EQ(heartbeat_period(c.value), c.period);
  }
}

TEST(MarkerContent, TwoLinesTemplateThenDirectory) {
  EXPECT_EQ(marker_content(false, "/work/x"), "template=self\ncwd=/work/x\n");
  EXPECT_EQ(marker_content(true, "/"), "template=resume\ncwd=/\n");
  EXPECT_EQ(marker_content(false, "<no-cwd>"), "template=self\ncwd=<no-cwd>\n");
  EXPECT_EQ(marker_content(true, "/tmp/\xef\xbf\xbd"), "template=resume\ncwd=/tmp/\xef\xbf\xbd\n");
}

}  // namespace
}  // namespace vorpel
