#!/usr/bin/env bash
# Builds the libFuzzer harnesses with clang into build-fuzz/ and runs each for
# the given number of seconds (default 60), starting from the seed corpus;
# then the load fuzzer once more from each other container's seeds alone
# (FLAC, Ogg, AIFF, CAF, MP3, ..., WAV's other encodings), for the second
# number of seconds each (default a third of the first). The FFmpeg harness
# starts from seeds FFmpeg makes here (MP4/M4A, ADTS, WavPack, WMA,
# Matroska/WebM, MP4 and AVI videos).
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
# The FFmpeg harness starts from one small file of each kind FFmpeg decodes for the loader.
ffmpegSeeds=build-fuzz/fuzz-seeds-ffmpeg
if command -v ffmpeg >/dev/null && [ ! -f "$ffmpegSeeds.done" ]; then
  mkdir -p "$ffmpegSeeds"
  tone=(-f lavfi -i "sine=frequency=440:duration=0.2:sample_rate=22050" -ac 2)
  video=(-f lavfi -i "testsrc=size=16x16:rate=5:duration=0.2" -map 1:v -map 0:a -c:v mpeg4)
  seed() { ffmpeg -v error -y "${tone[@]}" "$@"; }
  seed -c:a alac "$ffmpegSeeds/alac.m4a"
  seed -c:a aac -b:a 32k "$ffmpegSeeds/aac.m4a"
  seed -c:a aac -b:a 32k "$ffmpegSeeds/aac.aac"
  seed -c:a wavpack "$ffmpegSeeds/tone.wv"
  seed -c:a wmav2 -b:a 32k "$ffmpegSeeds/tone.wma"
  seed -c:a flac "$ffmpegSeeds/flac.mkv"
  seed -c:a libopus -b:a 16k "$ffmpegSeeds/opus.webm"
  seed "${video[@]}" -c:a aac -b:a 32k "$ffmpegSeeds/video.mp4"
  seed "${video[@]}" -c:a pcm_s16le "$ffmpegSeeds/video.avi"
  seed -ac 6 -c:a flac "$ffmpegSeeds/six.mkv"
  touch "$ffmpegSeeds.done"
fi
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
  [ -d "$ffmpegSeeds" ] && [ "$name" = ffmpeg_fuzzer ] && seeds=("$ffmpegSeeds")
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
