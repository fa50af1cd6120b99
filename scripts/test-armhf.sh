#!/usr/bin/env bash
# The board build: cross-compiles the whole project for 32-bit ARM (armhf)
# with Debian's cross compiler against Debian's armhf packages, runs the unit
# tests under qemu-user, stages the install (stripped) as it would be copied
# to the board, and runs the end-to-end suite against that staged build.
#
#   bash scripts/test-armhf.sh            # build/armhf, then build/armhf/stage
#
# The end-to-end suite is the host's test binary (it makes namespaces of the
# host's kernel and drives the tool as a separate process): the one of the
# ASan build in build/asan that scripts/test.sh has just made; run alone,
# this script configures that build as scripts/test.sh does and builds only
# the suite. The suite runs the staged orvexa-cli and its companion each
# through qemu-user with the cross runtime, by wrappers in
# build/armhf/e2e-tool (ORVEXA_E2E_CLI, ORVEXA_CLI_LIBEXEC_DIR); tests that
# qemu-user cannot stand in for see ORVEXA_E2E_CLI_EMULATED and skip, each
# with its reason.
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

t1=$SECONDS
ORVEXA_EMULATED=1 ctest --test-dir "$build" -L unit --output-on-failure -j "$jobs" --timeout 300
t_unit=$((SECONDS - t1))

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

# The end-to-end suite against what the board gets.
host=build/asan
t1=$SECONDS
if [[ ! -f $host/CMakeCache.txt ]]; then
  cmake -S . -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
    -DORVEXA_SANITIZE=address,undefined -DORVEXA_BUILD_BENCH=OFF \
    -DORVEXA_WERROR="${ORVEXA_WERROR:-ON}" >/dev/null
fi
cmake --build "$host" -j "$jobs" --target test_e2e
tool=$PWD/$build/e2e-tool
rm -rf "$tool"
mkdir -p "$tool/libexec"
# The loader, libc and libstdc++ of the cross runtime, as for the unit tests
# (cmake/toolchain-armhf.cmake).
qemu="qemu-arm-static -L /usr/arm-linux-gnueabihf -E LD_LIBRARY_PATH=/usr/arm-linux-gnueabihf/lib"
wrap() {
  printf '#!/bin/sh\nexec %s %q "$@"\n' "$qemu" "$2" >"$1"
  chmod +x "$1"
}
wrap "$tool/orvexa-cli" "$PWD/$stage/bin/orvexa-cli"
wrap "$tool/libexec/orvexa-cli-slac" "$PWD/$companion"
ORVEXA_E2E_CLI=$tool/orvexa-cli ORVEXA_CLI_LIBEXEC_DIR=$tool/libexec ORVEXA_E2E_CLI_EMULATED=1 \
  ctest --test-dir "$host" -L e2e --output-on-failure -j "$jobs" --timeout 300 \
  --repeat until-pass:2
t_e2e=$((SECONDS - t1))

echo "armhf: build ${t_build}s, unit tests ${t_unit}s, end-to-end under qemu ${t_e2e}s," \
  "total $((SECONDS - t0))s"
