#!/usr/bin/env bash
# Installs dependencies, builds, and runs every test, in timed stages:
#   build, tests        the normal build with every test, end-to-end ones included;
#   sanitize-build,     clang with AddressSanitizer and UndefinedBehaviorSanitizer: the unit
#   sanitize-tests      and integration tests, and the fuzz targets (same libraries);
#   tsan-build,         ThreadSanitizer: the tests of the parts whose threads share state
#   tsan-tests          (engine, HTTP server, bridge, desktop agent);
#   fuzz                every fuzz target, as many at once as there are cores.
# Every stage runs even when an earlier one failed; a table of the stages (seconds and
# result) ends the output, and the exit status is non-zero when any stage failed.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs="$(nproc)"
logs=build-logs
mkdir -p "$logs"
fuzz_targets=()
for source in fuzz/*.cpp; do fuzz_targets+=("$(basename "$source" .cpp)"); done

stage_names=()
stage_seconds=()
stage_results=()
failed=0

# stage NAME COMMAND...: runs the command, records how long it took and whether it passed.
stage() {
  local name="$1"
  shift
  echo
  echo "=== $name ($(date -u +%H:%M:%S) UTC)"
  local start=$SECONDS result=ok
  if ! "$@"; then
    result=FAILED
    failed=1
  fi
  stage_names+=("$name")
  stage_seconds+=($((SECONDS - start)))
  stage_results+=("$result")
  echo "=== $name: $result in $((SECONDS - start)) s"
}

# Test counts over every ctest run, for the closing line.
passed_total=0
failed_total=0
# run_ctest LOG CTEST-ARGS...: ctest with its output kept, counting passes and failures.
run_ctest() {
  local log="$logs/$1"
  shift
  local status=0
  ctest --output-on-failure -j "$jobs" "$@" 2>&1 | tee "$log" || status=$?
  local summary
  summary="$(grep -E '^[0-9]+% tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -1)"
  if [[ -z "$summary" ]]; then
    echo "ctest printed no summary" >&2
    return 1
  fi
  local failures total
  failures="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/' <<<"$summary")"
  total="$(sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/' <<<"$summary")"
  passed_total=$((passed_total + total - failures))
  failed_total=$((failed_total + failures))
  return "$status"
}

# The sanitizer build is clang's, so that the fuzz targets share its libraries: every
# library carries libFuzzer's coverage hooks (no-ops in the test programs) besides ASan
# and UBSan. -O1 keeps the sanitizers' reports exact and runs the tests faster than -O0.
sanitize_dir=build-asan
sanitize_build() {
  if [[ ! -f "$sanitize_dir/build.ninja" ]]; then
    CC=clang CXX=clang++ cmake -S . -B "$sanitize_dir" -G Ninja -DORVIK_FUZZ=ON -DORVIK_INSTALLER_ARCHIVE=OFF \
      -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" > /dev/null || return 1
  fi
  cmake --build "$sanitize_dir" -j "$jobs" --target orvik_unit_tests "${fuzz_targets[@]/#/fuzz_}"
}
sanitize_tests() {
  ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    run_ctest sanitize-tests.log --test-dir "$sanitize_dir" -LE e2e
}

# ThreadSanitizer: only the test programs of the parts whose threads share state are
# built; the others' placeholders are left out of the run.
tsan_dir=build-tsan
tsan_build() {
  if [[ ! -f "$tsan_dir/build.ninja" ]]; then
    cmake -S . -B "$tsan_dir" -G Ninja -DORVIK_TSAN=ON -DORVIK_INSTALLER_ARCHIVE=OFF \
      -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" > /dev/null || return 1
  fi
  cmake --build "$tsan_dir" -j "$jobs" --target orvik_tests_engine orvik_tests_http orvik_tests_bridge orvik_tests_agent
}
tsan_tests() {
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    run_ctest tsan-tests.log --test-dir "$tsan_dir" -LE e2e -E '_NOT_BUILT$'
}

# Every fuzz target, as many at once as there are cores, each for its share of about a
# minute of every core: 60 s each when all run at once, 20 s each three by three on two
# cores.
fuzz_all() {
  local count=${#fuzz_targets[@]}
  local parallel=$((jobs < count ? jobs : count))
  local seconds=$((60 * parallel / count))
  ((seconds >= 15)) || seconds=15
  echo "fuzz: $count targets, $parallel at a time, $seconds s each"
  local result=0 running=0
  for target in "${fuzz_targets[@]}"; do
    if ((running == parallel)); then
      wait -n || result=1
      running=$((running - 1))
    fi
    FUZZ_BUILD_DIR="$sanitize_dir" scripts/fuzz.sh "$target" "$seconds" &
    running=$((running + 1))
  done
  while ((running > 0)); do
    wait -n || result=1
    running=$((running - 1))
  done
  return "$result"
}

stage setup scripts/setup.sh
stage build scripts/build.sh build
stage tests run_ctest tests.log --test-dir build
stage sanitize-build sanitize_build
stage sanitize-tests sanitize_tests
stage tsan-build tsan_build
stage tsan-tests tsan_tests
stage fuzz fuzz_all

echo
echo "Stages ($jobs cores):"
printf '  %-16s %8s  %s\n' stage seconds result
for i in "${!stage_names[@]}"; do
  printf '  %-16s %8d  %s\n' "${stage_names[$i]}" "${stage_seconds[$i]}" "${stage_results[$i]}"
done
printf '  %-16s %8d\n' total "$SECONDS"
echo
echo "tests: $passed_total passed, $failed_total failed"
exit "$failed"
