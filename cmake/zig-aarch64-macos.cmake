# Cross toolchain for macOS arm64: programs that cannot run here; build only.
#   cmake --preset ... (see CMakePresets.json)
# macOS 11.0, the first release that runs on Apple silicon.
set(VORPEL_ZIG_TARGET aarch64-macos.11.0)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
