// What platform_posix.cpp reads from the system for the rest of its work,
// declared apart from platform.h so that tests can hold it against the
// system's own answer.
#pragma once

#include <string>

namespace vorpel::platform {

// What confstr(_CS_PATH) writes, its terminating NUL included; empty where
// the system has no value (see posix::default_search_path).
std::string confstr_search_path();

}  // namespace vorpel::platform
