#!/bin/sh
# Builds the two Debian packages of one build folder (configured with
# -DCMAKE_INSTALL_PREFIX=/usr, the library built) into <build>/packages:
#
#   libscreenlink<major>   the shared library, its SONAME link, and the
#                          control files a distribution expects of a
#                          library package: shlibs, a symbols file
#                          (dpkg-gensymbols) and an ldconfig trigger instead
#                          of maintainer scripts
#   libscreenlink-dev      header, development link, pkg-config file, CMake
#                          package
#
# Both are "Multi-Arch: same", so the packages of several architectures
# install side by side: every file they share by path (the header, the
# copyright file, the compressed changelog) is byte for byte the same on
# every architecture; everything else lies in the architecture's multiarch
# folder. The staging trees come from `cmake --install` of the build's
# "runtime" and "dev" components; the packages are built by dpkg-deb with
# root as the owner of every file.
#
# Usage: make-debs.sh <build-folder>
set -eu
top=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
settings=$build/packaging.env
[ -f "$settings" ] || { echo "make-debs: $build is not a configured build folder" >&2; exit 1; }
# version, prefix, libdir (Debian's multiarch library folder, lib/<triplet>,
# for a build configured for /usr) and node (the symbol version node).
. "$settings"
triplet=${libdir#lib/}
major=${version%%.*}
[ "$prefix" = /usr ] || { echo "make-debs: configure $build with -DCMAKE_INSTALL_PREFIX=/usr (not $prefix)" >&2; exit 1; }
case $libdir in
  lib/*-*) ;;
  *) echo "make-debs: $build installs the library to $libdir, not to a multiarch folder" >&2; exit 1 ;;
esac
arch=$(dpkg-architecture -t "$triplet" -qDEB_HOST_ARCH 2>/dev/null)
changelog_version=$(dpkg-parsechangelog -l "$top/packaging/changelog" -S Version)
maintainer=$(dpkg-parsechangelog -l "$top/packaging/changelog" -S Maintainer)
if [ "$changelog_version" != "$version" ]; then
  echo "make-debs: packaging/changelog is at $changelog_version, the project at $version: add an entry" >&2
  exit 1
fi

strip_tool=strip
command -v "$triplet-strip" >/dev/null 2>&1 && strip_tool=$triplet-strip

runtime=libscreenlink$major
dev=libscreenlink-dev
out=$build/packages
stage=$build/deb-stage
rm -rf "$stage"
mkdir -p "$out" "$stage"
umask 022

summary="library to manage networked display controllers"
about=" libscreenlink finds display controllers (the cards that drive LED and LCD
 screens) by UDP broadcast and sets their network, opens authenticated HTTP
 sessions to a controller, composes display programs and uploads them with
 progress and cancellation, administers the controller, and runs a TCP relay
 through which controllers in server mode are reached.
 ."

# The files a package shares by path with its twin of another architecture
# must not differ: gzip -n keeps name and time out of the changelog.
add_docs() {
  doc=$1/usr/share/doc/$2
  mkdir -p "$doc"
  cp "$top/packaging/copyright" "$doc/copyright"
  gzip -9n <"$top/packaging/changelog" >"$doc/changelog.gz"
}

# Permissions as a distribution has them, the md5sums file, the size, and
# the control file from the fields given on standard input.
finish() {
  root=$1
  find "$root" -type d -exec chmod 0755 {} +
  find "$root" -type f -exec chmod 0644 {} +
  (cd "$root" && find . -path ./DEBIAN -prune -o -type f -print | sed 's|^\./||' | LC_ALL=C sort |
    xargs -r md5sum) >"$root/DEBIAN/md5sums"
  size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
  { cat; echo "Installed-Size: $size"; } >"$root/DEBIAN/control.fields"
  # Field order of dpkg-gencontrol; the description last.
  awk '/^Description:/ {d = 1} d {desc = desc $0 "\n"; next} {print} END {printf "%s", desc}' \
    "$root/DEBIAN/control.fields" >"$root/DEBIAN/control"
  rm "$root/DEBIAN/control.fields"
  chmod 0644 "$root"/DEBIAN/*
}

# ---- the runtime package ------------------------------------------------------
r=$stage/$runtime
DESTDIR=$r cmake --install "$build" --component runtime >/dev/null
lib=$r/usr/lib/$triplet/libscreenlink.so.$version
[ -f "$lib" ] || { echo "make-debs: the install put no $lib" >&2; exit 1; }
"$strip_tool" --remove-section=.comment --remove-section=.note --strip-unneeded "$lib"
add_docs "$r" "$runtime"
mkdir -p "$r/DEBIAN"
echo "libscreenlink $major $runtime (>= $version)" >"$r/DEBIAN/shlibs"
# The ldconfig trigger: libc-bin runs ldconfig once after all packages of
# a run are unpacked; no maintainer script is needed for it.
echo "activate-noawait ldconfig" >"$r/DEBIAN/triggers"
# The symbols file: every exported symbol with its version node and the
# first package version that has it, for dpkg-shlibdeps of programs built
# against the library.
(cd "$stage" && dpkg-gensymbols -q -p"$runtime" -P"$r" -a"$arch" -v"$version" \
  -e"$lib" -O"$r/DEBIAN/symbols" >/dev/null)
grep -q "@$node " "$r/DEBIAN/symbols" || { echo "make-debs: the symbols file names no $node symbol" >&2; exit 1; }
# Which -dev package a program built against these symbols needed.
sed -i "1a\\* Build-Depends-Package: $dev" "$r/DEBIAN/symbols"
depends=$(sh "$top/scripts/deb-depends.sh" "$lib" "$triplet")
[ -n "$depends" ] || { echo "make-debs: cannot tell the dependencies of $lib" >&2; exit 1; }
finish "$r" <<EOF
Package: $runtime
Source: screenlink
Version: $version
Architecture: $arch
Multi-Arch: same
Maintainer: $maintainer
Depends: $depends
Section: libs
Priority: optional
Description: $summary
$about
 This package holds the shared library.
EOF

# ---- the development package -------------------------------------------------
d=$stage/$dev
DESTDIR=$d cmake --install "$build" --component dev >/dev/null
add_docs "$d" "$dev"
mkdir -p "$d/DEBIAN"
finish "$d" <<EOF
Package: $dev
Source: screenlink
Version: $version
Architecture: $arch
Multi-Arch: same
Maintainer: $maintainer
Depends: $runtime (= $version)
Section: libdevel
Priority: optional
Description: $summary - development files
$about
 This package holds the C and C++ header screenlink.h, the pkg-config file
 screenlink.pc and the CMake package (find_package(screenlink)).
EOF

for p in "$runtime" "$dev"; do
  dpkg-deb --root-owner-group -Zxz --build "$stage/$p" "$out/${p}_${version}_$arch.deb" >/dev/null
  echo "make-debs: $out/${p}_${version}_$arch.deb"
done
rm -rf "$stage"
