#!/bin/sh
# Checks the Debian packages of `make package` as a distribution and a host
# project meet them:
# - lintian on every package: no error (warnings and notes are shown);
# - each package's control data and files (dpkg-deb --info/--contents): the
#   expected files, SONAME links, dependencies, "Multi-Arch: same", the
#   maintainer of packaging/changelog, copyright and changelog, the runtime
#   package's shlibs, symbols and ldconfig trigger and no maintainer script;
# - each library's hardening (tests/check_hardening.sh) and its exports, each
#   bound to the version node (tests/check_exports.sh);
# - each library records only the libraries it uses (tests/check_as_needed.sh:
#   `ldd -u -r` names no unused direct dependency; the armhf library's
#   loader asked the same under qemu-arm), so its package depends on
#   nothing it does not call;
# - the amd64 and armhf packages installed side by side by dpkg in a scratch
#   root of its own (armhf a foreign architecture there; the libraries they
#   depend on are this machine's, so dependencies are not checked there);
# - the host program of this folder built outside the tree against that
#   root, with pkg-config (PKG_CONFIG_PATH alone natively, PKG_CONFIG_LIBDIR
#   for armhf) and with CMake, natively (and run) and cross-built for armhf
#   (and run under qemu-arm); each records the library's version node; the
#   CMake package names no target but its own.
# Usage: check-packages.sh <amd64-package-folder> <armhf-package-folder>
set -eu
here=$(cd "$(dirname "$0")" && pwd)
top=$(cd "$here/../.." && pwd)
native_dir=$(cd "${1:?amd64 package folder}" && pwd)
armhf_dir=$(cd "${2:?armhf package folder}" && pwd)
version=$(sed -n 's/^project(screenlink VERSION \([0-9.]*\).*/\1/p' "$top/CMakeLists.txt")
major=${version%%.*}
node=SCREENLINK_$major.0
maintainer=$(dpkg-parsechangelog -l "$top/packaging/changelog" -S Maintainer)
native_arch=$(dpkg --print-architecture)
native_triplet=$(cc -print-multiarch)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

fail() {
  echo "check-packages: $*" >&2
  exit 1
}

# ---- lintian ------------------------------------------------------------------
debs="$native_dir/libscreenlink${major}_${version}_$native_arch.deb $native_dir/libscreenlink-dev_${version}_$native_arch.deb
$armhf_dir/libscreenlink${major}_${version}_armhf.deb $armhf_dir/libscreenlink-dev_${version}_armhf.deb"
for deb in $debs; do
  [ -f "$deb" ] || fail "missing $deb"
done
echo "== lintian (errors fail; warnings and notes shown)"
# shellcheck disable=SC2086
lintian_rc=0
report=$(lintian --no-cfg --display-info --fail-on error $debs 2>&1) || lintian_rc=$?
# Lintian warns that it runs as root; that is all it says about it.
echo "$report" | grep -v 'running with root privileges' || true
[ "$lintian_rc" -eq 0 ] || fail "lintian reports errors (exit $lintian_rc)"

# The armhf programs (and the armhf loader) run through the emulator command
# of the armhf toolchain file (qemu-arm, with the environment it needs there).
emulator=$(cmake -DSL_PRINT_EMULATOR=ON -P "$top/cmake/armhf-toolchain.cmake" 2>&1)
[ -n "$emulator" ] || fail "the armhf toolchain names no emulator (qemu-user missing?)"

