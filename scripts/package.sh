#!/usr/bin/env bash
# The Debian package, built and tried as a user gets it: builds it in a
# Release folder (build-package/), checks it with lintian, the desktop entry
# with desktop-file-validate and the metadata with appstreamcli, installs it
# with apt, runs the installed velmora-render, lists the installed LV2
# plugins with lv2ls and, under Xvfb with the private
# sound server, the installed velmora: its window read over a private
# accessibility bus, then Create and Play pressed through it while the sink
# is recorded. The manual pages are checked with lexgrog and man --warnings.
# The package is removed at the end. Needs root (or sudo). Arguments are
# further cmake options for the Release build (scripts/test.sh adds
# -DVELMORA_WERROR=ON).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

if [ "${1:-}" = --window ]; then
  # Inside the private session bus: display, accessibility bus, program, recorder.
  work=$2
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" 2>"$work/xvfb.log" &
  xvfb=$!
  for _ in $(seq 1 50); do [ -s "$work/display" ] && break; sleep 0.1; done
  display=$(cat "$work/display")
  [ -n "$display" ] || { echo "Xvfb did not start:" >&2; cat "$work/xvfb.log" >&2; exit 1; }
  export DISPLAY=:$display
  /usr/libexec/at-spi-bus-launcher --launch-immediately 2>"$work/atspi.log" &
  bus=$!
  parec -d capture.monitor --format=float32le --rate=48000 --channels=2 --latency-msec=20 \
    --file-format=wav "$work/played.wav" &
  recorder=$!
  # The real X server, whatever platform the caller chose for its own window tests.
  QT_QPA_PLATFORM=xcb QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 /usr/bin/velmora >"$work/velmora.log" 2>&1 &
  program=$!
  status=0
  /usr/bin/python3 "$root/tests/package/installed_window.py" || status=$?
  sleep 1.5  # the sample plays on; a second and a half of it is recorded
  kill -INT "$recorder"; wait "$recorder" || true
  # SIGTERM closes the window and ends the program, as for any desktop program.
  kill "$program" 2>/dev/null || true
  for _ in $(seq 1 20); do kill -0 "$program" 2>/dev/null || break; sleep 0.1; done
  if kill -0 "$program" 2>/dev/null; then
    echo "FAIL: the installed velmora did not end within 2 s of SIGTERM" >&2
    kill -KILL "$program" 2>/dev/null || true
    status=1
  fi
  wait "$program" 2>/dev/null || true
  kill "$bus" "$xvfb" 2>/dev/null || true
  wait "$bus" "$xvfb" 2>/dev/null || true
  exit "$status"
fi

sudo=()
[ "$(id -u)" -ne 0 ] && sudo=(sudo)
work=$(mktemp -d)
installed=no
cleanup() {
  if [ "$installed" = yes ]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq velmora >/dev/null 2>&1 || true
  fi
  rm -rf "$work"
  if declare -F velmora_stop_pulse >/dev/null; then velmora_stop_pulse; fi
}
[ -n "${PULSE_SERVER:-}" ] || source scripts/pulse.sh
trap cleanup EXIT

bash scripts/build.sh build-package -DCMAKE_BUILD_TYPE=Release -DVELMORA_TESTS=OFF -DVELMORA_BENCH=OFF "$@"
rm -f build-package/velmora_*.deb
(cd build-package && cpack -G DEB >/dev/null)
deb=$(ls "$root"/build-package/velmora_*_amd64.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "-- $(basename "$deb"): Depends: $depends"
# Each package once: the names of every alternative of every entry, sorted.
twice=$(echo "$depends" | tr ',|' '\n\n' | awk '{print $1}' | sort | uniq -d)
[ -z "$twice" ] || { echo "Depends lists more than once: $twice" >&2; exit 1; }

echo "-- lintian"
lint=0
lintian --fail-on error "$deb" >build-package/lintian.txt 2>&1 || lint=$?
grep -v 'root privileges' build-package/lintian.txt || true
[ "$lint" -eq 0 ] || { echo "lintian found errors" >&2; exit 1; }
desktop-file-validate packaging/io.velmora.Velmora.desktop
appstreamcli validate --no-net build-package/io.velmora.Velmora.metainfo.xml
dpkg-deb -c "$deb" >build-package/contents.txt
for file in usr/lib/velmora/velmora usr/lib/velmora/Sample_Stereo.wav usr/lib/lv2/velmora.lv2/velmora.so \
    usr/lib/lv2/velmora.lv2/manifest.ttl usr/share/man/man1/velmora.1.gz \
    usr/share/man/man1/velmora-render.1.gz usr/share/icons/hicolor/48x48/apps/io.velmora.Velmora.png; do
  grep -q " ./$file\( ->.*\)\?\$" build-package/contents.txt || { echo "the package lacks /$file" >&2; exit 1; }
done

echo "-- install"
installed=yes
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "$deb" >/dev/null
[ "$(readlink /usr/bin/velmora)" = ../lib/velmora/velmora ]
[ "$(readlink /usr/bin/velmora-render)" = ../lib/velmora/velmora-render ]
/usr/bin/velmora-render --list >"$work/list.txt"
grep -q '^echo' "$work/list.txt" || { echo "velmora-render --list lists no echo" >&2; exit 1; }
/usr/bin/velmora --version
# The LV2 bundle where Debian's hosts look, and lilv (as hosts use it) finds
# the eight plugins in it, on the system's own search path.
[ -f /usr/lib/lv2/velmora.lv2/manifest.ttl ] && [ -f /usr/lib/lv2/velmora.lv2/velmora.so ] || {
  echo "the package lacks /usr/lib/lv2/velmora.lv2" >&2; exit 1; }
plugins=$(env -u LV2_PATH lv2ls | grep -c '^https://velmora.io/lv2/' || true)
[ "$plugins" -eq 8 ] || { echo "lv2ls lists $plugins Velmora plugins, not 8" >&2; exit 1; }
echo "lv2ls lists the 8 Velmora plugins"

echo "-- the installed manual pages: lexgrog, man --warnings"
for page in velmora velmora-render; do
  lexgrog "/usr/share/man/man1/$page.1.gz"
  LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 "$page" >"$work/$page.txt" 2>"$work/$page.warnings"
  if [ -s "$work/$page.warnings" ]; then
    echo "man --warnings $page:" >&2; cat "$work/$page.warnings" >&2; exit 1
  fi
  grep -q '^EFFECTS\|^EXAMPLES' "$work/$page.txt" || { echo "man $page shows no examples" >&2; exit 1; }
done

echo "-- the installed window: accessibility tree, Create, Play, recorded"
dbus-run-session -- bash "$root/scripts/package.sh" --window "$work" 2>"$work/session.log" || {
  echo "the installed window failed:" >&2; cat "$work/velmora.log" "$work/session.log" >&2; exit 1; }
# The recording holds the sample: well above the silence of an idle sink.
rms=$(sox "$work/played.wav" -n stat 2>&1 | awk '/RMS +amplitude/ {print $3}')
echo "recorded RMS amplitude $rms"
awk -v r="$rms" 'BEGIN { exit !(r > 0.002) }' || { echo "nothing was heard from the installed program" >&2; exit 1; }

echo "-- remove"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq velmora >/dev/null
installed=no
if [ -e /usr/bin/velmora ] || [ -e /usr/lib/velmora ] || [ -e /usr/lib/lv2/velmora.lv2 ]; then
  echo "the package left files behind" >&2
  exit 1
fi
echo "package checks passed"
