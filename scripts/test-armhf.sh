#!/usr/bin/env bash
# The board build: cross-compiles the whole project for 32-bit ARM (armhf)
# with Debian's cross compiler against Debian's armhf packages, runs the unit
# tests under qemu-user, and stages the install (stripped) as it would be
# copied to the board.
#
#   bash scripts/test-armhf.sh            # build/armhf, then build/armhf/stage
#
# Tests that need the host kernel's namespaces or raw sockets see
# ORVEXA_EMULATED and skip; only the unit tests are run here.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)
build=build/armhf
stage=$build/stage
t0=$SECONDS

bash scripts/install-deps.sh

# Release: the build the board gets, and the fastest under emulation. No
# sanitizers, benchmarks or fuzz targets here. A compiler warning fails it
# (ORVEXA_WERROR=OFF in the environment lets it pass).
cmake -S . -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/toolchain-armhf.cmake" \
  -DCMAKE_BUILD_TYPE=Release \
  -DORVEXA_SANITIZE= -DORVEXA_BUILD_BENCH=OFF -DORVEXA_BUILD_FUZZ=OFF \
  -DORVEXA_WERROR="${ORVEXA_WERROR:-ON}" >/dev/null
cmake --build "$build" -j "$jobs"
t_build=$((SECONDS - t0))

export ORVEXA_EMULATED=1
ctest --test-dir "$build" -L unit --output-on-failure -j "$jobs" --timeout 300

rm -rf "$stage"
cmake --install "$build" --prefix "$stage" --strip >/dev/null
size=$(stat -c %s "$stage/bin/orvexa-cli")
echo "armhf: stripped $stage/bin/orvexa-cli is $size bytes ($((size / 1024)) KiB)"
needed() { arm-linux-gnueabihf-readelf -d "$1" | sed -n 's/.*Shared library: \[\(.*\)\]/\1/p' | tr '\n' ' '; }
echo "armhf: needs on the board: $(needed "$stage/bin/orvexa-cli")"
companion=$stage/libexec/orvexa-cli/orvexa-cli-slac
csize=$(stat -c %s "$companion")
echo "armhf: stripped $companion (do-slac) is $csize bytes ($((csize / 1024)) KiB), needs: $(needed "$companion")"
# Only the companion carries the application bus: every other command
# starts without loading ZeroMQ.
if needed "$stage/bin/orvexa-cli" | grep -q libzmq; then
  echo "armhf: orvexa-cli must not need libzmq" >&2
  exit 1
fi
echo "armhf: build ${t_build}s, total $((SECONDS - t0))s"
