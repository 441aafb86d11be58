// The whole run of the modes that start no child, from the argument vector
// to the printed line, allocates nothing: the argument list views argv and
// the lookups give views into it. This executable replaces the global
// allocation functions with counting ones that forward to malloc.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include <unistd.h>

#include "main.h"
#include "unique_fd.h"

namespace {

// Calls run_main inside the test process with standard input and output swapped for pipes, then
// checks its exit code, its printed line and the number of global operator new calls. The
// operators below serve the whole executable, so `counting` is on only around that one call;
// gtest's and the test's own strings and vectors are left out. Each case fills and closes its
// input pipe first and reads the output only after the slots are restored. Direct malloc calls are
// not counted.
std::atomic<bool> counting{false};
std::atomic<int> allocations{0};

void* counted_allocation(std::size_t size) {
  if (counting.load()) allocations.fetch_add(1);
  // malloc(0) may return null, which would look like exhausted memory here, so a zero size asks
  // for one byte.
  if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
  throw std::bad_alloc();
}

}  // namespace

void* operator new(std::size_t size) { return counted_allocation(size); }
void* operator new[](std::size_t size) { return counted_allocation(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  // An exception leaving a noexcept function would end the program, so failure becomes the null
  // that nothrow callers test for.
  try {
    return counted_allocation(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

namespace vorpel {
namespace {

using test::UniqueFd;

// Puts `replacement` in a standard slot for the life of the object.
class SlotSwap {
 public:
  SlotSwap(int slot, int replacement) : slot_(slot), saved_(::dup(slot)) { ::dup2(replacement, slot); }
  // The body runs before the members are destroyed, so saved_ still holds the copy while it is put
  // back.
  ~SlotSwap() { ::dup2(saved_.get(), slot_); }
  SlotSwap(const SlotSwap&) = delete;
  SlotSwap& operator=(const SlotSwap&) = delete;

 private:
  int slot_;
  UniqueFd saved_;
};

struct Pipe {
  UniqueFd read_end;
  UniqueFd write_end;
};

Pipe make_pipe() {
  int ends[2] = {-1, -1};
  if (::pipe(ends) != 0) return {};
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

std::string read_all(int fd) {
  std::string text;
  char buffer[256];
  for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
  return text;
}

TEST(StartPath, ModesWithoutChildrenAllocateNothing) {
  struct Case {
    const char* label;
    std::vector<const char*> argv;
    std::string input;
    std::string line;
  };
  // In the echo case "\xc3\xa9" is two bytes, so the input has 1 + 2 + 3 + 1 = 7 bytes, the number
  // in its expected line.
  const Case cases[] = {
      {"zandle, default id", {"vorpel", "--mode", "zandle"}, "", "MOCK_ZANDLE_UP:mock-zandle\n"},
      {"zandle, id and ignored options",
       {"vorpel", "--session-id", "s1", "--mode", "zandle", "--id", "zandle-instance-\xc3\xa9-0001", "--mode", "echo"},
       "",
       "MOCK_ZANDLE_UP:zandle-instance-\xc3\xa9-0001\n"},
      {"echo", {"vorpel", "--mode", "echo", "--id", "e1"}, "h\xc3\xa9llo\n", "mock echo brief (7 history bytes)\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    Pipe in = make_pipe();
    Pipe out = make_pipe();
    ASSERT_TRUE(in.write_end.valid() && out.write_end.valid());
    ASSERT_EQ(::write(in.write_end.get(), c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
    // With the last write end closed, a reader gets the input and then the end, instead of waiting
    // for more.
    in.write_end.reset();
    std::vector<char*> argv;
    for (const char* element : c.argv) argv.push_back(const_cast<char*>(element));
    argv.push_back(nullptr);

    int exit_code = -1;
    {
      const SlotSwap stdin_swap(STDIN_FILENO, in.read_end.get());
      const SlotSwap stdout_swap(STDOUT_FILENO, out.write_end.get());
      allocations = 0;
      counting = true;
      exit_code = run_main(static_cast<int>(c.argv.size()), argv.data());
      counting = false;
    }
    // Slot 1 was restored at the end of the block; this closes the remaining write end, without
    // which read_all would block forever.
    out.write_end.reset();
    EXPECT_EQ(exit_code, 0);
    EXPECT_EQ(allocations.load(), 0);
    EXPECT_EQ(read_all(out.read_end.get()), c.line);
  }
}

}  // namespace
}  // namespace vorpel
