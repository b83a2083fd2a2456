#!/usr/bin/env bash
# Installs the Debian packages Velmora needs. "run" gets what builds and plays
# the program; "test" adds what the tests need (a sound server to record,
# a virtual display, clang for the fuzzers, sox, LV2's tools); "bench" adds
# the LV2 plugins the LV2 benchmark compares ours with.
set -euo pipefail

build=(cmake ninja-build g++ pkg-config qt6-base-dev libsdl2-dev libsndfile1-dev
       libsamplerate0-dev libgtest-dev libbenchmark-dev
       libpipewire-0.3-0 libpulse0 fonts-dejavu-core)
# The real output checks the sound server through libpulse; the LV2 bundle
# needs LV2's headers.
build+=(libpulse-dev lv2-dev)
# PipeWire's own client.
build+=(libpipewire-0.3-dev)
# cpack -G DEB: dpkg-shlibdeps finds the libraries the package needs, with file's help.
build+=(dpkg-dev file)
# What libsndfile does not read (MP4/M4A, Matroska/WebM, WMA, WavPack, ...) is decoded by FFmpeg's libraries.
build+=(libavformat-dev libavcodec-dev libavutil-dev)
# Loudness for comparing the dry and the wet sound.
build+=(libebur128-dev)
tests=(pulseaudio pulseaudio-utils xvfb xauth imagemagick sox clang libclang-rt-14-dev)
# The package stage: manual page checks (lexgrog, man), package and metadata checks,
# the accessibility bus.
tests+=(man-db lintian desktop-file-utils appstream dbus at-spi2-core python3-pyatspi)
# The analyzer's end-to-end test drives the real window from the keyboard.
tests+=(xdotool)
# The package stage: "Open With" through GIO, its MIME database, and a file of each type (ffmpeg).
tests+=(gir1.2-glib-2.0 shared-mime-info ffmpeg)
# The LV2 bundle's checks: a host of our own on lilv, and LV2's own tools
# (lv2_validate, lv2ls, lv2info, lv2apply).
tests+=(liblilv-dev lilv-utils sordi)
# bench/lv2bench.sh: lv2bench (lilv-utils) and the peer plugins it measures ours beside.
bench=(lilv-utils calf-plugins lsp-plugins-lv2)
# The decoder corpus: files made by FFmpeg and decoded by it for reference, and a sound theme's recordings.
tests+=(ffmpeg sound-theme-freedesktop)
# A private PipeWire stack for the end-to-end tests on PipeWire.
tests+=(pipewire pipewire-bin wireplumber pipewire-pulse)

packages=("${build[@]}")
[ "${1:-run}" = test ] && packages+=("${tests[@]}")
[ "${1:-run}" = bench ] && packages+=("${bench[@]}")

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
