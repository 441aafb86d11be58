// The text rules of the POSIX platform layer as pure functions, so that
// they are tested on every platform with any text the C library could give.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorpel::posix {

// The message for error number `code` from what strerror_r gave: its
// error number (0: the lookup worked) and the text it wrote. A failed
// lookup, or a text that is not valid UTF-8, gives a fallback that names
// the code instead; nothing is decoded lossily.
std::string library_message(std::int32_t code, int lookup_error, std::string_view text);

// The entries of a search path in order; an empty one names the current
// directory.
std::vector<std::string_view> search_path_entries(std::string_view path);

// The system's default search path, from the buffer that confstr(_CS_PATH)
// filled, as long as it asked: its text, which ends at the terminating NUL.
// A system with no text there (an empty buffer, or one holding only the
// NUL) gets /bin:/usr/bin, so that the default never names the current
// directory.
std::string_view default_search_path(std::string_view confstr_buffer);

}  // namespace vorpel::posix
