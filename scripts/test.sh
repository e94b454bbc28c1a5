#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test: on the normal build, on a build
# with AddressSanitizer and UndefinedBehaviorSanitizer, and (without the end-to-end
# ones) on a ThreadSanitizer build; then runs every fuzz target for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
jobs="$(nproc)"

scripts/build.sh build
ctest --test-dir build --output-on-failure -j "$jobs"

scripts/build.sh build-asan -DORVIK_SANITIZE=ON -DORVIK_BUILD_BENCH=OFF -DORVIK_INSTALLER_ARCHIVE=OFF -DCMAKE_BUILD_TYPE=Debug
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  ctest --test-dir build-asan --output-on-failure -j "$jobs" -LE e2e

# ThreadSanitizer: the unit and integration tests of the parts whose threads share
# state (engine, HTTP server, bridge manager and endpoint, desktop agent), built and run
# once more. Only their test programs are built; the others' placeholders are left out
# of the run.
TSAN_TEST_TARGETS="orvik_tests_engine orvik_tests_http orvik_tests_bridge orvik_tests_agent"
[[ -f build-tsan/build.ninja ]] || cmake -S . -B build-tsan -G Ninja -DORVIK_TSAN=ON -DORVIK_BUILD_BENCH=OFF \
  -DORVIK_INSTALLER_ARCHIVE=OFF
cmake --build build-tsan -j "$jobs" --target $TSAN_TEST_TARGETS
TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build-tsan --output-on-failure -j "$jobs" -LE e2e -E '_NOT_BUILT$'


# Every fuzz target for 60 s, all at once so the wall time stays about a minute. The
# targets are built first (one build for all of them), then run side by side.
scripts/fuzz.sh --build
targets=()
for source in fuzz/*.cpp; do targets+=("$(basename "$source" .cpp)"); done
pids=()
for target in "${targets[@]}"; do
  scripts/fuzz.sh "$target" 60 & pids+=($!)
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
exit "$failed"
