#!/bin/sh
# Runs every benchmark of `make bench` from the given build folder.
# Usage: run.sh <build-folder>
# Each benchmark ends its output with summary lines of the form
# "<name> ratio <r> target <t>", so that runs can be compared by a script.
set -eu
BUILD=${1:-build-release}
BENCHES="digest_bench build_bench composition_bench upload_bench send_bench relay_bench reply_memory_bench search_bench"
# The build and the export are measured twice: in memory and on the disk the
# host writes to. The disk's folder is the caller's TMPDIR when that is not
# in memory, else one in the build folder (on the disk the tree is built on);
# BENCH_DISK_DIR chooses another.
in_memory() {
  [ "$(stat -f -c %T "$1" 2>/dev/null)" = tmpfs ] || [ "$(stat -f -c %T "$1" 2>/dev/null)" = ramfs ]
}
if [ -z "${BENCH_DISK_DIR:-}" ]; then
  if [ -n "${TMPDIR:-}" ] && ! in_memory "$TMPDIR"; then
    BENCH_DISK_DIR=$TMPDIR
  else
    BENCH_DISK_DIR=$BUILD/bench-disk
  fi
fi
mkdir -p "$BENCH_DISK_DIR"
if in_memory "$BENCH_DISK_DIR"; then
  echo "note: $BENCH_DISK_DIR is in memory: the disk figures are not a disk's"
fi
export BENCH_DISK_DIR
# Files and the emulator's stores go to memory (/dev/shm) when it has room
# (about 2 GiB are written): the figures then tell the library and loopback,
# not the disk's write-back, which other work on a shared machine sways.
shm_room=no
if [ -d /dev/shm ] && [ -w /dev/shm ]; then
  free_kib=$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')
  if [ "${free_kib:-0}" -gt 4194304 ]; then
    shm_room=yes
  fi
fi
if [ -z "${TMPDIR:-}" ] && [ $shm_room = yes ]; then
  export TMPDIR=/dev/shm
fi
if [ -z "${BENCH_MEMORY_DIR:-}" ] && [ $shm_room = yes ]; then
  export BENCH_MEMORY_DIR=/dev/shm
fi
status=0
for b in $BENCHES; do
  echo "== $b"
  "$BUILD/bench/$b" || status=1
done
exit $status
