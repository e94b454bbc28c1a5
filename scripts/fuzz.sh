#!/usr/bin/env bash
# Runs one libFuzzer target for a while:  scripts/fuzz.sh TARGET SECONDS
# TARGET is a file name in fuzz/ without .cpp (http_request, settings_file, ...);
# `scripts/fuzz.sh --build` only builds every target.
# Builds build-fuzz/ (or $FUZZ_BUILD_DIR, any build configured with -DORVIK_FUZZ=ON)
# with clang, ASan and UBSan on first use. The committed seeds in fuzz/corpus/TARGET are
# copied into a working corpus in that build folder that grows from run to run; findings
# (crash-*, timeout-*) land in its findings/TARGET.
# Prints the executions and the final coverage; exits non-zero on a finding.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh TARGET SECONDS}"
dir="${FUZZ_BUILD_DIR:-build-fuzz}"
if [[ ! -f "$dir/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" -G Ninja -DORVIK_FUZZ=ON -DORVIK_BUILD_TESTS=OFF \
    -DORVIK_BUILD_BENCH=OFF -DORVIK_INSTALLER_ARCHIVE=OFF -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    ${FUZZ_CMAKE_ARGS:-} > /dev/null
fi
if [[ "$target" == --build ]]; then
  all=()
  for source in fuzz/*.cpp; do all+=("fuzz_$(basename "$source" .cpp)"); done
  cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "${all[@]}" > /dev/null
  exit 0
fi
seconds="${2:?usage: scripts/fuzz.sh TARGET SECONDS}"
[[ -f "fuzz/$target.cpp" && "$seconds" -gt 0 ]] || { echo "usage: scripts/fuzz.sh TARGET SECONDS (TARGET in fuzz/, SECONDS > 0)" >&2; exit 2; }
# Several runs at once share one build: the lock keeps them from racing.
flock "$dir/.build.lock" cmake --build "$dir" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target "fuzz_$target" > /dev/null

work="$dir/corpus/$target"
findings="$dir/findings/$target"
mkdir -p "$work" "$findings"
cp -n fuzz/corpus/"$target"/* "$work"/ 2>/dev/null || true
options=(-max_total_time="$seconds" -timeout=90 -rss_limit_mb=4096 -max_len=65536
         -print_final_stats=1 -artifact_prefix="$findings/")
dict="fuzz/$target.dict"
[[ -f "$dict" ]] && options+=(-dict="$dict")
# The server's threads keep their buffers between inputs; only the run's end may judge leaks.
[[ "$target" == http_request ]] && options+=(-detect_leaks=0)
log="$dir/fuzz-$target.log"
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
status=0
TMPDIR="$scratch" HOME="$scratch" XDG_CONFIG_HOME="$scratch/.config" UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
  "$dir/fuzz/fuzz_$target" "${options[@]}" "$work" > "$log" 2>&1 || status=$?
execs="$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || echo 0)"
cov="$(grep -o 'cov: [0-9]*' "$log" | tail -1 | grep -o '[0-9]*' || echo 0)"
echo "fuzz $target: $execs executions in ${seconds} s, coverage $cov, status $status"
if [[ $status -ne 0 ]]; then
  tail -n 60 "$log" >&2
fi
exit "$status"
