#!/bin/sh
# Usage: check_demo.sh <source-folder> <build-folder>
# Runs the demo as `make demo` does (examples/run_demo.sh: the emulator on
# loopback, the demo host program against it) and checks what a new user
# reads: the demo succeeds; its progress shows no line before the transfer
# has a size (never "of 0 B"); the first progress line follows the line
# that reports the finished build (its files and size); and a closing line
# says what was sent and in how long.
set -u
src=${1:?source folder}
build=${2:?build folder}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
if ! sh "$src/examples/run_demo.sh" "$build" >"$out" 2>&1; then
  cat "$out"
  echo "check_demo: the demo failed"
  exit 1
fi
lines=$(tr '\r' '\n' <"$out")
echo "$lines" | grep -v '^sending: ' | cat
status=0
if echo "$lines" | grep -q '^sending: .* of 0 B,'; then
  echo "check_demo: a progress line before the transfer had a size"; status=1
fi
built=$(echo "$lines" | grep -n '^built the playlist: [1-9][0-9]* files, ' | head -n 1 | cut -d: -f1)
first=$(echo "$lines" | grep -n '^sending: ' | head -n 1 | cut -d: -f1)
if [ -z "$built" ] || { [ -n "$first" ] && [ "$first" -lt "$built" ]; }; then
  echo "check_demo: no line reports the build before the progress"; status=1
fi
if ! echo "$lines" | grep -Eq '^sent: .* of .*, [0-9]+ of [0-9]+ files in [0-9.]+ s \(.*/s on average\)'; then
  echo "check_demo: no closing line with what was sent and in how long"; status=1
fi
exit $status
