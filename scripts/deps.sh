#!/usr/bin/env bash
# Installs the Debian packages Velmora needs. "run" gets what builds and plays
# the program; "test" adds what the tests need (a sound server to record,
# a virtual display, clang for the fuzzers, sox).
set -euo pipefail

build=(cmake ninja-build g++ pkg-config qt6-base-dev libsdl2-dev libsndfile1-dev
       libsamplerate0-dev libgtest-dev libbenchmark-dev
       libpipewire-0.3-0 libpulse0 fonts-dejavu-core)
# The real output checks the sound server through libpulse.
build+=(libpulse-dev)
# Loudness for comparing the dry and the wet sound.
build+=(libebur128-dev)
tests=(pulseaudio pulseaudio-utils xvfb xauth imagemagick sox clang libclang-rt-14-dev)
# The package stage: man pages, package and metadata checks, the accessibility bus.
tests+=(help2man lintian desktop-file-utils appstream dbus at-spi2-core python3-pyatspi)
# The analyzer's end-to-end test drives the real window from the keyboard.
tests+=(xdotool)

packages=("${build[@]}")
[ "${1:-run}" = test ] && packages+=("${tests[@]}")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
