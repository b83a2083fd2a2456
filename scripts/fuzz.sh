#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz/ and runs each for
# the given number of seconds (default 60), starting from the seed corpus;
# then the load fuzzer once more from each other container's seeds alone
# (FLAC, Ogg, AIFF, CAF, MP3, ...), for the second number of seconds each
# (default a third of the first).
# A finding stops the run with a non-zero status and leaves the crashing
# input in build-fuzz/findings/.
# The mutations start from a fixed seed (FUZZ_SEED, default 1): a fresh
# clone runs the same inputs on every machine, as far as its time allows;
# FUZZ_SEED=0 takes a fresh random seed each time, for longer hunts.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
perFormat=${2:-$((seconds / 3))}
seed=${FUZZ_SEED:-1}
bash scripts/build.sh build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DVELMORA_FUZZ=ON \
  -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
mkdir -p build-fuzz/findings
export LSAN_OPTIONS="suppressions=$PWD/tests/fuzz/lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"

# run FUZZER LOGNAME SECONDS ARGS...: one timed run (-timeout: seconds per input).
run() {
  local fuzzer=$1 name=$2 log=build-fuzz/$2.log seconds=$3
  shift 3
  local status=0
  "$fuzzer" "$@" -max_total_time="$seconds" -timeout=10 -seed="$seed" -print_final_stats=1 \
    -artifact_prefix=build-fuzz/findings/ >"$log" 2>&1 || status=$?
  grep -E '^(stat::number_of_executed_units|stat::new_units_added|SUMMARY)' "$log" || true
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log" >&2
    echo "$name found a fault; the input is in build-fuzz/findings/" >&2
    exit 1
  fi
}

for fuzzer in build-fuzz/*_fuzzer; do
  [ -f "$fuzzer" ] && [ -x "$fuzzer" ] || continue  # not the corpus folders
  name=$(basename "$fuzzer")
  corpus=build-fuzz/corpus-$name
  mkdir -p "$corpus"
  seeds=()
  [ -d build-fuzz/fuzz-seeds ] && [ "$name" = load_fuzzer ] && seeds=(build-fuzz/fuzz-seeds)
  dict=()
  [ -f "tests/fuzz/$name.dict" ] && dict=(-dict="tests/fuzz/$name.dict")
  echo "-- $name for ${seconds}s"
  run "$fuzzer" "$name" "$seconds" "$corpus" "${seeds[@]}" "${dict[@]}"
done

if [ "$perFormat" -gt 0 ] && [ -d build-fuzz/fuzz-seeds-formats ]; then
  for seeds in build-fuzz/fuzz-seeds-formats/*/; do
    format=$(basename "$seeds")
    corpus=build-fuzz/corpus-load-$format
    mkdir -p "$corpus"
    echo "-- load_fuzzer on $format for ${perFormat}s"
    run build-fuzz/load_fuzzer "load_fuzzer-$format" "$perFormat" "$corpus" "$seeds"
  done
fi
