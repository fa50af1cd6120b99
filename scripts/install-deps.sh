#!/usr/bin/env bash
# Installs every Debian package the build, the tests and the board (armhf)
# cross build need. Safe to run again: when everything is there it only checks.
set -euo pipefail

native_pkgs=(
  build-essential g++ cmake ninja-build pkg-config clang libclang-rt-14-dev clang-format
  libzmq3-dev cppzmq-dev liblzma-dev zlib1g-dev libminizip-dev libmd-dev nlohmann-json3-dev
  libfmt-dev libgtest-dev libgmock-dev libbenchmark-dev
  iproute2 tshark python3 python3-zmq util-linux procps
)
# The board build: the cross compiler, qemu-user for its tests, and the
# armhf builds of the libraries (multiarch, beside the host's). nlohmann-json
# is arch-independent (the host's package serves both); cppzmq's header is
# shared too, its :armhf package brings the armhf pkg-config file. No
# benchmark library: benchmarks are not built for the board.
armhf_pkgs=(
  crossbuild-essential-armhf qemu-user-static
  libzmq3-dev:armhf cppzmq-dev:armhf liblzma-dev:armhf zlib1g-dev:armhf
  libminizip-dev:armhf libmd-dev:armhf libfmt-dev:armhf
  libgtest-dev:armhf libgmock-dev:armhf
)

want_armhf=1
[[ "${ORVEXA_NO_ARMHF:-0}" == 1 ]] && want_armhf=0

missing=()
is_installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
for p in "${native_pkgs[@]}"; do is_installed "$p" || missing+=("$p"); done
if (( want_armhf )); then
  if ! dpkg --print-foreign-architectures | grep -qx armhf; then
    dpkg --add-architecture armhf
    missing+=(__update__)
  fi
  for p in "${armhf_pkgs[@]}"; do is_installed "$p" || missing+=("$p"); done
fi

if (( ${#missing[@]} == 0 )); then
  echo "install-deps: everything is installed"
  exit 0
fi

export DEBIAN_FRONTEND=noninteractive
# tshark asks whether non-root users may capture; answer once, quietly.
echo "wireshark-common wireshark-common/install-setuid boolean false" | debconf-set-selections
apt-get update -qq
pkgs=()
for p in "${missing[@]}"; do [[ "$p" == __update__ ]] || pkgs+=("$p"); done
apt-get install -y -qq --no-install-recommends "${pkgs[@]}"
echo "install-deps: installed ${#pkgs[@]} package(s)"
