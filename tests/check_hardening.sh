#!/bin/sh
# Usage: check_hardening.sh READELF LIBRARY...
# Each shared library carries the distribution's hardening, as readelf shows
# it (the same evidence lintian's hardening checks read):
# - the stack protector: it calls __stack_chk_fail;
# - fortified libc calls: it calls at least one __*_chk function (the
#   library copies and formats into fixed buffers, so a build with
#   _FORTIFY_SOURCE always has some);
# - full RELRO: a GNU_RELRO segment, and immediate binding (BIND_NOW), so
#   that the relocated tables are read-only before any code runs.
# Prints what it found; exits 1 when anything is missing.
set -u
readelf=${1:?readelf}
shift
status=0
for lib in "$@"; do
  if ! syms=$("$readelf" --dyn-syms -W "$lib") || ! dynamic=$("$readelf" -d -W "$lib") ||
     ! segments=$("$readelf" -l -W "$lib"); then
    echo "$lib: not readable as ELF"; status=1; continue
  fi
  imports=$(echo "$syms" | awk '$7 == "UND" {sub(/@.*/, "", $8); print $8}' | sort -u)
  missing=""
  echo "$imports" | grep -qx '__stack_chk_fail' || missing="$missing stack-protector"
  fortified=$(echo "$imports" | grep -E '^__[A-Za-z0-9_]+_chk$' | grep -vx '__stack_chk_fail' | tr '\n' ' ')
  [ -n "$fortified" ] || missing="$missing fortify"
  echo "$segments" | grep -q 'GNU_RELRO' || missing="$missing relro"
  echo "$dynamic" | grep -Eq '\(FLAGS\).*BIND_NOW|\(FLAGS_1\).*[[:space:]]NOW' || missing="$missing bindnow"
  if [ -n "$missing" ]; then
    echo "$lib: missing hardening:$missing"
    status=1
  else
    echo "$lib: stack protector, fortified calls ($fortified), RELRO, BIND_NOW"
  fi
done
exit $status
