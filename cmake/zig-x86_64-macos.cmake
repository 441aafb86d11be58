# Cross toolchain for macOS x86-64: programs that cannot run here; build only.
#   cmake --preset ... (see CMakePresets.json)
# macOS 11.0, the oldest release that the pinned Zig builds for; its
# default would be its own SDK's release, 11.7.
set(VORPEL_ZIG_TARGET x86_64-macos.11.0)
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
