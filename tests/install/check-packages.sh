#!/bin/sh
# Checks the Debian packages of `make package` as a host project meets them:
# shows each package's control data and files (dpkg-deb --info/--contents)
# and checks the expected files, SONAME links and dependencies; unpacks each
# architecture's packages into a scratch root (dpkg-deb -x: armhf packages
# cannot be installed here) and builds the host program of this folder
# outside the tree against that root, with pkg-config and with CMake:
# natively (and runs it), and cross-built for armhf (and runs it under
# qemu-arm).
# Usage: check-packages.sh <amd64-package-folder> <armhf-package-folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
native_dir=$(cd "${1:?amd64 package folder}" && pwd)
armhf_dir=$(cd "${2:?armhf package folder}" && pwd)
version=$(sed -n 's/^project(screenlink VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
major=${version%%.*}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

# The control data and files of the two packages of one architecture, and
# what they must hold. $1 folder, $2 Debian architecture, $3 multiarch triplet.
check_debs() {
  runtime=$1/libscreenlink${major}_${version}_$2.deb
  dev=$1/libscreenlink-dev_${version}_$2.deb
  for deb in "$runtime" "$dev"; do
    [ -f "$deb" ] || fail "missing $deb"
    echo "== dpkg-deb --info $(basename "$deb")"
    dpkg-deb --info "$deb"
    echo "== dpkg-deb --contents $(basename "$deb")"
    dpkg-deb --contents "$deb"
  done
  lib=./usr/lib/$3
  contents=$(dpkg-deb --contents "$runtime")
  echo "$contents" | grep -q " $lib/libscreenlink.so.$version\$" || fail "$runtime: no $lib/libscreenlink.so.$version"
  echo "$contents" | grep -q " $lib/libscreenlink.so.$major -> libscreenlink.so.$version\$" || fail "$runtime: no SONAME link"
  echo "$contents" | grep -q "include/" && fail "$runtime holds development files"
  contents=$(dpkg-deb --contents "$dev")
  for f in ./usr/include/screenlink.h "$lib/pkgconfig/screenlink.pc" \
           "$lib/cmake/screenlink/screenlinkConfig.cmake" \
           "$lib/cmake/screenlink/screenlinkConfigVersion.cmake" \
           "$lib/cmake/screenlink/screenlinkTargets.cmake"; do
    echo "$contents" | grep -q " $f\$" || fail "$dev: no $f"
  done
  echo "$contents" | grep -q " $lib/libscreenlink.so -> libscreenlink.so.$major\$" || fail "$dev: no link libscreenlink.so"
  echo "$contents" | grep -q "libscreenlink.so.$version" && fail "$dev holds the library itself"
  [ "$(dpkg-deb --field "$runtime" Architecture)" = "$2" ] || fail "$runtime: not $2"
  [ "$(dpkg-deb --field "$dev" Depends)" = "libscreenlink$major (= $version)" ] || fail "$dev: Depends"
  depends=$(dpkg-deb --field "$runtime" Depends)
  for p in libcurl4 libboost-filesystem1.74.0 libc6; do
    echo "$depends" | grep -q "$p" || fail "$runtime: Depends lacks $p ($depends)"
  done
  root=$scratch/root-$2
  mkdir -p "$root"
  dpkg-deb -x "$runtime" "$root"
  dpkg-deb -x "$dev" "$root"
}

# The host program, copied outside the tree.
src=$scratch/host
mkdir -p "$src"
cp "$here/host.c" "$here/CMakeLists.txt" "$src/"

# ---- amd64, native ---------------------------------------------------------
triplet=$(cc -print-multiarch)
check_debs "$native_dir" "$(dpkg --print-architecture)" "$triplet"
root=$scratch/root-$(dpkg --print-architecture)
libdir=$root/usr/lib/$triplet
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs screenlink)
echo "== native, pkg-config: $flags"
cc -o "$scratch/host-pc" "$src/host.c" $flags
LD_LIBRARY_PATH=$libdir "$scratch/host-pc"
echo "== native, CMake (CMAKE_PREFIX_PATH=$root/usr)"
cmake -S "$src" -B "$scratch/build-native" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/build-native" >/dev/null
grep -q "^screenlink_DIR:PATH=$root/" "$scratch/build-native/CMakeCache.txt" || fail "CMake found another screenlink"
LD_LIBRARY_PATH=$libdir "$scratch/build-native/host"

# ---- armhf, cross-built, run under qemu-arm ---------------------------------
triplet=arm-linux-gnueabihf
check_debs "$armhf_dir" armhf "$triplet"
root=$scratch/root-armhf
libdir=$root/usr/lib/$triplet
flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs screenlink)
echo "== armhf, pkg-config: $flags"
$triplet-gcc -o "$scratch/host-pc-armhf" "$src/host.c" $flags
readelf -h "$scratch/host-pc-armhf" | grep -q "Machine: *ARM" || fail "not an ARM program"
LD_LIBRARY_PATH=$libdir qemu-arm "$scratch/host-pc-armhf"
echo "== armhf, CMake (CMAKE_PREFIX_PATH=$root/usr, armhf toolchain)"
cmake -S "$src" -B "$scratch/build-armhf" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
  -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/build-armhf" >/dev/null
grep -q "^screenlink_DIR:PATH=$root/" "$scratch/build-armhf/CMakeCache.txt" || fail "CMake found another screenlink"
LD_LIBRARY_PATH=$libdir qemu-arm "$scratch/build-armhf/host"
echo "check-packages: all good"
