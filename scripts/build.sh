#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1 with extra CMake args).
# ORVIK_BUILD_TARGETS, when set, names the targets to build instead of everything.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build}"
shift || true
if [[ ! -f "$dir/build.ninja" ]]; then
  cmake -S . -B "$dir" -G Ninja "$@"
fi
targets=()
[[ -z "${ORVIK_BUILD_TARGETS:-}" ]] || targets=(--target ${ORVIK_BUILD_TARGETS})
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
