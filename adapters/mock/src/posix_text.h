// The text rules of the POSIX platform layer as pure functions, so that
// they are tested on every platform with any text the C library could give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vorpel::posix {

// The message for error number `code` from what strerror_r gave: its
// error number (0: the lookup worked) and the text it wrote. A failed
// lookup, or a text that is not valid UTF-8, gives a fallback that names
// the code instead; nothing is decoded lossily.
std::string library_message(std::int32_t code, int lookup_error, std::string_view text);

}  // namespace vorpel::posix
