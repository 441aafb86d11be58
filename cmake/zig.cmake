# Shared part of the Zig cross toolchains (cmake/zig-*.cmake): each sets
# VORPEL_ZIG_TARGET, CMAKE_SYSTEM_NAME and CMAKE_SYSTEM_PROCESSOR, then
# includes this file. The zig program is VORPEL_ZIG (cache or environment),
# else the one that `.ci/lib.sh`'s ci_zig installs, else zig on PATH.
if(NOT VORPEL_ZIG AND DEFINED ENV{VORPEL_ZIG})
  set(VORPEL_ZIG "$ENV{VORPEL_ZIG}")
endif()
if(NOT VORPEL_ZIG)
  find_program(VORPEL_ZIG NAMES zig PATHS /opt/vorpel-zig/0.11.0 NO_CACHE)
endif()
if(NOT VORPEL_ZIG)
  message(FATAL_ERROR "zig not found: run `source .ci/lib.sh && ci_zig`, or set VORPEL_ZIG")
endif()
set(VORPEL_ZIG "${VORPEL_ZIG}" CACHE FILEPATH "The zig program of the cross toolchain")
# try_compile projects see the same settings.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VORPEL_ZIG VORPEL_ZIG_TARGET)

set(CMAKE_C_COMPILER "${VORPEL_ZIG}" cc -target ${VORPEL_ZIG_TARGET})
set(CMAKE_CXX_COMPILER "${VORPEL_ZIG}" c++ -target ${VORPEL_ZIG_TARGET})

# The archiver must write the target's own symbol table (Mach-O or ELF), so
# it is zig's, through a one-line wrapper: CMake takes a single program here.
set(vorpel_zig_tools "${CMAKE_BINARY_DIR}/zig-tools")
foreach(tool ar ranlib)
  file(CONFIGURE OUTPUT "${vorpel_zig_tools}/${tool}"
       CONTENT "#!/bin/sh\nexec \"${VORPEL_ZIG}\" ${tool} \"$@\"\n" @ONLY)
  file(CHMOD "${vorpel_zig_tools}/${tool}" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE
       GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
endforeach()
set(CMAKE_AR "${vorpel_zig_tools}/ar" CACHE FILEPATH "" FORCE)
set(CMAKE_RANLIB "${vorpel_zig_tools}/ranlib" CACHE FILEPATH "" FORCE)

# Headers and libraries come from zig's own copy of the target's C library;
# nothing from the build machine.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
