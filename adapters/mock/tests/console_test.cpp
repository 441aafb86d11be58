// The standard output line buffer's three rules, against a recording sink.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console.h"

namespace vorpel {
namespace {

// Stands in for the real output. Each accepted call adds one element to writes, so a test can
// check how the bytes were divided among writes as well as the bytes themselves.
struct RecordingSink {
  std::vector<std::string> writes;
  platform::ErrorCode fail_with = 0;

  // Static because LineBuffer is given a plain function and a context pointer. The context must
  // point to a RecordingSink, as the cast cannot check it.
  static platform::ErrorCode write(void* context, std::string_view bytes) {
    auto* self = static_cast<RecordingSink*>(context);
    // A failing call records nothing, so writes holds only the bytes the sink accepted.
    if (self->fail_with != 0) return self->fail_with;
    self->writes.emplace_back(bytes);
    return 0;
  }
};

class LineBufferTest : public testing::Test {
 protected:
  // A failed ASSERT_EQ returns from this helper only; the test that called it goes on.
  void put_all(std::initializer_list<std::string_view> pieces) {
    for (const std::string_view piece : pieces) ASSERT_EQ(buffer.put(piece), 0);
  }
  RecordingSink sink;
  // The buffer is given the address of sink, so sink is declared first: it is constructed before
  // the buffer and destroyed after it.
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
  // One byte short of the capacity, so that the newline is the byte that fills the buffer exactly.
  const std::string body(kCapacity - 1, 'x');
  put_all({body.substr(0, 10), body.substr(10), "\n"});
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_EQ(sink.writes[0].size(), kCapacity);
}

// The capacity is part of the interface: 1024 bytes, written out literally
// here so that a changed capacity fails.
TEST_F(LineBufferTest, WritePatternsAtThe1024ByteBoundary) {
  struct Case {
    const char* label;
    std::vector<std::string> pieces;
    std::vector<std::size_t> write_sizes;
  };
  const std::string ready = "VORPEL_READY:";  // 13 bytes
  // The sizes follow from the 13 bytes of ready. 13 + 1010 + 1 is 1024 and leaves whole. 13 + 1011
  // already fills the buffer, so a separate newline makes a second write of 1 byte. If that
  // newline comes joined to the text, the piece has 1012 bytes and only 1011 are free, so the 13
  // held bytes go first.
  const Case cases[] = {
      {"1024 bytes in three pieces", {ready, std::string(1010, 'i'), "\n"}, {1024}},
      {"1024 bytes, the last piece ends on the boundary", {ready, std::string(1010, 'i') + "\n"}, {1024}},
      {"1025 bytes, the newline alone past the boundary", {ready, std::string(1011, 'i'), "\n"}, {1024, 1}},
      {"1025 bytes, a piece straddles the boundary", {ready, std::string(1011, 'i') + "\n"}, {13, 1012}},
      {"1025 bytes in one piece", {ready + std::string(1011, 'i') + "\n"}, {1025}},
      // Lines that exactly fill what is free leave with the buffer in one write.
      {"two lines in one piece fill the room left", {ready, "a\n" + std::string(1008, 'b') + "\n"}, {1024}},
      {"two lines in one piece fill the whole buffer", {std::string(511, 'a') + "\n" + std::string(511, 'b') + "\n"},
       {1024}},
      {"a begun line's end fills the whole buffer and a line follows", {ready, std::string(1010, 'i') + "\nnext\n"},
       {1024, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own sink and buffer, not those of the fixture, so nothing carries over
    // from the case before.
    RecordingSink recording;
    LineBuffer line_buffer{RecordingSink::write, &recording};
    std::string sent;
    for (const std::string& piece : c.pieces) {
      ASSERT_EQ(line_buffer.put(piece), 0);
      sent += piece;
    }
    std::vector<std::size_t> sizes;
    std::string joined;
    for (const std::string& w : recording.writes) {
      sizes.push_back(w.size());
      joined += w;
    }
    EXPECT_EQ(sizes, c.write_sizes);
    EXPECT_TRUE(joined == sent);
    // The pieces of each case end in a newline, so nothing may stay behind.
    EXPECT_EQ(line_buffer.buffered(), 0u);
  }
}

TEST_F(LineBufferTest, ALongerLineArrivesCompleteAndInOrder) {
  // Almost three times the capacity. Only the joined bytes are checked; how they are split into
  // writes is left open.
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
  // 1000 + 100 is more than 1024, so the first piece is written to make room. The second has no
  // newline and is shorter than the buffer, so it is held.
  const std::string first(1000, 'a');
  const std::string second(100, 'b');
  put_all({first, second});
  EXPECT_EQ(sink.writes, std::vector<std::string>{first});
  EXPECT_EQ(buffer.buffered(), second.size());
}

TEST_F(LineBufferTest, APieceAsLongAsTheBufferIsWrittenStraightThrough) {
  // Has no newline and would just fit into an empty buffer, yet it is not held: once "head" has
  // gone, it is written directly.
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
  // The complete lines do not fit behind the 15 bytes held. The newline that ends the begun line
  // still leaves with it, in a write of 16 bytes; the long line of 1101 bytes follows by itself,
  // and "rest" stays.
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
  // Any value other than 0 makes the sink fail; put must hand the same value back.
  sink.fail_with = 32;
  EXPECT_EQ(buffer.put("\n"), 32);
  EXPECT_EQ(buffer.buffered(), 0u);
  sink.fail_with = 0;
  // The sink works again, but the lost bytes are not tried a second time: flush finds nothing to
  // write.
  EXPECT_EQ(buffer.flush(), 0);
  EXPECT_TRUE(sink.writes.empty());
}

}  // namespace
}  // namespace vorpel
