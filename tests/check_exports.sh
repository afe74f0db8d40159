#!/bin/sh
# Usage: check_exports.sh NM LIBRARY EXPORT_LIST...
# Every name of the export lists is defined in the library's dynamic symbol
# table, and nothing else is: no std::, boost:: or internal class leaks.
set -u
nm_tool=$1; lib=$2; shift 2
expected=$(mktemp); actual=$(mktemp)
trap 'rm -f "$expected" "$actual"' EXIT
cat "$@" 2>/dev/null | sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' | sort -u > "$expected"
"$nm_tool" -D --defined-only "$lib" | awk '{print $NF}' | sed 's/@.*//' | sort -u > "$actual"
status=0
missing=$(comm -23 "$expected" "$actual")
extra=$(comm -13 "$expected" "$actual")
if [ -n "$missing" ]; then echo "missing exports:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "unexpected exports:"; echo "$extra"; status=1; fi
echo "$(wc -l < "$expected") exported names checked in $lib"
exit $status
