#!/usr/bin/env bash
# The whole test suite: installs what is needed, builds with AddressSanitizer
# and UndefinedBehaviorSanitizer and runs every test; then the README's main
# job on the Release build, and the tests built in it; then the thread
# toolkit's and the application bus's tests under ThreadSanitizer; then
# fuzzing (30 s the message decoder, a few seconds each reader of outside
# input); then the board (armhf) build with its unit tests under qemu, and
# the end-to-end suite against its staged tool under qemu.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=$(nproc)

bash scripts/install-deps.sh

# Every build here, and those of demo.sh and test-armhf.sh, fails on a
# compiler warning.
export ORVEXA_WERROR=ON

# Every tracked C++ file as .clang-format lays it out: a file it would
# change fails the run before anything is built.
echo "== formatting (clang-format)"
git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 clang-format --dry-run -Werror

echo "== native build (ASan + UBSan)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVEXA_SANITIZE=address,undefined -DORVEXA_BUILD_BENCH=OFF -DORVEXA_WERROR=ON >/dev/null
cmake --build build/asan -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/asan -L unit --output-on-failure -j "$jobs" --timeout 300
# End-to-end tests measure real frame spacing and wait for real processes in
# network namespaces; under a loaded machine a test may be retried once.
ctest --test-dir build/asan -L e2e --output-on-failure -j "$jobs" --timeout 300 \
  --repeat until-pass:2

# The Release build as it ships (linked for a cheap start, no sanitizers):
# the README's main job, get-version and a SLAC association, against the
# emulated modem.
echo "== main job on the Release build (scripts/demo.sh)"
bash scripts/demo.sh

# The rest of that Release build, the tests among it, as a user builds it by
# hand: the optimiser inlines across the test code and the library's headers
# and warns where the Debug builds see nothing. Built, not run.
echo "== the tests on the Release build (build/release)"
cmake --build build/release -j "$jobs"

echo "== thread toolkit, application bus and association machines (TSan)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DORVEXA_SANITIZE=thread -DORVEXA_WERROR=ON \
  "-DORVEXA_TEST_SUBSET=test_nerio_support;test_nerio_nbx;test_nerio_slac_assoc" >/dev/null
cmake --build build/tsan -j "$jobs"
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp" \
  ctest --test-dir build/tsan --output-on-failure -j "$jobs" --timeout 300 --no-tests=ignore

echo "== fuzzing (clang, libFuzzer): the message decoder 30 s, the other readers 5 s each"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DORVEXA_BUILD_FUZZ=ON -DORVEXA_BUILD_TESTS=OFF -DORVEXA_BUILD_BENCH=OFF -DORVEXA_WERROR=ON >/dev/null
fuzzers=(mme_decoder ini_reader trace_decoder literal json_reader firmware_package config_editor bus_json
  slac_association)
cmake --build build/fuzz -j "$jobs" --target "${fuzzers[@]/#/fuzz_}"
for f in "${fuzzers[@]}"; do
  seconds=5
  [[ $f == mme_decoder ]] && seconds=30
  mkdir -p "build/fuzz/corpus/$f"
  # Committed seeds (fuzz/seeds/NAME) are read beside the run's own corpus,
  # which alone receives what the run finds.
  seeds=()
  [[ -d fuzz/seeds/$f ]] && seeds=("fuzz/seeds/$f")
  echo "-- fuzz_$f ($seconds s)"
  "build/fuzz/fuzz/fuzz_$f" -max_total_time=$seconds -print_final_stats=1 \
    "build/fuzz/corpus/$f" "${seeds[@]}" 2>&1 | tail -n 4
done

if [[ -x scripts/test-armhf.sh && "${ORVEXA_NO_ARMHF:-0}" != 1 ]]; then
  echo "== board build (armhf under qemu)"
  bash scripts/test-armhf.sh
fi
echo "== all tests passed"
