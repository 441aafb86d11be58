// The standard output line buffer's three rules, against a recording sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"

namespace vorpel {
namespace {

struct RecordingSink {
  std::vector<std::string> writes;
  platform::ErrorCode fail_with = 0;

  static platform::ErrorCode write(void* context, std::string_view bytes) {
    auto* self = static_cast<RecordingSink*>(context);
    if (self->fail_with != 0) return self->fail_with;
    self->writes.emplace_back(bytes);
    return 0;
  }
};

class LineBufferTest : public testing::Test {
 protected:
  void put_all(std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) ASSERT_EQ(buffer.put(piece), 0);
  }
  RecordingSink sink;
  LineBuffer buffer{RecordingSink::write, &sink};
};

constexpr std::size_t kCapacity = LineBuffer::kCapacity;

TEST_F(LineBufferTest, ALineOfPiecesLeavesInOneWriteAtItsNewline) {
  put_all({"DUMMY_HARNESS_TICK:", "id", ":", "7"});
  EXPECT_TRUE(sink.writes.empty());
  put_all({"\n"});
  EXPECT_EQ(sink.writes, std::vector<std::string>{"DUMMY_HARNESS_TICK:id:7\n"});
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST_F(LineBufferTest, ALineOfExactlyTheCapacityIsOneWrite) {
  const std::string body(kCapacity - 1, 'x');
  put_all({body.substr(0, 10), body.substr(10), "\n"});
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), kCapacity);
}

TEST_F(LineBufferTest, ALongerLineArrivesCompleteAndInOrder) {
  const std::string id(3000, 'i');
  put_all({"VORPEL_READY:", id, "\n"});
  std::string joined;
  for (const std::string& w : sink.writes) joined += w;
  EXPECT_EQ(joined, "VORPEL_READY:" + id + "\n");
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST_F(LineBufferTest, TextUpToTheLastNewlineOfAPieceIsWrittenAndTheRestKept) {
  put_all({"A:", "x\ny\nz"});
  EXPECT_EQ(sink.writes, std::vector<std::string>{"A:x\ny\n"});
  EXPECT_EQ(buffer.buffered(), 1u);
  put_all({"\n"});
  EXPECT_EQ(sink.writes.back(), "z\n");
}

TEST_F(LineBufferTest, APieceThatDoesNotFitMakesTheBufferGoFirst) {
  const std::string first(1000, 'a');
  const std::string second(100, 'b');
  put_all({first, second});
  EXPECT_EQ(sink.writes, std::vector<std::string>{first});
  EXPECT_EQ(buffer.buffered(), second.size());
}

TEST_F(LineBufferTest, APieceAsLongAsTheBufferIsWrittenStraightThrough) {
  const std::string big(kCapacity, 'b');
  put_all({"head", big});
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"head", big}));
  EXPECT_EQ(buffer.buffered(), 0u);
}

TEST_F(LineBufferTest, LinesThatDoNotFitWithTheBufferedTextFollowIt) {
  const std::string head(1000, 'h');
  const std::string line(100, 'l');
  put_all({head, line + "\n"});
  EXPECT_EQ(sink.writes, (std::vector<std::string>{head, line + "\n"}));
}

TEST_F(LineBufferTest, ABegunLineLeavesWithItsEndWhenLaterLinesDoNotFit) {
  const std::string long_line = std::string(1100, 'x') + "\n";
  put_all({"MOCK_ZANDLE_UP:", "\n" + long_line + "rest"});
  EXPECT_EQ(sink.writes, (std::vector<std::string>{"MOCK_ZANDLE_UP:\n", long_line}));
  EXPECT_EQ(buffer.buffered(), 4u);
}

TEST_F(LineBufferTest, EmptyPiecesChangeNothing) {
  put_all({"", "a", ""});
  EXPECT_TRUE(sink.writes.empty());
  EXPECT_EQ(buffer.buffered(), 1u);
}

TEST_F(LineBufferTest, FlushWritesWhatIsHeldAndNothingWhenEmpty) {
  EXPECT_EQ(buffer.flush(), 0);
  EXPECT_TRUE(sink.writes.empty());
  put_all({"partial"});
  EXPECT_EQ(buffer.flush(), 0);
  EXPECT_EQ(sink.writes, std::vector<std::string>{"partial"});
}

TEST_F(LineBufferTest, AFailedWriteReportsTheErrorAndDropsTheBytes) {
  put_all({"held"});
  sink.fail_with = 32;
  EXPECT_EQ(buffer.put("\n"), 32);
  EXPECT_EQ(buffer.buffered(), 0u);
  sink.fail_with = 0;
  EXPECT_EQ(buffer.flush(), 0);
  EXPECT_TRUE(sink.writes.empty());
}

}  // namespace
}  // namespace vorpel
