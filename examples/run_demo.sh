#!/bin/sh
# Starts the controller emulator on loopback, runs the demo host program
# against it and stops the emulator on every way out.
# Usage: run_demo.sh <build-folder>
set -eu
BUILD=${1:-build}
EMULATOR="$BUILD/tests/screenlink-emulator"
DEMO="$BUILD/examples/screenlink-demo"
for f in "$EMULATOR" "$DEMO"; do
  [ -x "$f" ] || { echo "demo: $f is missing (build first)" >&2; exit 1; }
done

WORK=$(mktemp -d "${TMPDIR:-/tmp}/screenlink-demo.XXXXXX")
EMU_PID=""
cleanup() {
  if [ -n "$EMU_PID" ]; then
    kill "$EMU_PID" 2>/dev/null || true
    wait "$EMU_PID" 2>/dev/null || true
  fi
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

mkfifo "$WORK/emulator.out"
"$EMULATOR" --address 127.0.0.2 --port 0 >"$WORK/emulator.out" 2>"$WORK/emulator.err" &
EMU_PID=$!
# The emulator's first line names its port; a dead emulator ends the read.
exec 3<"$WORK/emulator.out"
if ! read -r first <&3; then
  echo "demo: the emulator did not start:" >&2
  cat "$WORK/emulator.err" >&2
  exit 1
fi
# Keep draining its output so that it never blocks on a full pipe.
cat <&3 >/dev/null &
case "$first" in
  "listening "*) address=${first#listening } ;;
  *) echo "demo: unexpected emulator output: $first" >&2; exit 1 ;;
esac
port=${address##*:}
echo "demo: emulator listening on 127.0.0.2:$port"
# The demo reports on standard error; the library's request log goes to a
# file, shown only when the demo fails.
if ! "$DEMO" 127.0.0.2 "$port" "$WORK/" >"$WORK/library.log"; then
  echo "demo: the library's log:" >&2
  tail -n 40 "$WORK/library.log" >&2
  exit 1
fi
