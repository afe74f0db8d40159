#!/bin/sh
# Usage: check_exports.sh NM LIBRARY VERSION_NODE EXPORT_LIST...
# Every name of the export lists is defined in the library's dynamic symbol
# table, and nothing else is: no std::, boost:: or internal class leaks.
# Every one of them is bound to the version node VERSION_NODE (name@@node),
# which the library defines.
set -u
nm_tool=$1; lib=$2; node=$3; shift 3
expected=$(mktemp); actual=$(mktemp); table=$(mktemp)
trap 'rm -f "$expected" "$actual" "$table"' EXIT
cat "$@" 2>/dev/null | sed -e 's/#.*//' -e 's/[[:space:]]//g' -e '/^$/d' | sort -u > "$expected"
# The node itself is an absolute symbol of the table ("A SCREENLINK_1.0").
"$nm_tool" -D --defined-only "$lib" | awk -v node="$node" '!($2 == "A" && $NF == node) {print $NF}' > "$table"
sed 's/@.*//' "$table" | sort -u > "$actual"
status=0
missing=$(comm -23 "$expected" "$actual")
extra=$(comm -13 "$expected" "$actual")
unversioned=$(grep -v "@@$node\$" "$table")
if [ -n "$missing" ]; then echo "missing exports:"; echo "$missing"; status=1; fi
if [ -n "$extra" ]; then echo "unexpected exports:"; echo "$extra"; status=1; fi
if ! "$nm_tool" -D --defined-only "$lib" | awk -v node="$node" '$2 == "A" && $NF == node {found = 1} END {exit !found}'; then
  echo "the library defines no version node $node"; status=1
fi
if [ -n "$unversioned" ]; then echo "exports not bound to $node:"; echo "$unversioned"; status=1; fi
echo "$(wc -l < "$expected") exported names checked in $lib (version node $node)"
exit $status
