# Cross-building for Linux on another machine with Debian's GNU cross
# compilers (g++-TRIPLE); a preset names the triple alone:
#   VORPEL_CROSS_TRIPLE    the GNU triple, e.g. aarch64-linux-gnu (required)
#   VORPEL_CROSS_SYSROOT   the target's root (default /usr/TRIPLE)
#   VORPEL_QEMU_MACHINE    qemu-user's name for the machine (default: the
#                          triple's first part)
# The programs built here run on the build machine under qemu-user
# (qemu-user-static), which is how CTest and gtest_discover_tests run them.
if(NOT VORPEL_CROSS_TRIPLE)
  message(FATAL_ERROR "linux-gnu-cross.cmake: set VORPEL_CROSS_TRIPLE, e.g. aarch64-linux-gnu")
endif()
string(REGEX MATCH "^[^-]+" vorpel_cross_machine "${VORPEL_CROSS_TRIPLE}")
set(VORPEL_CROSS_SYSROOT /usr/${VORPEL_CROSS_TRIPLE} CACHE PATH "The cross target's root")
set(VORPEL_QEMU_MACHINE ${vorpel_cross_machine} CACHE STRING "qemu-user's name for the cross target's machine")
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORPEL_CROSS_TRIPLE VORPEL_CROSS_SYSROOT VORPEL_QEMU_MACHINE)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${vorpel_cross_machine})
set(CMAKE_C_COMPILER ${VORPEL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VORPEL_CROSS_TRIPLE}-g++)

# Headers and libraries come from the target's root only; programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH ${VORPEL_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The programs run under qemu-user through a wrapper that also lets the
# programs they start run (see the script).
set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_CURRENT_LIST_DIR}/qemu-run.sh ${VORPEL_QEMU_MACHINE} ${VORPEL_CROSS_SYSROOT})
