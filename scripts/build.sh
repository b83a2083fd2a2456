#!/usr/bin/env bash
# Configures and builds into build/ (or the folder given as $1). Further
# arguments go to cmake's configure step, up to a "--"; what follows "--"
# names the targets to build (all when none).
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build}
shift || true
configure=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do configure+=("$1"); shift; done
[ "${1:-}" = -- ] && shift
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake -S . -B "$dir" -G Ninja "${configure[@]}" >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, when set, chooses the number of jobs; every core otherwise.
jobs=()
[ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ] && jobs=(-j "$(nproc)")
cmake --build "$dir" "${jobs[@]}" "${targets[@]}"
