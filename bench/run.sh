#!/bin/sh
# Runs every benchmark of `make bench` from the given build folder.
# Usage: run.sh <build-folder>
# Each benchmark ends its output with summary lines of the form
# "<name> ratio <r> target <t>", so that runs can be compared by a script.
set -eu
BUILD=${1:-build-release}
BENCHES="digest_bench build_bench composition_bench upload_bench send_bench relay_bench reply_memory_bench search_bench"
# Files and the emulator's stores go to memory (/dev/shm) when it has room
# (about 2 GiB are written): the figures then tell the library and loopback,
# not the disk's write-back, which other work on a shared machine sways.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then
  free_kib=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
  if [ "${free_kib:-0}" -gt 4194304 ]; then
    export TMPDIR=/dev/shm
  fi
fi
status=0
for b in $BENCHES; do
  echo "== $b"
  "$BUILD/bench/$b" || status=1
done
exit $status
