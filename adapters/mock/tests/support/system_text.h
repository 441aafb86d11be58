// Expected operating-system texts, taken at run time from the C library
// that the tests run on: C libraries word their messages differently, and
// systems number their errors differently, so a test names each error by
// its constant and takes its text from here. vorpel's own fixed texts
// stay literal in the tests.
#pragma once

#include <string>
#include <string_view>

namespace vorpel::test {

// strerror's text for `code`.
std::string system_text(int code);

// An outcome of an error with an operating-system code whose text needs no
// quoting: "Err(Os { code: {code}, kind: {kind}, message: \"{text}\" })".
std::string os_outcome(int code, std::string_view kind);

// The last line of the fatal report of a failed write, without its newline:
// "failed printing to {stream}: {text} (os error {code})".
std::string printing_failure(std::string_view stream, int code);

// What vorpel's system message is for `code` with this C library: the text
// that the XSI strerror_r gives, or where that lookup fails, vorpel's
// fallback "OS Error {code} (strerror_r() returned error {error})". C
// libraries differ here: glibc refuses unknown numbers, musl names them.
std::string expected_system_message(int code);

}  // namespace vorpel::test
