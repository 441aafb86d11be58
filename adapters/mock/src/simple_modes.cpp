// The zandle and echo modes: one line each, exit code 0.
#include <cstddef>

#include "console.h"
#include "decimal.h"
#include "modes.h"
#include "platform.h"
#include "utf8.h"

namespace vorpel {

void run_zandle(ArgumentList arguments) {
  const std::string_view id = flag_value(arguments, "--id").value_or("mock-zandle");
  print_out({"MOCK_ZANDLE_UP:", id, "\n"});
}

namespace {

// Large reads keep the number of system calls per byte at cat's level.
constexpr std::size_t kReadChunk = 128 * 1024;
alignas(64) char read_buffer[kReadChunk];
// A regular file is validated where it lies, which spares copying it; the
// views are released one by one, so that memory stays the same whatever
// the file's size.
constexpr std::size_t kViewSize = 512 * 1024;

// Reads standard input to its end without looking at it.
void read_to_end() {
  while (platform::read_stdin(read_buffer, kReadChunk).size != 0) {
  }
}

// Validates standard input as it streams by instead of holding it, so the
// count stays right however large the input is. A read failure ends the
// input; what came before it is still judged.
std::uint64_t count_valid_stdin() {
  utf8::StreamValidator validator;
  std::uint64_t total = 0;
  while (const auto view = platform::view_stdin(kViewSize)) {
    total += view->size;
    validator.feed({view->data, view->size});
    if (validator.failed()) break;
  }
  while (!validator.failed()) {
    const platform::ReadResult r = platform::read_stdin(read_buffer, kReadChunk);
    if (r.size == 0) break;
    total += r.size;
    validator.feed({read_buffer, r.size});
  }
  // The count is 0 whatever follows; the rest is still read to its end so
  // that the writer never sees a broken pipe.
  if (validator.failed()) read_to_end();
  return validator.finish() ? total : 0;
}

}  // namespace

void run_echo() {
  const std::uint64_t count = count_valid_stdin();
  print_out({"mock echo brief (", Decimal(count).view(), " history bytes)\n"});
}

}  // namespace vorpel
