#!/bin/sh
# Usage: check_as_needed.sh LIBRARY [LOADER EMULATOR...]
# The shared library records only the libraries it uses: `ldd -u -r` names
# no unused direct dependency (a NEEDED entry from which the library takes
# no symbol), no library it cannot find and no symbol left unresolved. Each
# NEEDED entry becomes a dependency of the library's Debian package, so an
# unused one makes a target install a package for nothing.
#
# A library of another architecture (the armhf one, on a build machine that
# is not ARM): LOADER is that architecture's dynamic loader and EMULATOR the
# qemu-user command that runs it. ldd itself only tries the loaders of the
# build machine, so the loader is asked what ldd asks it (the variables of
# `ldd -u -r`), through the emulator: qemu's -E sets them for the program it
# runs and not for qemu, whose own loader would obey them too.
# Prints what the loader said; exits 1 when the library fails the check.
set -u
lib=${1:?library}
shift
if [ $# -eq 0 ]; then
  out=$(ldd -u -r "$lib" 2>&1)
  rc=$?
else
  loader=$1
  shift
  [ $# -gt 0 ] || { echo "check_as_needed: no emulator for $loader" >&2; exit 2; }
  out=$("$@" -E LD_TRACE_LOADED_OBJECTS=1 -E LD_WARN=yes -E LD_BIND_NOW=yes -E LD_DEBUG=unused \
    "$loader" "$lib" 2>&1)
  rc=$?
fi
# The loader exits 1 when it names an unused dependency; any other failure
# (no such file, not a library of that loader's architecture) fails too.
if [ "$rc" -ne 0 ] || echo "$out" | grep -Eq 'Unused direct dependencies|not found|undefined symbol|not a dynamic'; then
  echo "$lib: links what it does not use, or does not load (exit $rc):"
  echo "$out"
  exit 1
fi
echo "$lib: every direct dependency used${out:+; the loader said: $out}"
