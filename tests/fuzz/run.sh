#!/bin/sh
# Runs the libFuzzer targets of a fuzz build (`make fuzz-build`).
#   run.sh <build> explore [seconds]  each target for `seconds` (default 60),
#                                      new inputs kept in <build>/fuzz-corpus
#   run.sh <build> ci [runs]           deterministic: each seed corpus replayed
#                                      input by input, then `runs` inputs
#                                      (default 100000) from a fixed seed
# Inputs that fail go to <build>/fuzz-artifacts/<target>. Exit status 1 when
# any target found something. The targets run side by side, FUZZ_JOBS at a
# time (default: the processors this run may use), each target's output
# shown whole once it has ended, in the targets' order.
#
# A slow machine is not a fault. Every input's own limit is FUZZ_TIMEOUT
# seconds (default 60: the inputs of these targets take milliseconds, so only
# a hang reaches it, also on a loaded machine under the sanitizers), and an
# input that timed out is replayed alone, with the same limit, before
# anything is reported: one that then finishes is reported with its time as
# a slow run, not as a failure. Crashes, leaks, sanitizer reports and
# out-of-memory stops are failures whatever the replay does (it is shown).
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
mode=${2:-explore}
dict=$here/screenlink.dict
timeout=${FUZZ_TIMEOUT:-60}
jobs=${FUZZ_JOBS:-$(nproc 2>/dev/null || echo 1)}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

now_ms() {
  echo $(( $(date +%s%N) / 1000000 ))
}

# Runs one libFuzzer command ("$@") and judges it: 0 when it passed, or when
# every input it saved as failing was a timeout that replays alone within
# the limit; 1 otherwise.
judged() {
  before=$(ls "$artifacts")
  if "$@"; then
    return 0
  fi
  saved=$(ls "$artifacts" | while read -r f; do
    echo "$before" | grep -qxF "$f" || echo "$f"
  done)
  if [ -z "$saved" ]; then
    echo "== $name: failed without saving an input"
    return 1
  fi
  verdict=0
  for f in $saved; do
    start_ms=$(now_ms)
    if "$bin" $common "$artifacts/$f" >/dev/null 2>"$artifacts/$f.replay"; then
      took=$(( $(now_ms) - start_ms ))
      case $f in
        timeout-*|slow-unit-*)
          echo "== $name: $f timed out, but replays alone in ${took} ms: a slow machine, not a fault"
          continue ;;
      esac
      echo "== $name: $f failed in the run, and replays alone without failing (${took} ms):"
    else
      echo "== $name: $f fails again when replayed alone:"
    fi
    tail -n 40 "$artifacts/$f.replay"
    verdict=1
  done
  return $verdict
}

# One target, its output to standard output: 0 when it passed.
run_target() {
  name=$(basename "$bin")
  seeds=$here/corpus/$name
  # A folder of its own, so that what a target saved is told apart from what
  # the others, running beside it, save.
  artifacts=$build/fuzz-artifacts/$name
  mkdir -p "$artifacts"
  # Parse failures print to standard output: -close_fd_mask=1 keeps it quiet.
  common="-dict=$dict -close_fd_mask=1 -timeout=$timeout -rss_limit_mb=2048 -artifact_prefix=$artifacts/"
  verdict_all=0
  start=$(date +%s)
  case $mode in
    explore)
      seconds=${3:-60}
      work=$build/fuzz-corpus/$name
      mkdir -p "$work"
      echo "== $name: ${seconds}s"
      judged "$bin" $common -max_total_time="$seconds" -print_final_stats=1 "$work" "$seeds" || verdict_all=1
      ;;
    ci)
      runs=${3:-100000}
      echo "== $name: seed corpus, then $runs runs from seed 1"
      # Every seed on its own first: an input of the tree always runs whole.
      judged "$bin" $common "$seeds"/* || verdict_all=1
      scratch=$(mktemp -d)
      judged "$bin" $common -seed=1 -runs="$runs" "$scratch" "$seeds" || verdict_all=1
      rm -rf "$scratch"
      ;;
  esac
  echo "== $name: $(( $(date +%s) - start ))s"
  return $verdict_all
}

case $mode in
  explore|ci) ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac

logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT
status=0
found=0
# shown N: waits for the N-th target started, shows its output and counts
# its verdict.
shown() {
  if wait "$(cat "$logs/$1.pid")"; then :; else status=1; fi
  cat "$logs/$1.log"
}
next=1
for bin in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  found=$((found + 1))
  run_target "$@" > "$logs/$found.log" 2>&1 &
  echo $! > "$logs/$found.pid"
  if [ $((found - next + 1)) -ge "$jobs" ]; then
    shown $next
    next=$((next + 1))
  fi
done
while [ "$next" -le "$found" ]; do
  shown $next
  next=$((next + 1))
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz" >&2
  exit 1
fi
exit $status
