#!/bin/sh
# Mutation testing: applies listed faults to the library's sources one at a
# time, rebuilds the tests they concern, runs them, and says whether a test
# failed (the fault is "killed") or every test still passed ("survived").
#
#   run.sh [-n] [-b build] [-j jobs] [-s] [-w lines] [-p workers] [list...]
#   run.sh -r first..last [-N size] [-e seed] [options as above]
#
#   -n         only check the list: say for each fault whether it applies
#              (and which tests it would run) or is stale; nothing is built
#   -b build   its own build folder (default build-mutate, or build-mutate-asan
#              with -s); configured once, then rebuilt per fault (ccache helps)
#   -j jobs    parallel compile jobs, shared by the workers (default 3)
#   -s         build with ASan/UBSan: faults that read past an array or
#              overflow show as a failure there, not only as a wrong answer
#   -w lines   how far from its line a fault's text is looked for (default 20)
#   -p workers faults run this many at a time, each worker in a copy of the
#              tree (<build>/trees/w<k>/src) with a build folder of its own
#              (<build>/trees/w<k>/build); the tree itself is then never
#              mutated (default 1: the tree itself, in <build>)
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
# Before a test first runs with a fault, it runs once unmutated: it must
# pass, and its time sets its limit for the faults (five times as long,
# plus 30 s, for a machine whose load changes): a fault that makes a test
# hang is "timed out" once the limit is reached. The tests of a fault run
# in the order named, each built just before it runs, and the first that
# fails ends the fault's run.
#
# Before its tests are built, the fault's source file (a .cpp or .c of the
# library) is compiled alone and its object compared with the sound one,
# debug information left out: the same code is a fault no test can tell
# ("same code", skipped), as is one that does not compile ("unbuilt").
#
# The source file is restored on every way out: after each fault, on an
# error, and on SIGINT, SIGTERM or SIGHUP. A run ended by SIGKILL cannot
# restore; it leaves a journal, and the next run puts the file back first
# (when the file still holds the fault; otherwise it says so and stops).
# The copies of -p are made anew from the tree at each run.
#
# Output: one line per fault (killed, timed out, survived, equivalent,
# stale, unbuilt, same code), then the totals and the kill rate over the
# faults that change the code and are not argued equivalent. Exit status 0
# when every fault was applied and caught (or marked equivalent and
# survived); with -r, when none survived. Each fault's build and test
# output is kept in <build>/mutate-logs/<n>.log.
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
    *) sed -n '2,39p' "$0" >&2; exit 2 ;;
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

# ---- The journal: a fault that is in the tree right now ---------------------
# Kept in the source folder (.mutate, ignored by git), so that any later run
# finds it whatever build folder it uses.
# (A worker of -p keeps its own in its copy of the tree.)
set_state() {
  state=$1/.mutate
  journal=$state/journal    # line 1: the file; backup: its text; mutant: the fault's text
}
set_state "$src"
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
  # The workers restore their own copies as they end.
  for pid in ${worker_pids:-}; do kill "$pid" 2>/dev/null || :; done
  for pid in ${worker_pids:-}; do wait "$pid" 2>/dev/null || :; done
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
  [ -f "$tree/$2" ] || { echo "no file $2" >&2; return 2; }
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
    }' "$tree/$2"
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
if [ "$workers" -gt 1 ]; then
  # The copies compile the same files under the same relative paths: the
  # compiler cache serves every copy what one compiled (the folder a copy
  # lies in stays out of the cache's key).
  export CCACHE_NOHASHDIR=1
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$build/trees}"
fi
jobs_each=$((jobs / workers))
[ "$jobs_each" -ge 1 ] || jobs_each=1
if [ "$size" -gt 0 ]; then
  echo "mutate: $count faults; a sample of $size${range:+ (seed $seed)}; $workers worker(s); build folder $build"
else
  echo "mutate: $count faults${range:+ (seed $seed)}; $workers worker(s); build folder $build"
fi
mkdir -p "$work/claims" "$work/base"

# The programs of a list of test names (a name may carry ":filter").
programs() { for t in "$@"; do echo "${t%%:*}"; done | sort -u; }

