# Cross toolchain for Linux x86-64 with musl: static programs that run natively.
#   cmake --preset ... (see CMakePresets.json)
set(VORPEL_ZIG_TARGET x86_64-linux-musl)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
