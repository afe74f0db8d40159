#!/bin/sh
# Compiler launcher for a cross build's test code (tests/CMakeLists.txt):
#   cross-test-compiler.sh CLANG TARGET CROSS-COMPILER ARGUMENTS...
# runs CLANG for TARGET with the ARGUMENTS that CMake gave the cross compiler.
# The link still goes through the cross compiler, with its C++ library.
clang=$1 target=$2
shift 3
exec "$clang" --target="$target" "$@"
