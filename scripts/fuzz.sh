#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz/ and runs each for
# the given number of seconds (default 60), starting from the seed corpus.
# A finding stops the run with a non-zero status and leaves the crashing
# input in build-fuzz/findings/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
bash scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON \
  -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
mkdir -p build-fuzz/findings
for fuzzer in build-fuzz/*_fuzzer; do
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus-$name
  mkdir -p "$corpus"
  seeds=()
  [ -d build-fuzz/fuzz-seeds ] && [ "$name" = load_fuzzer ] && seeds=(build-fuzz/fuzz-seeds)
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  echo "-- $name for ${seconds}s"
  status=0
  "$fuzzer" "$corpus" "${seeds[@]}" "${dict[@]}" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/ >build-fuzz/$name.log 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|SUMMARY)' build-fuzz/$name.log || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 build-fuzz/$name.log >&2
    echo "$name found a fault; the input is in build-fuzz/findings/" >&2
    exit 1
  fi
done
