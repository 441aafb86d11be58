# Cross toolchain for Linux aarch64 with musl: static programs run under qemu-user.
#   cmake --preset ... (see CMakePresets.json)
set(VORPEL_ZIG_TARGET aarch64-linux-musl)
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/zig.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh aarch64 /usr/aarch64-linux-gnu)
