# Shared part of the Zig cross toolchains (cmake/zig-*.cmake): each sets
# VORPEL_ZIG_TARGET, CMAKE_SYSTEM_NAME and CMAKE_SYSTEM_PROCESSOR, then
# includes this file. The zig program is VORPEL_ZIG (cache or environment),
# else the pinned one that `.ci/tool.py install-tool zig` installs (under
# $VORPEL_TOOLS_HOME, default /opt/vorpel-tools), else zig on PATH.
set(vorpel_zig_version 0.11.0)
if(NOT VORPEL_ZIG AND DEFINED ENV{VORPEL_ZIG})
  set(VORPEL_ZIG "$ENV{VORPEL_ZIG}")
endif()
if(NOT VORPEL_ZIG)
  set(vorpel_tools_home /opt/vorpel-tools)
  if(DEFINED ENV{VORPEL_TOOLS_HOME})
    set(vorpel_tools_home "$ENV{VORPEL_TOOLS_HOME}")
  endif()
  find_program(VORPEL_ZIG NAMES zig PATHS "${vorpel_tools_home}/zig/${vorpel_zig_version}" NO_DEFAULT_PATH NO_CACHE)
endif()
if(NOT VORPEL_ZIG)
  find_program(VORPEL_ZIG NAMES zig NO_CACHE)
endif()
if(NOT VORPEL_ZIG)
  message(FATAL_ERROR "zig not found: run `python3 .ci/tool.py install-tool zig`, or set VORPEL_ZIG")
endif()
# Another version brings another clang and libc++: the results may differ.
get_property(vorpel_in_try_compile GLOBAL PROPERTY IN_TRY_COMPILE)
if(NOT vorpel_in_try_compile)
  execute_process(COMMAND "${VORPEL_ZIG}" version OUTPUT_VARIABLE vorpel_zig_found OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT vorpel_zig_found STREQUAL vorpel_zig_version)
    message(WARNING "${VORPEL_ZIG} is zig ${vorpel_zig_found}; this project pins ${vorpel_zig_version}")
  endif()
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
