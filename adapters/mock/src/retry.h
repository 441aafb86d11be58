// The one helper that repeats a system call interrupted by a signal, used
// by every read, write, wait and open of the POSIX platform file.
#pragma once

#include <cerrno>

namespace vorpel::platform {

// Calls `call` until it gives something other than -1 with errno EINTR.
template <typename Call>
auto retry_interrupted(Call call) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

}  // namespace vorpel::platform
