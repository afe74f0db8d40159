#!/bin/sh
# Mutation testing: applies listed faults to the library's sources one at a
# time, rebuilds the tests they concern, runs them, and says whether a test
# failed (the fault is "killed") or every test still passed ("survived").
#
#   run.sh [-n] [-b build] [-j jobs] [-s] [-w lines] [list...]
#
#   -n         only check the list: say for each fault whether it applies
#              (and which tests it would run) or is stale; nothing is built
#   -b build   its own build folder (default build-mutate, or build-mutate-asan
#              with -s); configured once, then rebuilt per fault (ccache helps)
#   -j jobs    parallel compile jobs (default 3)
#   -s         build with ASan/UBSan: faults that read past an array or
#              overflow show as a failure there, not only as a wrong answer
#   -w lines   how far from its line a fault's text is looked for (default 20)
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
# lines; "name:Filter.*" runs only the cases a gtest filter selects); without
# one, every test program of the file's folder runs (tests/<folder>/*_test.cpp).
# Test programs are named as ctest names them (protocol_session_test); the
# script-driven tests (exports, include_rules) cannot be named.
# Texts are matched as they are, not as patterns; blanks at either end of a
# text are not part of it. "equivalent <why>" marks a fault that no test can
# tell from the sound code (it changes nothing a caller or a controller can
# see): it is still applied and run, and reported "equivalent" rather than
# "survived" when every test passes.
#
# Before the first fault, the tests run once unmutated: each must pass, and
# its time sets its limit for the faults (five times as long, plus 30 s, for
# a machine whose load changes): a fault that makes a test hang counts as
# killed once the limit is reached.
#
# The source file is restored on every way out: after each fault, on an
# error, and on SIGINT, SIGTERM or SIGHUP. A run ended by SIGKILL cannot
# restore; it leaves a journal, and the next run puts the file back first
# (when the file still holds the fault; otherwise it says so and stops).
#
# Output: one line per fault (killed, survived, equivalent, stale, unbuilt:
# the fault did not compile), then the totals. Exit status 0 when every
# fault was applied and killed (or marked equivalent and survived). Each
# fault's build and test output is kept in <build>/mutate-logs/<n>.log.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/../.." && pwd)
jobs=3
check=0
sanitize=0
window=20
build=""
while getopts nb:j:sw: opt; do
  case $opt in
    n) check=1 ;;
    b) build=$OPTARG ;;
    j) jobs=$OPTARG ;;
    s) sanitize=1 ;;
    w) window=$OPTARG ;;
    *) sed -n '2,17p' "$0" >&2; exit 2 ;;
  esac
