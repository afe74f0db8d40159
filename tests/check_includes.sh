#!/bin/sh
# Usage: check_includes.sh SOURCE_DIR
# protocol/ knows no other folder; programs/ and admin/ use protocol/ only;
# discovery/ may use protocol/ and admin/; relay/ uses protocol/ and discovery/.
root=$1
status=0
check() {
  folder=$1; shift
  for f in "$root/$folder"/*.h "$root/$folder"/*.cpp; do
    [ -e "$f" ] || continue
    for bad in "$@"; do
      if grep -nE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]$bad/" "$f"; then
        echo "$f includes from $bad/"; status=1
      fi
    done
  done
}
check protocol programs admin discovery relay tests
check programs admin discovery relay tests
check admin programs discovery relay tests
check discovery programs relay tests
check relay programs admin tests
exit $status
