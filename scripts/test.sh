#!/usr/bin/env bash
# The whole test suite: installs what is needed, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test; then the thread
# toolkit's and the application bus's tests under ThreadSanitizer; then 30 s
# of fuzzing the message decoder and a few seconds of the bus JSON reader;
# then the board (armhf) build with its
# unit tests under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

echo "== native build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVEXA_SANITIZE=address,undefined -DORVEXA_BUILD_BENCH=OFF >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs" --timeout 300
# End-to-end tests measure real frame spacing and wait for real processes in
# network namespaces; under a loaded machine a test may be retried once.
ctest --test-dir build/asan -L e2e --output-on-failure -j "$jobs" --timeout 300 \
  --repeat until-pass:2

echo "== thread toolkit and application bus (TSan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVEXA_SANITIZE=thread "-DORVEXA_TEST_SUBSET=test_nerio_support;test_nerio_nbx" >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 --no-tests=ignore

echo "== message decoder fuzzing (clang, libFuzzer, 30 s)"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEXA_BUILD_FUZZ=ON -DORVEXA_BUILD_TESTS=OFF -DORVEXA_BUILD_BENCH=OFF >/dev/null
cmake --build build/fuzz -j "$jobs" --target fuzz_mme_decoder
mkdir -p build/fuzz/corpus/mme_decoder
build/fuzz/fuzz/fuzz_mme_decoder -max_total_time=30 -print_final_stats=1 \
  build/fuzz/corpus/mme_decoder 2>&1 | tail -n 4

echo "== bus JSON reader fuzzing (clang, libFuzzer, 5 s)"
cmake --build build/fuzz -j "$jobs" --target fuzz_bus_json
mkdir -p build/fuzz/corpus/bus_json
build/fuzz/fuzz/fuzz_bus_json -max_total_time=5 -print_final_stats=1 \
  build/fuzz/corpus/bus_json 2>&1 | tail -n 4

if [[ -x scripts/test-armhf.sh && "${ORVEXA_NO_ARMHF:-0}" != 1 ]]; then
  echo "== board build (armhf under qemu)"
  bash scripts/test-armhf.sh
fi
echo "== all tests passed"
