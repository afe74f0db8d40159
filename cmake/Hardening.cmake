# The distribution's hardening flags for every build that can ship: what
# dpkg-buildflags gives for the target architecture with every hardening
# feature asked for (DEB_BUILD_MAINT_OPTIONS=hardening=+all). On Debian 12
# that is the stack protector (-fstack-protector-strong), fortified libc
# calls (-D_FORTIFY_SOURCE=2), format checks (-Wformat
# -Werror=format-security, -Wdate-time) and full RELRO with immediate
# binding (-Wl,-z,relro -Wl,-z,now). The packages, the ordinary build, the
# armhf build and the benchmarks all get them; tests/check_hardening.sh
# fails when the library comes out without them.
#
# What is taken out of dpkg-buildflags' output, and why:
# - -g, -O<n>: the build type decides debugging and optimisation.
# - -ffile-prefix-map=: reproducible paths in the debug information belong
#   to a distribution's build farm; a developer's build keeps its own paths
#   so that a debugger finds the sources.
# - -D_FORTIFY_SOURCE in a build without optimisation (Debug): glibc's
#   fortified calls need the optimiser's object sizes, and warn without it.
#
# Builds with a sanitizer (SCREENLINK_SANITIZE, SCREENLINK_TSAN,
# SCREENLINK_FUZZ) get none of them: they are checking builds that never
# ship. ASan finds a stack or buffer overflow at the faulting access, where
# the stack protector only aborts at the function's return; the fortified
# __*_chk calls bypass the sanitizers' interceptors of memcpy, strcpy,
# sprintf and the like, so ASan and TSan would see less of what the library
# does; and the flags would change what those runs have been measured with.
#
# SCREENLINK_HARDENING=OFF leaves all of it out (a machine without
# dpkg-buildflags).
option(SCREENLINK_HARDENING "Build with the hardening flags of dpkg-buildflags" ON)

# Set for tests/CMakeLists.txt: ON when the library gets the stack protector,
# fortified calls and immediate binding, so that their check runs.
set(SL_HARDENED OFF)

if(NOT SCREENLINK_HARDENING OR SCREENLINK_SANITIZE OR SCREENLINK_TSAN OR SCREENLINK_FUZZ)
  return()
endif()

find_program(SL_DPKG_BUILDFLAGS dpkg-buildflags)
if(NOT SL_DPKG_BUILDFLAGS)
  message(FATAL_ERROR "dpkg-buildflags (dpkg-dev) is missing: install it, or configure "
    "with -DSCREENLINK_HARDENING=OFF for a build without the hardening flags")
endif()

# The flags differ per architecture: a cross build asks for its host's.
set(_sl_arch_env "")
if(CMAKE_CROSSCOMPILING AND CMAKE_LIBRARY_ARCHITECTURE)
  execute_process(COMMAND dpkg-architecture -t ${CMAKE_LIBRARY_ARCHITECTURE} -qDEB_HOST_ARCH
    OUTPUT_VARIABLE _sl_host_arch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(_sl_host_arch)
    set(_sl_arch_env DEB_HOST_ARCH=${_sl_host_arch})
  endif()
endif()

function(sl_buildflags kind out)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env DEB_BUILD_MAINT_OPTIONS=hardening=+all ${_sl_arch_env}
      ${SL_DPKG_BUILDFLAGS} --get ${kind}
    OUTPUT_VARIABLE _flags OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE _rc)
  if(NOT _rc EQUAL 0)
    message(FATAL_ERROR "dpkg-buildflags --get ${kind} failed")
  endif()
  separate_arguments(_flags UNIX_COMMAND "${_flags}")
  set(_kept "")
  foreach(flag IN LISTS _flags)
    if(flag MATCHES "^-g[0-9]*$" OR flag MATCHES "^-O" OR flag MATCHES "^-f(file|debug|macro)-prefix-map=")
      continue()
    endif()
    list(APPEND _kept ${flag})
  endforeach()
  set(${out} ${_kept} PARENT_SCOPE)
endfunction()

sl_buildflags(CPPFLAGS _sl_cppflags)
sl_buildflags(CFLAGS _sl_cflags)
sl_buildflags(CXXFLAGS _sl_cxxflags)
sl_buildflags(LDFLAGS _sl_ldflags)

foreach(flag IN LISTS _sl_cppflags)
  if(flag MATCHES "^-D_FORTIFY_SOURCE")
    # Only where the optimiser runs.
    add_compile_options($<$<NOT:$<CONFIG:Debug>>:${flag}>)
  else()
    add_compile_options(${flag})
  endif()
endforeach()
foreach(flag IN LISTS _sl_cflags)
  add_compile_options($<$<COMPILE_LANGUAGE:C>:${flag}>)
endforeach()
foreach(flag IN LISTS _sl_cxxflags)
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:${flag}>)
endforeach()
add_link_options(${_sl_ldflags})

string(REPLACE ";" " " _sl_shown "${_sl_cppflags};${_sl_cxxflags};${_sl_ldflags}")
message(STATUS "Hardening flags (dpkg-buildflags ${_sl_arch_env}): ${_sl_shown}")
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug" AND CMAKE_BUILD_TYPE)
  set(SL_HARDENED ON)
endif()