# Configures the build folder `wbuild` of the tree `tree` (once).
configure() {
  generator=""
  [ -f "$wbuild/CMakeCache.txt" ] || generator="Unix Makefiles"
  # shellcheck disable=SC2086
  cmake -S "$tree" -B "$wbuild" ${generator:+-G "$generator"} $config > "$logs/configure-$1.log" 2>&1 ||
    { echo "mutate: configuring failed, see $logs/configure-$1.log" >&2; return 1; }
}

build_targets() {
  # shellcheck disable=SC2046
  cmake --build "$wbuild" -j "$jobs_each" --target "$@"
}

# Runs one test (name or name:filter) within `limit` seconds; its exit status
# (124 or 137: the limit was reached).
run_test() {
  name=${1%%:*}
  filter=*
  case $1 in *:*) filter=${1#*:} ;; esac
  SCREENLINK_SOURCE_DIR="$tree" SCREENLINK_BINARY_DIR="$wbuild" SCREENLINK_TEST_LAUNCHER="" \
    timeout -k 5 "$2" "$wbuild/tests/$name" --gtest_filter="$filter" --gtest_brief=1
}

# The limit of test t for the faults, once it has passed unmutated (in the
# tree as it is): its time five times, plus 30 s. Measured once for all the
# workers: the first to need it runs it, the others wait. Empty, and a line
# saying so, when the test fails without any fault.
limit_of() {
  base=$work/base/$(echo "$1" | tr '/:*' '___')
  while ! mkdir "$base.lock" 2>/dev/null; do sleep 1; done
  if [ ! -f "$base" ]; then
    if ! build_targets "$(programs "$1")" >> "$logs/baseline.log" 2>&1; then
      echo "-" > "$base"
      echo "mutate: $1 does not build without any fault, see $logs/baseline.log" >&2
    else
      began=$(date +%s)
      if run_test "$1" 3600 >> "$logs/baseline.log" 2>&1; then
        echo $(( ($(date +%s) - began) * 5 + 30 )) > "$base"
        echo "mutate: $1 passes unmutated (limit $(cat "$base") s)"
      else
        echo "-" > "$base"
        echo "mutate: $1 fails without any fault, see $logs/baseline.log; not run for the faults" >&2
      fi
    fi
  fi
  rmdir "$base.lock"
  limit=$(cat "$base")
  [ "$limit" != "-" ] || limit=""
}

# The sound object of a library source file in this worker's build, debug
# information and the compiler's note left out; its checksum on stdout.
# Empty for a file that is not compiled alone (a header).
object_sum() {
  case $1 in *.cpp|*.c) ;; *) return 0 ;; esac
  build_targets "${1%.*}.o" >> "$2" 2>&1 || return 1
  obj=$wbuild/CMakeFiles/screenlink_objects.dir/$1.o
  [ -f "$obj" ] || return 0
  objcopy --strip-debug --remove-section=.comment "$obj" "$wstate/object.o" 2>> "$2" || return 1
  cksum < "$wstate/object.o"
}

# Counts the faults already run or being run (built into other code).
counted() { ls "$work" | grep -c '\.run$' || :; }

