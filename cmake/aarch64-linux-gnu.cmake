# Cross-building for 64-bit ARM Linux with Debian's g++-aarch64-linux-gnu;
# the programs built here run on the build machine under qemu-user
# (qemu-user-static), which is how CTest and gtest_discover_tests run them:
#   cmake --preset aarch64
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(VORPEL_AARCH64_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${VORPEL_AARCH64_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORPEL_AARCH64_TRIPLE}-g++)

# Headers and libraries come from the target's root only; programs from
# the build machine.
set(VORPEL_AARCH64_SYSROOT /usr/${VORPEL_AARCH64_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${VORPEL_AARCH64_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run under qemu-user through a wrapper that also lets the
# aarch64 programs they start run (see the script).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-aarch64-run.sh)
