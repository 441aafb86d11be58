# Cross toolchain for macOS x86-64: programs that cannot run here; build only.
#   cmake --preset ... (see CMakePresets.json)
set(VORPEL_ZIG_TARGET x86_64-macos)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
