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
// Input is always read, never mapped: a mapped file that shrinks while it
// is read would end the process with a signal.
constexpr std::size_t kReadChunk = 128 * 1024;

// Validates standard input as it streams by instead of holding it, so the
// count stays right however large the input is. A read failure ends the
// input; what came before it is still judged. The buffer lives on the
// stack, so that runs of the other modes never touch its pages.
std::uint64_t count_valid_stdin() {
  alignas(64) char buffer[kReadChunk];
  utf8::StreamValidator validator;
  std::uint64_t total = 0;
  for (;;) {
    const platform::ReadResult r = platform::read_stdin(buffer, kReadChunk);
    if (r.size == 0) break;
    total += r.size;
    validator.feed({buffer, r.size});
    if (validator.failed()) {
      // The count is 0 whatever follows; the rest is still read to its end
      // so that the writer never sees a broken pipe.
      while (platform::read_stdin(buffer, kReadChunk).size != 0) {
      }
      break;
    }
  }
  return validator.finish() ? total : 0;
}

}  // namespace

void run_echo() {
  const std::uint64_t count = count_valid_stdin();
  print_out({"mock echo brief (", Decimal(count).view(), " history bytes)\n"});
}

}  // namespace vorpel
