# Cross-building for 64-bit Windows with Debian's mingw-w64 (the posix
# thread model, which the C++ standard library's threads need):
#   cmake --preset windows
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)

set(VORPEL_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${VORPEL_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${VORPEL_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${VORPEL_MINGW_TRIPLE}-windres)

# Headers and libraries come from the target's root only; programs from
# the build machine.
set(CMAKE_FIND_ROOT_PATH /usr/${VORPEL_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows programs built here run on the build machine under Wine.
find_program(VORPEL_WINE wine)
if(VORPEL_WINE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VORPEL_WINE})
endif()
