# What a host project gets: `cmake --install` puts the shared library with
# its SONAME links, the public header, a pkg-config file and a relocatable
# CMake package (find_package(screenlink) -> screenlink::screenlink) under the
# prefix; nothing of the tests, benchmarks, examples or the emulator. Two
# components: "runtime" (the versioned library) and "dev" (everything a
# build needs). `make package` turns them into the Debian packages
# libscreenlink1 and libscreenlink-dev (scripts/make-debs.sh).
#
# Configure with the prefix you install to (packages: -DCMAKE_INSTALL_PREFIX=/usr,
# which on Debian puts the library in the multiarch folder). The pkg-config
# file and the CMake package find the header and the library relative to
# themselves, so an unpacked copy under another root works as it stands.
include(CMakePackageConfigHelpers)

# `make install` / `cmake --install` need only what they install.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(SL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/screenlink)

install(TARGETS screenlink EXPORT screenlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/screenlink.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The pkg-config file names its prefix from its own folder (pkg-config's
# ${pcfiledir}): with only PKG_CONFIG_PATH pointing into an unpacked root it
# still gives that root's include and library folders.
file(RELATIVE_PATH SL_PC_TO_PREFIX ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig
  ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" SL_PC_TO_PREFIX "${SL_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/screenlink.pc.in ${CMAKE_BINARY_DIR}/screenlink.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/screenlink.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(EXPORT screenlinkTargets NAMESPACE screenlink:: DESTINATION ${SL_CMAKE_DIR} COMPONENT dev)
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/screenlinkConfig.cmake.in
  ${CMAKE_BINARY_DIR}/screenlinkConfig.cmake INSTALL_DESTINATION ${SL_CMAKE_DIR})
# The SONAME changes with the major version; so does compatibility.
write_basic_package_version_file(${CMAKE_BINARY_DIR}/screenlinkConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/screenlinkConfig.cmake
  ${CMAKE_BINARY_DIR}/screenlinkConfigVersion.cmake DESTINATION ${SL_CMAKE_DIR} COMPONENT dev)

# What scripts/make-debs.sh needs to know of this build, as shell settings.
sl_write_if_changed(${CMAKE_BINARY_DIR}/packaging.env
"version=${PROJECT_VERSION}
prefix=${CMAKE_INSTALL_PREFIX}
libdir=${CMAKE_INSTALL_LIBDIR}
node=${SL_VERSION_NODE}
")
