#!/bin/sh
# Prints the Debian "Depends:" value of a shared library: for every library
# it links (its NEEDED entries), the package that holds that library for the
# given multiarch folder, with the version rule of that package's shlibs file
# (as dpkg-shlibdeps would give it, and for a foreign architecture too).
# Usage: deb-depends.sh <library.so> <multiarch-triplet>
set -eu
lib=${1:?library}
triplet=${2:?multiarch triplet}
readelf=readelf
command -v "$triplet-readelf" >/dev/null 2>&1 && readelf=$triplet-readelf

deps=""
for soname in $($readelf -d "$lib" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
  owner=$(dpkg-query -S "*/$triplet/$soname" 2>/dev/null | head -n 1 | cut -d: -f1,2)
  if [ -z "$owner" ]; then
    echo "no package holds $soname for $triplet" >&2
    exit 1
  fi
  package=${owner%%:*}
  # "libcurl.so.4" -> "libcurl 4"; "libboost_filesystem.so.1.74.0" -> "... 1.74.0";
  # "ld-linux-armhf.so.3" -> "ld-linux-armhf 3".
  name=${soname%%.so.*}
  version=${soname#*.so.}
  rule=""
  shlibs=/var/lib/dpkg/info/$owner.shlibs
  if [ -f "$shlibs" ]; then
    rule=$(awk -v n="$name" -v v="$version" '$1 == n && $2 == v { $1 = ""; $2 = ""; sub(/^  /, ""); print; exit }' "$shlibs")
  fi
  [ -n "$rule" ] || rule=$package
  case ", $deps, " in
    *", $rule, "*) ;;
    *) deps=${deps:+$deps, }$rule ;;
  esac
done
echo "$deps"
