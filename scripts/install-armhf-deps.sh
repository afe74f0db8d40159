#!/bin/sh
# Installs what the 32-bit ARM (armhf) cross build and its emulated test run
# need, when missing: the armhf architecture in dpkg, Debian's multiarch cross
# compiler, qemu-user, and the armhf forms of the libraries the project links.
# Quick when everything is there: nothing reaches apt-get then.
# Usage: install-armhf-deps.sh [extra-armhf-dev-package...]
set -eu
cd "$(dirname "$0")/.."
arch=armhf

# Tools that run on the build machine.
host_packages="gcc-arm-linux-gnueabihf g++-arm-linux-gnueabihf qemu-user"

# Libraries for the target. Every lib*-dev package of the native dependency
# list is taken in its armhf form too, so a dependency added there is
# cross-built without a change here. Architecture-independent packages
# (nlohmann-json3-dev) serve both builds as installed natively.
native_devs=$(sed -n '/^packages="/,/"/p' scripts/install-deps.sh \
  | sed -e 's/^packages="//' -e 's/"//g' -e 's/\$\*//g' | tr ' ' '\n' \
  | grep -E '^lib.*-dev$' || true)
target_packages=$(printf '%s\n' $native_devs \
  libcurl4-openssl-dev libboost1.74-dev libboost-filesystem1.74-dev \
  libgtest-dev libcpp-httplib-dev libexpat1-dev pkgconf "$@" | sort -u)

installed() {
  dpkg-query -W -f='${Status}\n' "$1" 2>/dev/null | grep -q "install ok installed"
}

if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi

need_update=
if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
  echo "adding the $arch architecture"
  $SUDO dpkg --add-architecture "$arch"
  need_update=1
fi

missing=""
for p in $host_packages; do
  installed "$p" || missing="$missing $p"
done
for p in $target_packages; do
  installed "$p:$arch" || missing="$missing $p:$arch"
done

if [ -n "$missing" ]; then
  echo "installing:$missing"
  need_update=1
fi
if [ -n "$need_update" ]; then
  $SUDO apt-get update -qq
fi
if [ -n "$missing" ]; then
  # The armhf forms must match the native versions of the same libraries, so
  # apt may upgrade a few native packages alongside.
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
