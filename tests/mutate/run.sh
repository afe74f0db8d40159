#!/bin/sh
# Mutation testing: applies listed faults to the library's sources one at a
# time, rebuilds what they touch, runs the tests that reach them, and says
# whether a test failed (the fault is "killed") or every test still passed
# ("survived").
#
#   run.sh [-n] [-b build] [-j jobs] [-s] [-w lines] [-p workers] [list...]
#   run.sh -r first..last [-N size] [-e seed] [options as above]
#
#   -n         only check the list: say for each fault whether it applies
#              (and which tests it names) or is stale; nothing is built
#   -b build   its own build folder (default build-mutate, or build-mutate-asan
#              with -s); built once, then only read: a fault's objects and the
#              programs that run for it are built beside it (<build>/trees)
#   -j jobs    parallel jobs of the build and the baseline, shared by the
#              workers afterwards (default 3)
#   -s         build with ASan/UBSan: faults that read past an array or
#              overflow show as a failure there, not only as a wrong answer
#   -w lines   how far from its line a fault's text is looked for (default 20)
#   -p workers faults run this many at a time, each worker in a copy of the
#              sources (<build>/trees/w<k>/src); the tree itself is never
#              mutated (default 1)
#   -r range   faults made by rule instead of lists: every operator of
#              rules.py (a statement deleted, a comparison flipped, a
#              condition negated, && and || swapped, a constant plus or
#              minus one, a return or break dropped, a call's result ignored)
#              at every place of the library lines the git range changed, in
#              an order shuffled by the seed; the list made is kept in
#              <build>/mutate-rules.txt
#   -N size    run faults until `size` of them were built into code that
#              differs from the sound code, then stop (0: all; a sample of a
#              rule-made list is then the first `size` of its order)
#   -e seed    the seed of the rule-made order (default: drawn; printed)
#   list       fault lists (default tests/mutate/survivors.txt)
#
# A list is plain text, one fault per block; "#" starts a comment line:
#
#     # The four-range route with the temporary file already whole.
#     at   protocol/FileTransfer.cpp:100
#     from if (held >= size) return 0;
#     to   if (held > size) return 0;
#     test protocol_file_transfer_test
#
# "at" names the file (from the source folder) and a line; the line is a
# hint: the "from" text is looked for on the lines within -w of it (or
# within the lines a "within <lines>" of the fault says) and must be there
# exactly once, or the fault is reported "stale" and not applied (the code
# moved or changed: mend the list). "to" replaces it (an empty
# "to" deletes it). A fault may hold several from/to pairs, applied in
# order, each looked for near the line where the one before it was found.
# "test" names the test programs to run (several on one line or several
# lines; "name:Filter.*" runs only the cases a gtest filter selects): a
# list's fault runs just those. A fault made by rule (-r), or one that
# names none, runs the test cases that ran its line when the tests ran
# unmutated (the named ones first, then the quickest), or whole programs
# where the coverage cannot tell: for a line of a source file without code
# of its own (a constant), those that ran some line of the file; for a
# header whose lines the library's objects alone do not show, those that
# link an object including it. Such a fault on a line that no test case
# runs survives without a test ("no test runs the line").
# Test programs are named as ctest names them (protocol_session_test); the
# script-driven tests (exports, include_rules) cannot be named.
# Texts are matched as they are, not as patterns; blanks at either end of a
# text are not part of it. "equivalent <why>" marks a fault that no test can
# tell from the sound code (it changes nothing a caller or a controller can
# see): it is still applied and run, and reported "equivalent" rather than
# "survived" when every test passes.
#
# Before the faults, the tree is built and the test programs the faults need
# run once unmutated (all of them for faults chosen by coverage, with the
# faults' files compiled for coverage): a case that fails there is not run
# for the faults, and the cases' times set the limits: a program's run for a
# fault may take three times what its cases took, plus 15 s, then the fault
# is "timed out". The cases of a fault run program by program, each program
# linked just before it runs, and the first failing case ends the fault: a
# kill once the sound program passes that case (a case that fails there too
# is left out from then on, and the fault's other cases run again).
#
# A fault's objects are compiled again (its .cpp or .c; for a header, every
# object that includes it) and compared with the build's, debug information
# left out: the same code is a fault no test can tell ("same code",
# skipped), as is one that does not compile ("unbuilt").
#
# A worker's copy is restored after each fault, on an error, and on SIGINT,
# SIGTERM or SIGHUP, and made anew from the tree at each run; the tree itself
# is only read. (A run of this tool's earlier form, which mutated the tree,
# may have left a journal there: the next run puts the file back first, when
# the file still holds the fault; otherwise it says so and stops.)
#
# Output: one line per fault (killed, timed out, survived, equivalent,
# stale, unbuilt, same code), then the totals and the kill rate over the
# faults that change the code and are not argued equivalent. Exit status 0
# when every fault was applied and caught (or marked equivalent and
# survived); with -r, when none survived. Each fault's build and test
# output is kept in <build>/mutate-logs/<n>.log; the baseline's in
# <build>/mutate-baseline/runs/<test>.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
jobs=3
check=0
sanitize=0
window=20
build=""
workers=1
range=""
size=0
seed=""
while getopts nb:j:sw:p:r:N:e: opt; do
  case $opt in
    n) check=1 ;;
    b) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) sanitize=1 ;;
    w) window=$OPTARG ;;
    p) workers=$OPTARG ;;
    r) range=$OPTARG ;;
    N) size=$OPTARG ;;
    e) seed=$OPTARG ;;
    *) sed -n '2,34p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
