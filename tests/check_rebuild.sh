#!/bin/sh
# Usage: check_rebuild.sh BUILD-FOLDER CONFIGURE-COMMAND...
# An unchanged tree builds nothing the second time. Every target of the
# Makefile configures its build folder before it builds; run just after
# such a build, this configures again with the same command, then builds
# with Ninja, which must find no work to do. A file that the configure
# rewrites with the same text (the linker's version script, say) would be
# newer than what was built from it, and Ninja would relink the library
# and every program linked to it.
#
# Ninja's dry run cannot tell: the globs of the source lists are checked by
# a step that always runs, and in a dry run Ninja assumes it regenerates the
# build files and shows nothing more. So the build really runs; on a tree
# that fails the check, it rebuilds what the configure made stale, and Ninja
# says why (-d explain).
# Exits 1 when anything but that glob check ran.
set -u
build=${1:?build folder}
shift
[ -f "$build/build.ninja" ] || { echo "check_rebuild: $build is not a Ninja build folder" >&2; exit 2; }
if ! configured=$("$@" 2>&1); then
  echo "$configured"
  echo "check_rebuild: the configure failed" >&2
  exit 1
fi
out=$(ninja -C "$build" -d explain 2>&1)
rc=$?
# The glob check is always dirty; its lines are no sign of a rebuild.
said=$(echo "$out" | grep -v -e 'VerifyGlobs.cmake_force' -e 'cmake.verify_globs is dirty' \
  -e 'Re-checking globbed directories' -e '^ninja: Entering directory')
if [ "$rc" -ne 0 ] || [ "$said" != "ninja: no work to do." ]; then
  # What was stale and why, and what ran; not the long list of everything
  # downstream that each stale file made dirty.
  echo "$said" | grep -v ' is dirty$'
  echo "check_rebuild: $build was not up to date after it was configured again (ninja exit $rc)" >&2
  exit 1
fi
echo "check_rebuild: configured again, $build has nothing to rebuild"
