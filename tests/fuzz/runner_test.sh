#!/bin/sh
# Usage: runner_test.sh
# The judgement of run.sh, with stand-in fuzz targets (shell scripts that
# answer as libFuzzer does) instead of real ones: an input that timed out in
# a run and replays alone within the limit is not a failure; one that fails
# again, a crash, and a run that fails without saving an input are.
set -u
here=$(cd "$(dirname "$0")" && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0

# A stand-in target. $1 what the fixed-seed run does: "timeout" or "crash"
# (saves an input of that kind and fails as libFuzzer does), "nothing"
# (fails without saving one) or "pass"; $2 what a replay of a saved input
# does: "pass" or "fail"; $3 the build folder; $4 the target's name
# (standin_fuzz when not given).
make_target() {
  dir=$scratch/$3/tests/fuzz
  target=${4:-standin_fuzz}
  mkdir -p "$dir"
  cat >"$dir/$target" <<SCRIPT
#!/bin/sh
prefix=
replay=
for a in "\$@"; do
  case \$a in
    -artifact_prefix=*) prefix=\${a#-artifact_prefix=} ;;
    */timeout-*|*/crash-*) replay=1 ;;
  esac
done
if [ -n "\$replay" ]; then
  [ "$2" = pass ] && exit 0
  echo "==1== ERROR: replayed input fails" >&2
  exit 77
fi
case " \$* " in
  *" -runs="*) ;;
  *) exit 0 ;;
esac
case $1 in
  timeout) echo x >"\${prefix}timeout-1a2b"; exit 70 ;;
  crash) echo x >"\${prefix}crash-3c4d"; exit 77 ;;
  nothing) exit 1 ;;
esac
exit 0
SCRIPT
  chmod +x "$dir/$target"
}

# name, run, replay, expected exit status of run.sh, text its output must hold
while read -r case run replay expected text; do
  make_target "$run" "$replay" "$case"
  output=$(FUZZ_TIMEOUT=5 sh "$here/run.sh" "$scratch/$case" ci 10 2>&1)
  got=$?
  if [ "$got" -ne "$expected" ] || ! echo "$output" | grep -q "$text"; then
    echo "case $case: run.sh exited $got (expected $expected), output:"
    echo "$output"
    failures=$((failures + 1))
  else
    echo "case $case: exit $got, \"$text\""
  fi
done <<CASES
slow_timeout timeout pass 0 a slow machine, not a fault
hung_timeout timeout fail 1 fails again when replayed alone
crash crash pass 1 replays alone without failing
crash_again crash fail 1 fails again when replayed alone
no_input nothing pass 1 failed without saving an input
clean pass pass 0 seed corpus
CASES

# Two targets side by side, one that crashes and one that passes: the crash
# is the crashing target's, in its own folder, and the other's folder holds
# nothing.
make_target crash fail pair crashing_fuzz
make_target pass pass pair clean_fuzz
output=$(FUZZ_TIMEOUT=5 FUZZ_JOBS=2 sh "$here/run.sh" "$scratch/pair" ci 10 2>&1)
got=$?
if [ "$got" -ne 1 ] || ! echo "$output" | grep -q "crashing_fuzz: crash-3c4d fails again" ||
   ! echo "$output" | grep -q "== clean_fuzz: seed corpus" ||
   [ ! -e "$scratch/pair/fuzz-artifacts/crashing_fuzz/crash-3c4d" ] ||
   [ ! -d "$scratch/pair/fuzz-artifacts/clean_fuzz" ] ||
   [ -n "$(ls "$scratch/pair/fuzz-artifacts/clean_fuzz")" ]; then
  echo "case pair: run.sh exited $got (expected 1), output:"
  echo "$output"
  failures=$((failures + 1))
else
  echo "case pair: exit $got, the crash the crashing target's"
fi
echo "runner_test: $failures of 7 cases wrong"
[ "$failures" -eq 0 ]
