#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine: installs what Velmora and its tests
# need, builds everything into build/, starts a private sound server whose
# output is recorded, and runs every test.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
bash scripts/build.sh build -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON

source scripts/pulse.sh
export QT_QPA_PLATFORM=offscreen
ctest --test-dir build --output-on-failure -j "$(nproc)"
