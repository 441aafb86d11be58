// The input length cap of a target, set by the target itself so that every
// run applies it: CI, a campaign, a replay. libFuzzer hands its flags to
// LLVMFuzzerInitialize before reading them; the cap goes in first, so a
// -max_len given on the command line comes later and wins.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vorpel_fuzz {

inline void prepend_max_len(int* argc, char*** argv, std::size_t max_len) {
  static std::string flag;
  static std::vector<char*> arguments;
  flag = "-max_len=" + std::to_string(max_len);
  arguments.assign(*argv, *argv + *argc);
  arguments.insert(arguments.begin() + 1, flag.data());  // after the program name
  arguments.push_back(nullptr);
  *argv = arguments.data();
  ++*argc;
}

}  // namespace vorpel_fuzz

#define VORPEL_FUZZ_MAX_LEN(bytes)                                    \
  extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {      \
    ::vorpel_fuzz::prepend_max_len(argc, argv, (bytes));              \
    return 0;                                                         \
  }