for n in "$workers" "$size" "$jobs" ${seed:+"$seed"}; do
  case $n in ''|*[!0-9]*) echo "mutate: $n is not a number" >&2; exit 2 ;; esac
done
[ "$workers" -ge 1 ] || workers=1
if [ -z "$build" ]; then
  if [ "$sanitize" = 1 ]; then build=$src/build-mutate-asan; else build=$src/build-mutate; fi
fi
case $build in /*) ;; *) build=$(pwd)/$build ;; esac
if [ -n "$range" ]; then
  [ $# -eq 0 ] || { echo "mutate: -r makes its own list; no list is taken" >&2; exit 2; }
  [ -n "$seed" ] || seed=$(od -An -N2 -tu2 /dev/urandom | tr -d ' ')
  mkdir -p "$build"
  python3 "$here/rules.py" faults --range "$range" --seed "$seed" --src "$src" > "$build/mutate-rules.txt" ||
    { echo "mutate: no faults made for $range" >&2; exit 2; }
  set -- "$build/mutate-rules.txt"
fi
[ $# -gt 0 ] || set -- "$here/survivors.txt"
for list in "$@"; do
  [ -r "$list" ] || { echo "mutate: cannot read the list $list" >&2; exit 2; }
done

# ---- The journal and the lock ----------------------------------------------
# The source folder's .mutate (ignored by git) holds the lock of the run
# using this tree, and the journal of a fault in the tree: the tool no
# longer mutates the tree, but an earlier form's run that was killed may
# have left one (line 1: the file; backup: its text; mutant: the fault's
# text). engine.py keeps the same journal in each worker's copy.
state=$src/.mutate
journal=$state/journal
lock=$state/lock            # a folder holding the running script's process id

restore() {
  [ -f "$journal" ] || return 0
  target=$(sed -n 1p "$journal")
  if cmp -s "$state/backup" "$target"; then
    :  # the fault never reached the file
  elif cmp -s "$state/mutant" "$target"; then
    # Written in place with a new time, so that every build folder compiles
    # the restored text again.
    cat "$state/backup" > "$target"
  else
    echo "mutate: $target changed since the fault was applied; not restored (the original is $state/backup)" >&2
    return 1
  fi
  rm -f "$journal" "$state/mutant" "$state/backup"
}

finish() {
  status=$?
  trap - EXIT INT TERM HUP
  # The engine restores its workers' copies as it ends.
  if [ -n "${engine:-}" ]; then
    kill -TERM "$engine" 2>/dev/null || :
    wait "$engine" 2>/dev/null || :
  fi
  restore || status=1
  rm -rf "$lock"
  exit "$status"
}

mkdir -p "$state"
if ! mkdir "$lock" 2>/dev/null; then
  holder=$(cat "$lock/pid" 2>/dev/null || echo "")
  if [ -n "$holder" ] && kill -0 "$holder" 2>/dev/null; then
    echo "mutate: process $holder is mutating this tree already" >&2
    exit 2
  fi
  # The run that held it has ended without its traps (SIGKILL).
  rm -rf "$lock"
  mkdir "$lock"
fi
echo $$ > "$lock/pid"
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP
if [ -f "$journal" ]; then
  echo "mutate: a run ended without restoring $(sed -n 1p "$journal"); restoring it"
  restore
fi

# ---- The list ---------------------------------------------------------------
work=$build/mutate-work
logs=$build/mutate-logs
rm -rf "$work" "$logs"
mkdir -p "$work" "$logs"
# Each fault n becomes $work/n.at ("file line"), n.from and n.to (one text a
# line, pair by pair), n.tests (one name a line), n.same (why it is
# equivalent, when it is), n.window (its "within", when it has one) and
# n.text (what the report shows).
count=$(awk -v work="$work" '
  function trim(s) { sub(/^[ \t]+/, "", s); sub(/[ \t]+$/, "", s); return s }
  function fail(msg) { printf "%s:%d: %s\n", FILENAME, FNR, msg > "/dev/stderr"; bad = 1; exit 2 }
  # A range makes thousands of faults: each one'"'"'s files are closed once the
  # next begins, or awk runs out of descriptors.
  function done_with(k,   e, j) {
    split("at from to tests same window", e, " ")
    for (j = 1; j <= 6; j++) close(work "/" k "." e[j])
  }
  /^[ \t]*#/ || /^[ \t]*$/ { next }
  {
    word = $1
    rest = $0; sub(/^[ \t]*[^ \t]+/, "", rest); rest = trim(rest)
  }
  word == "at" {
    if (n > 0 && pairs[n] == 0) fail("fault without a from/to pair")
    if (n > 0 && open) fail("\"from\" without \"to\"")
    if (rest !~ /^[^ \t:]+:[0-9]+$/) fail("\"at\" wants file:line")
    if (n > 0) done_with(n)
    n++; pairs[n] = 0; open = 0
    split(rest, p, ":")
    print p[1], p[2] > (work "/" n ".at")
    printf "" > (work "/" n ".from"); printf "" > (work "/" n ".to"); printf "" > (work "/" n ".tests")
    printf "" > (work "/" n ".same")
    text[n] = rest
    next
  }
  n == 0 { fail("a fault starts with \"at\"") }
  word == "from" {
    if (open) fail("\"from\" without \"to\"")
    if (rest == "") fail("empty \"from\"")
    print rest > (work "/" n ".from"); open = 1; last = rest; next
  }
  word == "to" {
    if (!open) fail("\"to\" without \"from\"")
    if (rest == last) fail("\"to\" is the same text as \"from\"")
    print rest > (work "/" n ".to"); open = 0; pairs[n]++
    text[n] = text[n] "  " last " -> " (rest == "" ? "(deleted)" : rest)
    next
  }
  word == "within" {
    if (rest !~ /^[0-9]+$/) fail("\"within\" wants a number of lines")
    print rest > (work "/" n ".window"); next
  }
  word == "equivalent" {
    if (rest == "") fail("\"equivalent\" wants the reason")
    print rest > (work "/" n ".same"); next
  }
  word == "test" {
    m = split(rest, t, /[ \t]+/)
    for (i = 1; i <= m; i++) print t[i] > (work "/" n ".tests")
    next
  }
  { fail("unknown line (at, from, to, test, within, equivalent or # comment)") }
  END {
    if (bad) exit 2
    if (n > 0 && (pairs[n] == 0 || open)) { print "last fault incomplete" > "/dev/stderr"; exit 2 }
    for (i = 1; i <= n; i++) { print text[i] > (work "/" i ".text"); close(work "/" i ".text") }
    print n + 0
  }' "$@")
[ "$count" -gt 0 ] || { echo "mutate: no fault in $*" >&2; exit 2; }

# The tests fault n names (none: those that ran its line).
tests_of() {
  if [ -s "$work/$1.tests" ]; then cat "$work/$1.tests"; else echo "(the cases that run the line)"; fi
}

# Applies fault n to its file, writing the result to stdout; exit status 2
# and the reason on stderr when the fault is stale.
mutant_of() {
  set -- "$1" "$(awk '{print $1}' "$work/$1.at")" "$(awk '{print $2}' "$work/$1.at")"
  [ -f "$tree/$2" ] || { echo "no file $2" >&2; return 2; }
  w=$window
  [ -f "$work/$1.window" ] && w=$(cat "$work/$1.window")
  awk -v fromfile="$work/$1.from" -v tofile="$work/$1.to" -v hint="$3" -v w="$w" -v name="$2" \
    -f "$here/apply.awk" "$tree/$2"
}

tree=$src
if [ "$check" = 1 ]; then
  bad=0
  i=1
  while [ "$i" -le "$count" ]; do
    if mutant_of "$i" > /dev/null 2> "$work/reason"; then
      printf '%-9s %s\n          (%s)\n' applies "$(cat "$work/$i.text")" "$(tests_of "$i" | tr '\n' ' ' | sed 's/ $//')"
    else
      bad=1
      printf '%-9s %s\n          %s\n' stale "$(cat "$work/$i.text")" "$(cat "$work/reason")"
    fi
    i=$((i + 1))
  done
  exit "$bad"
fi

# ---- The runs -----------------------------------------------------------------
# engine.py builds the tree once, runs the test programs once unmutated, then
# the faults, -p at a time, each in a worker's copy of the sources; it writes
# <n>.verdict for each fault and prints its line. In the background, so that
# a signal reaches this script's traps at once (they stop it, and it
# restores its copies).
if [ "$size" -gt 0 ]; then
  echo "mutate: $count faults; a sample of $size${range:+ (seed $seed)}; $workers worker(s); build folder $build"
else
  echo "mutate: $count faults${range:+ (seed $seed)}; $workers worker(s); build folder $build"
fi
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
command -v ccache >/dev/null 2>&1 || unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
if [ "$sanitize" = 1 ]; then
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
fi
python3 "$here/engine.py" --src "$src" --build "$build" --work "$work" --logs "$logs" \
  --jobs "$jobs" --workers "$workers" --size "$size" --window "$window" \
  ${range:+--rules} $([ "$sanitize" = 1 ] && echo --sanitize) &
engine=$!
wait "$engine" || { status=$?; engine=""; exit "$status"; }
engine=""

# ---- The totals ---------------------------------------------------------------
total() { cat "$work"/*.verdict 2>/dev/null | grep -cx "$1" || :; }
killed=$(total killed) timedout=$(total "timed out") survived=$(total survived)
equivalent=$(total equivalent) stale=$(total stale) unbuilt=$(total unbuilt) same=$(total "same code")
caught=$((killed + timedout))
changed=$((caught + survived))
rate="-"
[ "$changed" -eq 0 ] || rate="$((caught * 1000 / changed / 10)).$((caught * 1000 / changed % 10)) %"
echo "mutate: $((caught + survived + equivalent)) faults run${range:+ over $range, seed $seed}: $killed killed," \
  "$timedout timed out, $survived survived, $equivalent equivalent (argued); skipped: $same same code," \
  "$unbuilt unbuilt, $stale stale; kill rate $rate ($caught of $changed that change the code and are not argued equivalent)"
if [ -n "$range" ]; then
  [ "$survived" -eq 0 ]
else
  [ "$survived" -eq 0 ] && [ "$stale" -eq 0 ] && [ "$unbuilt" -eq 0 ]
fi
