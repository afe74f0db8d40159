#!/bin/sh
# Runs the libFuzzer targets of a fuzz build (`make fuzz-build`).
#   run.sh <build> explore [seconds]  each target for `seconds` (default 60),
#                                      new inputs kept in <build>/fuzz-corpus
#   run.sh <build> ci [runs]           deterministic: each seed corpus replayed
#                                      input by input, then `runs` inputs
#                                      (default 100000) from a fixed seed
# Inputs that fail go to <build>/fuzz-artifacts. Exit status 1 when any
# target found something.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build folder}
mode=${2:-explore}
dict=$here/screenlink.dict
artifacts=$build/fuzz-artifacts
mkdir -p "$artifacts"
# Parse failures print to standard output: -close_fd_mask=1 keeps it quiet.
common="-dict=$dict -close_fd_mask=1 -timeout=10 -rss_limit_mb=2048 -artifact_prefix=$artifacts/"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

status=0
found=0
for bin in "$build"/tests/fuzz/*_fuzz; do
  [ -x "$bin" ] || continue
  found=$((found + 1))
  name=$(basename "$bin")
  seeds=$here/corpus/$name
  start=$(date +%s)
  case $mode in
    explore)
      seconds=${3:-60}
      work=$build/fuzz-corpus/$name
      mkdir -p "$work"
      echo "== $name: ${seconds}s"
      "$bin" $common -max_total_time="$seconds" -print_final_stats=1 "$work" "$seeds" || status=1
      ;;
    ci)
      runs=${3:-100000}
      echo "== $name: seed corpus, then $runs runs from seed 1"
      # Every seed on its own first: an input of the tree always runs whole.
      "$bin" $common "$seeds"/* || status=1
      scratch=$(mktemp -d)
      "$bin" $common -seed=1 -runs="$runs" "$scratch" "$seeds" || status=1
      rm -rf "$scratch"
      ;;
    *)
      echo "unknown mode $mode" >&2
      exit 2
      ;;
  esac
  echo "== $name: $(( $(date +%s) - start ))s"
done
if [ "$found" -eq 0 ]; then
  echo "no fuzz targets in $build/tests/fuzz" >&2
  exit 1
fi
exit $status
