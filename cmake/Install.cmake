# What a host project gets: `cmake --install` puts the shared library with
# its SONAME links, the public header, a pkg-config file and a relocatable
# CMake package (find_package(screenlink) -> screenlink::screenlink) under the
# prefix; nothing of the tests, benchmarks, examples or the emulator. Two
# components: "runtime" (the versioned library) and "dev" (everything a
# build needs). `make package` turns them into the Debian packages
# libscreenlink1 and libscreenlink-dev with CPack.
#
# Configure with the prefix you install to (packages: -DCMAKE_INSTALL_PREFIX=/usr,
# which on Debian puts the library in the multiarch folder): the pkg-config
# file carries it. The CMake package finds its files relative to itself.
include(CMakePackageConfigHelpers)

# `make install` / `cmake --install` need only what they install.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(SL_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/screenlink)

install(TARGETS screenlink EXPORT screenlinkTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT runtime NAMELINK_COMPONENT dev)
install(FILES ${CMAKE_SOURCE_DIR}/include/screenlink.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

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

# ---------------------------------------------------------------------------
# Debian packages (cpack -G DEB in a build folder; `make package` does it for
# the native and the armhf build).
# ---------------------------------------------------------------------------
set(SL_SOVERSION ${PROJECT_VERSION_MAJOR})
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME screenlink)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "screenlink maintainers <screenlink@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "managing networked display controllers")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/packages)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL runtime dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)

set(CPACK_DEBIAN_RUNTIME_PACKAGE_NAME libscreenlink${SL_SOVERSION})
set(CPACK_DEBIAN_RUNTIME_PACKAGE_SECTION libs)
set(CPACK_DEBIAN_RUNTIME_DESCRIPTION "The shared library libscreenlink: discovery and network setup of
display controllers over UDP, authenticated HTTP sessions to a controller,
display programs, uploads with progress and cancel, administration and a
TCP relay for controllers in server mode.")
# The shlibs control file (and the ldconfig trigger) for programs built
# against the library.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME libscreenlink-dev)
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "libscreenlink${SL_SOVERSION} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_DEV_DESCRIPTION "Development files of libscreenlink: the C and C++ header, the
pkg-config file and the CMake package (find_package(screenlink)).")

# The architecture and the runtime dependencies follow the build: the Debian
# architecture of the library's multiarch folder, and one dependency per
# library the built file links (read when cpack runs, from the packages
# that hold those libraries for that architecture).
if(CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE _sl_deb_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_sl_deb_arch)
    set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${_sl_deb_arch})
  endif()
endif()
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake CONTENT
"if(CPACK_GENERATOR STREQUAL \"DEB\")
  execute_process(COMMAND sh \"${CMAKE_SOURCE_DIR}/scripts/deb-depends.sh\"
      \"$<TARGET_FILE:screenlink>\" \"${CMAKE_LIBRARY_ARCHITECTURE}\"
    OUTPUT_VARIABLE _deps OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0 OR _deps STREQUAL \"\")
    message(FATAL_ERROR \"cannot tell the runtime dependencies of $<TARGET_FILE:screenlink>\")
  endif()
  set(CPACK_DEBIAN_RUNTIME_PACKAGE_DEPENDS \"\${_deps}\")
endif()
")
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_BINARY_DIR}/CPackProjectConfig.cmake)
include(CPack)