# One fault: applied, compiled and compared, then (within the sample) its
# tests built and run one by one. Writes $work/<n>.verdict and prints its line.
one_fault() {
  i=$1
  log=$logs/$i.log
  text=$(cat "$work/$i.text")
  file=$(awk '{print $1}' "$work/$i.at")
  verdict="" by=""
  start=$(date +%s)
  if ! mutant_of "$i" > "$state/mutant" 2> "$log"; then
    verdict=stale; by=$(cat "$log")
    rm -f "$state/mutant"
    : > "$work/$i.skip"
  else
    # The tests' limits and the sound object, with the tree unmutated.
    tests=""
    for t in $(tests_of "$i"); do
      limit_of "$t"
      [ -z "$limit" ] || tests="$tests $t:$limit"
    done
    key=$(echo "$file" | tr '/' '_')
    if [ ! -f "$wstate/sum-$key" ]; then
      object_sum "$file" "$log" > "$wstate/sum-$key" || rm -f "$wstate/sum-$key"
    fi
    cp "$tree/$file" "$state/backup"
    echo "$tree/$file" > "$journal"
    cat "$state/mutant" > "$tree/$file"
    if [ -z "$tests" ]; then
      verdict=unbuilt; by="no test of it passes unmutated"
      : > "$work/$i.skip"
    elif ! sum=$(object_sum "$file" "$log"); then
      verdict=unbuilt; by="see $log"
      : > "$work/$i.skip"
    elif [ -n "$sum" ] && [ -s "$wstate/sum-$key" ] && [ "$sum" = "$(cat "$wstate/sum-$key")" ]; then
      verdict="same code"; by="the object does not change"
      : > "$work/$i.skip"
    else
      : > "$work/$i.run"
      if [ "$size" -gt 0 ]; then
        # Within the sample when fewer than `size` faults before it run:
        # the faults before it are all claimed already; wait for each to
        # be sorted out.
        j=1
        while [ "$j" -lt "$i" ]; do
          while [ ! -f "$work/$j.run" ] && [ ! -f "$work/$j.skip" ]; do sleep 1; done
          j=$((j + 1))
        done
        before=0 j=1
        while [ "$j" -lt "$i" ]; do
          [ ! -f "$work/$j.run" ] || before=$((before + 1))
          j=$((j + 1))
        done
        [ "$before" -lt "$size" ] || verdict=beyond
      fi
    fi
    if [ -z "$verdict" ]; then
      verdict=survived
      for entry in $tests; do
        t=${entry%:*}; limit=${entry##*:}
        if ! build_targets "$(programs "$t")" >> "$log" 2>&1; then
          verdict=unbuilt; by="see $log"
          break
        fi
        if run_test "$t" "$limit" >> "$log" 2>&1; then :; else
          rc=$?
          if [ "$rc" = 124 ] || [ "$rc" = 137 ]; then
            verdict="timed out"; by="$t, no end within ${limit} s"
          else
            verdict=killed; by=$t
          fi
          break
        fi
      done
      if [ "$verdict" = survived ] && [ -s "$work/$i.same" ]; then
        verdict=equivalent; by=$(cat "$work/$i.same")
      fi
    fi
    restore
  fi
  echo "$verdict" > "$work/$i.verdict"
  [ "$verdict" != beyond ] || return 0
  printf '%-10s %d. %s\n           (%s%s s)\n' "$verdict" "$i" "$text" "${by:+$by, }" "$(( $(date +%s) - start ))"
}

# A worker: claims the faults one after the other (a claim is a folder made
# in $work/claims, which only one worker can make) until none is left or
# the sample is complete.
worker() {
  k=$1 tree=$2 wbuild=$3
  set_state "$tree"
  wstate=$state
  mkdir -p "$wstate"
  trap 'restore; exit 1' INT TERM HUP
  trap 'restore' EXIT
  configure "$k" || exit 1
  i=1
  while [ "$i" -le "$count" ]; do
    if [ "$size" -gt 0 ] && [ "$(counted)" -ge "$size" ]; then break; fi
    if mkdir "$work/claims/$i" 2>/dev/null; then one_fault "$i"; fi
    i=$((i + 1))
  done
}

worker_pids=""
if [ "$workers" -eq 1 ]; then
  (worker 1 "$src" "$build")
else
  # Each copy made anew from the tree (only what differs is written, so
  # that a copy's build compiles no more than changed), then the first
  # copy's library and test helpers built at full width, which the cache
  # then hands to the others.
  k=1
  while [ "$k" -le "$workers" ]; do
    rm -rf "$build/trees/w$k/src/.mutate"
    mkdir -p "$build/trees/w$k/src"
    python3 "$here/rules.py" sync "$src" "$build/trees/w$k/src"
    k=$((k + 1))
  done
  tree=$build/trees/w1/src wbuild=$build/trees/w1/build
  configure 0 || exit 1
  jobs_first=$jobs_each jobs_each=$jobs
  echo "mutate: building the library in the first copy"
  build_targets screenlink_static screenlink_emulator screenlink_test_support sl_test_pch \
    > "$logs/first.log" 2>&1 || { echo "mutate: the tree does not build, see $logs/first.log" >&2; exit 1; }
  jobs_each=$jobs_first
  k=1
  while [ "$k" -le "$workers" ]; do
    worker "$k" "$build/trees/w$k/src" "$build/trees/w$k/build" &
    worker_pids="$worker_pids $!"
    k=$((k + 1))
  done
  for pid in $worker_pids; do wait "$pid" || :; done
  worker_pids=""
fi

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
