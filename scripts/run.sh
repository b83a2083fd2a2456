#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine: installs what Velmora needs, builds it
# with its sample, and starts the program.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh run
bash scripts/build.sh build -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF
exec build/velmora "$@"
