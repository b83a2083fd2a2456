#!/usr/bin/env bash
# Set-up for a fresh Debian 12 machine: installs what Velmora and its tests
# need, builds everything into build/, starts a private sound server whose
# output is recorded, and runs every test: the sanitized builds and a short
# fuzzing run first, then the whole suite.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh test
export QT_QPA_PLATFORM=offscreen
werror=-DVELMORA_WERROR=ON  # a warning fails the build here

echo "== Build"
bash scripts/build.sh build -DVELMORA_TESTS=ON -DVELMORA_BENCH=ON "$werror"

source scripts/pulse.sh

echo "== AddressSanitizer and UndefinedBehaviorSanitizer: platform, effects, rack, LV2 plugins in our host"
bash scripts/build.sh build-asan -DVELMORA_SANITIZE=address,undefined -DVELMORA_BENCH=OFF "$werror" \
  -- velmora_dsp_tests velmora_platform_tests velmora_app_tests velmora_lv2_tests
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-asan -L 'dsp|platform|app|lv2' -j "$(nproc)" \
  --output-on-failure --timeout 300

echo "== ThreadSanitizer: mixer, hand-over stress and real output"
bash scripts/build.sh build-tsan -DVELMORA_SANITIZE=thread -DVELMORA_BENCH=OFF "$werror" \
  -- velmora_platform_tests velmora_stress_tests velmora_e2e_tests
TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/tests/tsan.supp" VELMORA_RELEASE_CYCLES=2000 \
  VELMORA_SOAK_SECONDS=30 ctest --test-dir build-tsan -L 'platform|stress|e2e' -j "$(nproc)" \
  --output-on-failure --timeout 300

echo "== A Release build with -Werror and without the window, and what it installs"
bash scripts/build.sh build-noapp -DCMAKE_BUILD_TYPE=Release -DVELMORA_APP=OFF -DVELMORA_TESTS=OFF \
  -DVELMORA_BENCH=OFF "$werror"
rm -rf build-noapp/staged
cmake --install build-noapp --prefix "$PWD/build-noapp/staged" >/dev/null
(cd build-noapp/staged && find . ! -type d | sort)
for file in bin/velmora-render lib/velmora/velmora-render share/man/man1/velmora-render.1.gz \
  lib/lv2/velmora.lv2/manifest.ttl lib/lv2/velmora.lv2/echo.ttl; do
  [ -e "build-noapp/staged/$file" ] || { echo "the build without the window does not install $file" >&2; exit 1; }
done

echo "== Fuzzing, a short run of each harness"
bash scripts/fuzz.sh 20

echo "== The whole suite"
ctest --test-dir build --output-on-failure -j "$(nproc)" --timeout 600

echo "== The end-to-end tests again, on PipeWire"
# The same tests with PipeWire as the server under test: a private stack of
# each test's own (VELMORA_E2E_SERVER), or the shared one that pipewire.sh
# starts. The tests written for one server alone, which start their own,
# ran in the whole suite above.
(
  source scripts/pipewire.sh
  VELMORA_E2E_SERVER=pipewire ctest --test-dir build -L e2e \
    -E 'PulseFigures|PulseFaultLoop|PipeWireRate|PipeWireIdle|PipeWireFault|PipeWireFigures' \
    --output-on-failure --timeout 300
)

# ---- Packaging: the Debian package built, checked, installed, run and removed
echo "== The Debian package: lintian, desktop entry, metadata, the installed programs"
bash scripts/package.sh "$werror"  # its Release build, with the window, also with -Werror
