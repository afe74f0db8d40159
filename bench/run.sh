#!/bin/sh
# Runs every benchmark of `make bench` from the given build folder.
# Usage: run.sh <build-folder>
# Each benchmark ends its output with summary lines of the form
# "<name> ratio <r> target <t>", so that runs can be compared by a script.
set -eu
BUILD=${1:-build-release}
BENCHES="digest_bench build_bench upload_bench send_bench"
status=0
for b in $BENCHES; do
  echo "== $b"
  "$BUILD/bench/$b" || status=1
done
exit $status
