#!/bin/sh
# Usage: check_includes.sh SOURCE_DIR
# protocol/ knows no other folder; programs/ and admin/ use protocol/ only;
# discovery/ may use protocol/ and admin/; relay/ uses protocol/ and discovery/.
# One grep per folder (a process per file and folder costs a minute on a
# busy machine); every offending line is shown with its file.
root=$1
status=0
check() {
  folder=$1; shift
  bad=$(echo "$*" | tr ' ' '|')
  found=$(grep -HnE "^[[:space:]]*#[[:space:]]*include[[:space:]]*[\"<]($bad)/" \
    "$root/$folder"/*.h "$root/$folder"/*.cpp 2>/dev/null)
  if [ -n "$found" ]; then
    echo "$found"
    echo "$folder/ includes from a folder it may not use ($*)"
    status=1
  fi
}
check protocol programs admin discovery relay tests
check programs admin discovery relay tests
check admin programs discovery relay tests
check discovery programs relay tests
check relay programs admin tests
exit $status