# ---- each architecture's packages ------------------------------------------------
# $1 folder, $2 Debian architecture, $3 multiarch triplet; for a foreign
# architecture, $4 its dynamic loader and the rest the command that runs it.
check_debs() {
  runtime=$1/libscreenlink${major}_${version}_$2.deb
  dev=$1/libscreenlink-dev_${version}_$2.deb
  for deb in "$runtime" "$dev"; do
    echo "== dpkg-deb --info $(basename "$deb")"
    dpkg-deb --info "$deb"
    echo "== dpkg-deb --contents $(basename "$deb")"
    dpkg-deb --contents "$deb"
    [ "$(dpkg-deb --field "$deb" Architecture)" = "$2" ] || fail "$deb: not $2"
    [ "$(dpkg-deb --field "$deb" Multi-Arch)" = "same" ] || fail "$deb: not Multi-Arch: same"
    [ "$(dpkg-deb --field "$deb" Maintainer)" = "$maintainer" ] || fail "$deb: Maintainer is not $maintainer"
    package=$(dpkg-deb --field "$deb" Package)
    for f in copyright changelog.gz; do
      dpkg-deb --contents "$deb" | grep -q " ./usr/share/doc/$package/$f\$" || fail "$deb: no $f"
    done
    for script in preinst postinst prerm postrm; do
      dpkg-deb --info "$deb" | grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\*? *$script " &&
        fail "$deb: has a $script maintainer script"
    done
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
  [ "$(dpkg-deb --field "$dev" Depends)" = "libscreenlink$major (= $version)" ] || fail "$dev: Depends"
  depends=$(dpkg-deb --field "$runtime" Depends)
  for p in libcurl4 libboost-filesystem1.74.0 libc6; do
    echo "$depends" | grep -q "$p" || fail "$runtime: Depends lacks $p ($depends)"
  done

  control=$scratch/control-$2
  dpkg-deb --control "$runtime" "$control"
  grep -qx "activate-noawait ldconfig" "$control/triggers" || fail "$runtime: no ldconfig trigger"
  grep -qx "libscreenlink $major libscreenlink$major (>= $version)" "$control/shlibs" || fail "$runtime: shlibs"
  echo "== symbols of $(basename "$runtime") (head)"
  head -n 4 "$control/symbols"
  head -n 1 "$control/symbols" | grep -qx "libscreenlink.so.$major libscreenlink$major #MINVER#" ||
    fail "$runtime: the symbols file names no libscreenlink.so.$major"
  grep -q "^ $node@$node $version\$" "$control/symbols" || fail "$runtime: the symbols file lacks $node"
  grep -q "^ add_video@$node $version\$" "$control/symbols" || fail "$runtime: the symbols file lacks add_video@$node"

  unpacked=$scratch/unpacked-$2
  dpkg-deb -x "$runtime" "$unpacked"
  so=$unpacked/usr/lib/$3/libscreenlink.so.$version
  echo "== hardening and exports of $(basename "$runtime")"
  sh "$top/tests/check_hardening.sh" readelf "$so" || fail "$runtime: the library lacks hardening"
  nm_tool=nm
  command -v "$3-nm" >/dev/null 2>&1 && nm_tool=$3-nm
  sh "$top/tests/check_exports.sh" "$nm_tool" "$so" "$node" "$top"/*/exports.list ||
    fail "$runtime: its exports are not those of the export lists, bound to $node"
  echo "== unused direct dependencies of $(basename "$runtime") (ldd -u -r); Depends: $depends"
  shift 3
  sh "$top/tests/check_as_needed.sh" "$so" "$@" ||
    fail "$runtime: the library records libraries it does not use, and depends on their packages"
}

check_debs "$native_dir" "$native_arch" "$native_triplet"
# shellcheck disable=SC2086
check_debs "$armhf_dir" armhf arm-linux-gnueabihf /lib/ld-linux-armhf.so.3 $emulator

# ---- both architectures side by side in a scratch dpkg root ----------------------
root=$scratch/root
admin=$root/var/lib/dpkg
mkdir -p "$admin/info" "$admin/updates" "$admin/triggers"
: >"$admin/status"
dpkg --root="$root" --log="$scratch/dpkg.log" --add-architecture armhf
echo "== dpkg --root: installing the $native_arch and armhf packages side by side"
# shellcheck disable=SC2086
dpkg --root="$root" --log="$scratch/dpkg.log" --force-depends --install $debs
installed=$(dpkg-query --admindir="$admin" -W -f='${binary:Package} ${Status}\n' | LC_ALL=C sort)
echo "$installed"
for p in "libscreenlink$major:$native_arch" "libscreenlink$major:armhf" \
         "libscreenlink-dev:$native_arch" "libscreenlink-dev:armhf"; do
  echo "$installed" | grep -qx "$p install ok installed" || fail "$p is not installed in the scratch root"
done
[ -f "$root/usr/lib/$native_triplet/libscreenlink.so.$version" ] &&
  [ -f "$root/usr/lib/arm-linux-gnueabihf/libscreenlink.so.$version" ] &&
  [ -f "$root/usr/include/screenlink.h" ] || fail "the scratch root lacks a library or the header"

# ---- the CMake package names no target but its own ----------------------------------
for triplet in "$native_triplet" arm-linux-gnueabihf; do
  names=$(cat "$root/usr/lib/$triplet/cmake/screenlink/"*.cmake |
    grep -v '^ *#' | grep -o '[A-Za-z0-9_]*::[A-Za-z0-9_]*' | grep -v '^_cmake' | LC_ALL=C sort -u)
  [ "$names" = "screenlink::screenlink" ] ||
    fail "the $triplet CMake package names targets a host does not have: $(echo $names)"
done

# ---- a host program built against the root -----------------------------------------
src=$scratch/host
mkdir -p "$src"
cp "$here/host.c" "$here/CMakeLists.txt" "$src/"

# The program's version needs name the library's version node.
records_node() {
  readelf -V -W "$1" | awk -v lib="libscreenlink.so.$major" -v node="$node" '
    / File: / { file = $0; sub(/.* File: /, "", file); sub(/ .*/, "", file) }
    / Name: / && file == lib { name = $0; sub(/.* Name: /, "", name); sub(/ .*/, "", name)
                               if (name == node) found = 1 }
    END { exit !found }' || fail "$1 records no $node of libscreenlink.so.$major"
  echo "$(basename "$1") records $node of libscreenlink.so.$major"
}

