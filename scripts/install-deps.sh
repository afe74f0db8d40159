#!/bin/sh
# Installs the Debian packages that building, testing and `make bench` need
# (socat: the relay benchmark measures the relay against it), when missing.
# Usage: install-deps.sh [extra-package...]
set -eu
packages="build-essential cmake pkgconf libcurl4-openssl-dev libboost1.74-dev
libboost-filesystem1.74-dev libgtest-dev libcpp-httplib-dev nlohmann-json3-dev
libexpat1-dev
curl iproute2 binutils locales socat ninja-build $*"
missing=""
for p in $packages; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends $missing
fi
