# Installation: bin/vorpel, its manual page, the licence, the CMake package
# that gives consumers the imported target vorpel::vorpel, and the Debian
# package.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

# Directories that install() creates get 0755 whatever the umask, as a
# Debian package's directories must.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)

install(TARGETS vorpel EXPORT vorpelTargets RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# Manual pages and changelogs are installed gzipped, as man-db reads them
# and Debian expects them; -n keeps the name and time stamp out of the
# header so that the bytes do not change from build to build.
find_program(VORPEL_GZIP gzip REQUIRED)

function(vorpel_gzipped_file source output)
  get_filename_component(name "${output}" NAME_WLE)
  set(copy "${CMAKE_CURRENT_BINARY_DIR}/gzipped/${name}")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} -E copy "${source}" "${copy}"
    COMMAND "${VORPEL_GZIP}" -9nf "${copy}"
    DEPENDS "${source}"
    COMMENT "Compressing ${name}"
    VERBATIM)
endfunction()

# Debian wants a maintainer with a mail address; set the real one here.
set(VORPEL_PACKAGE_MAINTAINER "vorpel developers <vorpel-devel@example.org>"
    CACHE STRING "Maintainer of the Debian package, with a mail address")

set(vorpel_manual_page "${CMAKE_CURRENT_BINARY_DIR}/gzipped/vorpel.1.gz")
set(vorpel_changelog "${CMAKE_CURRENT_BINARY_DIR}/gzipped/changelog.gz")
configure_file(cmake/debian/changelog.in "${CMAKE_CURRENT_BINARY_DIR}/debian/changelog" @ONLY)
vorpel_gzipped_file("${PROJECT_SOURCE_DIR}/doc/vorpel.1" "${vorpel_manual_page}")
vorpel_gzipped_file("${CMAKE_CURRENT_BINARY_DIR}/debian/changelog" "${vorpel_changelog}")
add_custom_target(vorpel_documents ALL DEPENDS "${vorpel_manual_page}" "${vorpel_changelog}")

install(FILES "${vorpel_manual_page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES "${vorpel_changelog}" cmake/debian/copyright LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
# Only a static Linux build needs them, and only inside the Debian package:
# release archives turn them off.
set(vorpel_lintian_default OFF)
if(VORPEL_STATIC AND CMAKE_SYSTEM_NAME STREQUAL "Linux")
  set(vorpel_lintian_default ON)
endif()
option(VORPEL_LINTIAN_OVERRIDES "Install the lintian overrides of the Debian package" ${vorpel_lintian_default})
if(VORPEL_LINTIAN_OVERRIDES)
  install(FILES cmake/debian/lintian-overrides
          DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME vorpel)
endif()

# find_package(vorpel) -> vorpel::vorpel. The version file ignores the
# consumer's pointer size: an executable serves any consumer. Before 1.0 a
# minor release may change the interface, so only equal minors match.
set(vorpel_package_dir ${CMAKE_INSTALL_LIBDIR}/cmake/vorpel)
install(EXPORT vorpelTargets NAMESPACE vorpel:: DESTINATION ${vorpel_package_dir})
configure_package_config_file(cmake/vorpelConfig.cmake.in
  "${CMAKE_CURRENT_BINARY_DIR}/vorpelConfig.cmake"
  INSTALL_DESTINATION ${vorpel_package_dir})
write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/vorpelConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion ARCH_INDEPENDENT)
install(FILES "${CMAKE_CURRENT_BINARY_DIR}/vorpelConfig.cmake"
              "${CMAKE_CURRENT_BINARY_DIR}/vorpelConfigVersion.cmake"
        DESTINATION ${vorpel_package_dir})

# `cpack -G DEB` in the build directory.
set(CPACK_PACKAGE_NAME vorpel)
set(CPACK_PACKAGE_VENDOR "vorpel developers")
set(CPACK_PACKAGE_CONTACT "${VORPEL_PACKAGE_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "exact stand-in for processes an orchestrator starts")
set(CPACK_PACKAGE_DESCRIPTION [=[
vorpel is a small console program that orchestrator test suites start in
place of the processes the orvel orchestrator manages: an adapter session,
a long-running harness with heartbeat lines, the zandle component and a
reader of standard input. Every line it prints, its exit code and every
command it runs back into the orchestrator are fixed, so that a test can
assert on all of them.]=])
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION devel)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# CPack leaves a static binary out of dpkg-shlibdeps (no dependencies);
# a dynamic build gets its real ones.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
include(CPack)
