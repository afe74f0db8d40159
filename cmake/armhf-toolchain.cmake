# Cross build for 32-bit ARM Linux (glibc, hard-float) with Debian's multiarch
# cross toolchain: the compiler from g++-arm-linux-gnueabihf, the target's
# libraries from the ":armhf" -dev packages in /usr/lib/arm-linux-gnueabihf,
# headers shared with the native build in /usr/include.
#
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf-toolchain.cmake
#
# Programs built here (the tests, the emulator) run through qemu-arm. qemu-arm
# is given no -L prefix: the armhf loader and libraries are installed on this
# machine by multiarch, and the loader finds them itself; a prefix would mix
# the cross toolchain's C library with the multiarch one.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SL_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_LIBRARY_ARCHITECTURE ${SL_TARGET_TRIPLET})

set(CMAKE_C_COMPILER ${SL_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SL_TARGET_TRIPLET}-g++)
set(CMAKE_AR ${SL_TARGET_TRIPLET}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${SL_TARGET_TRIPLET}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${SL_TARGET_TRIPLET}-nm CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${SL_TARGET_TRIPLET}-objdump CACHE FILEPATH "")
set(CMAKE_STRIP ${SL_TARGET_TRIPLET}-strip CACHE FILEPATH "")

# Without this FindCURL (and any pkg_check_modules) reads the native .pc files
# and links the native libraries.
set(PKG_CONFIG_EXECUTABLE ${SL_TARGET_TRIPLET}-pkg-config CACHE FILEPATH "")

# Multiarch has no separate sysroot: the target's files live under / beside the
# native ones, in architecture-qualified folders. Searching from / with the
# library architecture set finds /usr/lib/arm-linux-gnueabihf (libraries and
# their CMake package files) and never the native library folder, which the
# native multiarch name would select.
set(CMAKE_FIND_ROOT_PATH /usr/${SL_TARGET_TRIPLET} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Never pick a library of the build machine's own architecture.
execute_process(COMMAND cc -print-multiarch
  OUTPUT_VARIABLE _sl_native_multiarch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
if(_sl_native_multiarch AND NOT _sl_native_multiarch STREQUAL SL_TARGET_TRIPLET)
  list(APPEND CMAKE_IGNORE_PATH /usr/lib/${_sl_native_multiarch} /lib/${_sl_native_multiarch}
    /usr/lib/${_sl_native_multiarch}/cmake)
endif()

# CTest (and anything that runs a built program) goes through the emulator.
#
# Always with G_SLICE=always-malloc. qemu-user turns a guest's fork, vfork or
# posix_spawn (clone with CLONE_VM | CLONE_VFORK) into a host fork of the
# whole emulator, and takes only its own locks around it, none of GLib's. A
# slice-allocator lock that another emulator thread held at that moment
# stays locked in the child, whose code translator then waits on it for
# ever, before the child ever reaches its exec. With that setting GLib takes
# its slices from malloc, which glibc keeps consistent across fork. The
# tests' launcher ($SCREENLINK_TEST_LAUNCHER) is this same command, and
# tests/install/check-packages.sh reads it from here (SL_PRINT_EMULATOR).
#
# And with glibc's malloc asked for transparent huge pages: the emulator's own
# tables of translated code are malloc's, and a test then takes about a sixth
# less processor time (the session test: 4.5-5.8 s against 5.4-7.1 s). The
# program under test is unaffected: qemu-user takes its guest's advice on
# huge pages and does nothing with it.
find_program(SL_QEMU_ARM NAMES qemu-arm qemu-arm-static)
if(SL_QEMU_ARM)
  find_program(SL_ENV NAMES env REQUIRED)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${SL_ENV} G_SLICE=always-malloc GLIBC_TUNABLES=glibc.malloc.hugetlb=1
    ${SL_QEMU_ARM})
endif()
# `cmake -DSL_PRINT_EMULATOR=ON -P cmake/armhf-toolchain.cmake` prints that
# command, its words separated by spaces, for scripts that run a built program.
if(SL_PRINT_EMULATOR)
  string(REPLACE ";" " " _sl_emulator "${CMAKE_CROSSCOMPILING_EMULATOR}")
  message(NOTICE "${_sl_emulator}")
endif()