done
shift $((OPTIND - 1))
[ $# -gt 0 ] || set -- "$here/survivors.txt"
for list in "$@"; do
  [ -r "$list" ] || { echo "mutate: cannot read the list $list" >&2; exit 2; }
done
if [ -z "$build" ]; then
  if [ "$sanitize" = 1 ]; then build=$src/build-mutate-asan; else build=$src/build-mutate; fi
fi
case $build in /*) ;; *) build=$(pwd)/$build ;; esac

# ---- The journal: a fault that is in the tree right now ---------------------
# Kept in the source folder (.mutate, ignored by git), so that any later run
# finds it whatever build folder it uses.
state=$src/.mutate
journal=$state/journal      # line 1: the file; backup: its text; mutant: the fault's text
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
  /^[ \t]*#/ || /^[ \t]*$/ { next }
  {
    word = $1
    rest = $0; sub(/^[ \t]*[^ \t]+/, "", rest); rest = trim(rest)
  }
  word == "at" {
    if (n > 0 && pairs[n] == 0) fail("fault without a from/to pair")
    if (n > 0 && open) fail("\"from\" without \"to\"")
    if (rest !~ /^[^ \t:]+:[0-9]+$/) fail("\"at\" wants file:line")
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
    for (i = 1; i <= n; i++) print text[i] > (work "/" i ".text")
    print n + 0
  }' "$@")
[ "$count" -gt 0 ] || { echo "mutate: no fault in $*" >&2; exit 2; }

# The tests of fault n: its own, or those of its file's folder.
tests_of() {
  if [ -s "$work/$1.tests" ]; then cat "$work/$1.tests"; return; fi
  folder=$(awk '{ n = split($1, p, "/"); print (n > 1 ? p[1] : "") }' "$work/$1.at")
  for f in "$src/tests/$folder"/*_test.cpp "$src/tests/$folder"/*_test.c; do
    [ -f "$f" ] || continue
    b=$(basename "$f"); echo "${folder}_${b%.*}"
  done
}

i=1
while [ "$i" -le "$count" ]; do
  if [ -z "$(tests_of "$i")" ]; then
    echo "mutate: no test for the fault at $(tr ' ' : < "$work/$i.at"): name one with \"test\"" >&2
    exit 2
  fi
  i=$((i + 1))
done

# Applies fault n to its file, writing the result to stdout; exit status 2
# and the reason on stderr when the fault is stale.
mutant_of() {
  set -- "$1" "$(awk '{print $1}' "$work/$1.at")" "$(awk '{print $2}' "$work/$1.at")"
  [ -f "$src/$2" ] || { echo "no file $2" >&2; return 2; }
  w=$window
  [ -f "$work/$1.window" ] && w=$(cat "$work/$1.window")
  awk -v fromfile="$work/$1.from" -v tofile="$work/$1.to" -v hint="$3" -v w="$w" -v name="$2" '
    BEGIN {
      while ((getline t < fromfile) > 0) from[++pairs] = t
      i = 0
      while ((getline t < tofile) > 0) to[++i] = t
    }
    { line[NR] = $0 }
    END {
      at = hint
      for (p = 1; p <= pairs; p++) {
        found = 0
        lo = at - w; if (lo < 1) lo = 1
        hi = at + w; if (hi > NR) hi = NR
        for (l = lo; l <= hi; l++) {
          s = line[l]; off = 0
          while ((k = index(s, from[p])) > 0) {
            found++; fl = l; fo = off + k
            off += k + length(from[p]) - 1; s = substr(s, k + length(from[p]))
          }
        }
        if (found != 1) {
          printf "\"%s\" found %d times within %d lines of %s:%d\n", from[p], found, w, name, at > "/dev/stderr"
          exit 2
        }
        line[fl] = substr(line[fl], 1, fo - 1) to[p] substr(line[fl], fo + length(from[p]))
        at = fl
      }
      for (l = 1; l <= NR; l++) print line[l]
    }' "$src/$2"
}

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

# ---- The build --------------------------------------------------------------
export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
command -v ccache >/dev/null 2>&1 || unset CMAKE_CXX_COMPILER_LAUNCHER CMAKE_C_COMPILER_LAUNCHER
if [ "$sanitize" = 1 ]; then
  config="-DCMAKE_BUILD_TYPE=Debug -DSCREENLINK_SANITIZE=ON"
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
  export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
else
  config="-DCMAKE_BUILD_TYPE=RelWithDebInfo"
fi
echo "mutate: $count faults; build folder $build"
# shellcheck disable=SC2086
cmake -S "$src" -B "$build" $config > "$logs/configure.log" 2>&1 ||
  { echo "mutate: configuring failed, see $logs/configure.log" >&2; exit 1; }

# The programs of a list of test names (a name may carry ":filter").
programs() { for t in "$@"; do echo "${t%%:*}"; done | sort -u; }

build_tests() {
  # shellcheck disable=SC2046
  cmake --build "$build" -j "$jobs" --target $(programs "$@")
}

export SCREENLINK_SOURCE_DIR="$src" SCREENLINK_BINARY_DIR="$build" SCREENLINK_TEST_LAUNCHER=""

# Runs one test (name or name:filter) within `limit` seconds; its exit status
# (124 or 137: the limit was reached).
run_test() {
  name=${1%%:*}
  filter=*
  case $1 in *:*) filter=${1#*:} ;; esac
  timeout -k 5 "$2" "$build/tests/$name" --gtest_filter="$filter" --gtest_brief=1
}

# ---- Unmutated: every test passes, and how long it takes --------------------
all=$work/all-tests
i=1
while [ "$i" -le "$count" ]; do tests_of "$i"; i=$((i + 1)); done | sort -u > "$all"
# shellcheck disable=SC2046
build_tests $(cat "$all") > "$logs/baseline.log" 2>&1 ||
  { echo "mutate: the unmutated tests do not build, see $logs/baseline.log" >&2; exit 1; }
: > "$work/limits"
while read -r t; do
  start=$(date +%s)
  if ! run_test "$t" 3600 >> "$logs/baseline.log" 2>&1; then
    echo "mutate: $t fails without any fault, see $logs/baseline.log" >&2
    exit 1
  fi
  echo "$t $(( ($(date +%s) - start) * 5 + 30 ))" >> "$work/limits"
done < "$all"
echo "mutate: the unmutated tests pass ($(awk '{ printf "%s%s %ss", (NR > 1 ? ", " : ""), $1, $2 }' "$work/limits") limits)"

# ---- The faults -------------------------------------------------------------
killed=0 survived=0 equivalent=0 stale=0 unbuilt=0
i=1
while [ "$i" -le "$count" ]; do
  log=$logs/$i.log
  text=$(cat "$work/$i.text")
  file=$(awk '{print $1}' "$work/$i.at")
  if ! mutant_of "$i" > "$state/mutant" 2> "$log"; then
    stale=$((stale + 1))
    printf '%-9s %s\n          %s\n' stale "$text" "$(cat "$log")"
    rm -f "$state/mutant"
    i=$((i + 1)); continue
  fi
  cp "$src/$file" "$state/backup"
  echo "$src/$file" > "$journal"
  cat "$state/mutant" > "$src/$file"
  start=$(date +%s)
  # shellcheck disable=SC2046
  if ! build_tests $(tests_of "$i") >> "$log" 2>&1; then
    verdict=unbuilt; unbuilt=$((unbuilt + 1)); by="see $log"
  else
    verdict=survived; by=""
    for t in $(tests_of "$i"); do
      limit=$(awk -v t="$t" '$1 == t { print $2 }' "$work/limits")
      if run_test "$t" "$limit" >> "$log" 2>&1; then :; else
        rc=$?
        verdict=killed
        if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then by="$t, no end within ${limit} s"; else by=$t; fi
        break
      fi
    done
    if [ "$verdict" = killed ]; then
      killed=$((killed + 1))
    elif [ -s "$work/$i.same" ]; then
      verdict=equivalent; equivalent=$((equivalent + 1)); by=$(cat "$work/$i.same")
    else
      survived=$((survived + 1))
    fi
  fi
  restore
  printf '%-9s %s\n          (%s%s s)\n' "$verdict" "$text" "${by:+$by, }" "$(( $(date +%s) - start ))"
  i=$((i + 1))
done

applied=$((killed + survived))
echo "mutate: $count faults: $killed killed, $survived survived, $equivalent equivalent," \
  "$stale stale, $unbuilt unbuilt ($killed of $applied applied, built and not equivalent killed)"
[ "$survived" -eq 0 ] && [ "$stale" -eq 0 ] && [ "$unbuilt" -eq 0 ]