libdir=$root/usr/lib/$native_triplet
flags=$(PKG_CONFIG_PATH=$libdir/pkgconfig pkg-config --cflags --libs screenlink)
echo "== native, pkg-config with PKG_CONFIG_PATH alone: $flags"
cc -Wall -Werror -o "$scratch/host-pc" "$src/host.c" $flags
records_node "$scratch/host-pc"
LD_LIBRARY_PATH=$libdir "$scratch/host-pc"
echo "== native, CMake (CMAKE_PREFIX_PATH=$root/usr)"
cmake -S "$src" -B "$scratch/build-native" -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/build-native" >/dev/null
grep -q "^screenlink_DIR:PATH=$root/" "$scratch/build-native/CMakeCache.txt" || fail "CMake found another screenlink"
records_node "$scratch/build-native/host"
LD_LIBRARY_PATH=$libdir "$scratch/build-native/host"

triplet=arm-linux-gnueabihf
libdir=$root/usr/lib/$triplet
flags=$(PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs screenlink)
sysroot_flags=$(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$libdir/pkgconfig pkg-config --cflags --libs screenlink)
[ "$flags" = "$sysroot_flags" ] || fail "pkg-config gives other flags with PKG_CONFIG_SYSROOT_DIR: $sysroot_flags"
echo "== armhf, pkg-config with PKG_CONFIG_LIBDIR: $flags"
$triplet-gcc -Wall -Werror -o "$scratch/host-pc-armhf" "$src/host.c" $flags
readelf -h "$scratch/host-pc-armhf" | grep -q "Machine: *ARM" || fail "not an ARM program"
records_node "$scratch/host-pc-armhf"
LD_LIBRARY_PATH=$libdir $emulator "$scratch/host-pc-armhf"
echo "== armhf, CMake (CMAKE_PREFIX_PATH=$root/usr, armhf toolchain)"
cmake -S "$src" -B "$scratch/build-armhf" -DCMAKE_TOOLCHAIN_FILE="$top/cmake/armhf-toolchain.cmake" \
  -DCMAKE_PREFIX_PATH="$root/usr" >/dev/null
cmake --build "$scratch/build-armhf" >/dev/null
grep -q "^screenlink_DIR:PATH=$root/" "$scratch/build-armhf/CMakeCache.txt" || fail "CMake found another screenlink"
records_node "$scratch/build-armhf/host"
LD_LIBRARY_PATH=$libdir $emulator "$scratch/build-armhf/host"
echo "check-packages: all good"
