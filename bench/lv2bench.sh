#!/usr/bin/env bash
# What each Velmora LV2 plugin costs beside the installed Calf and LSP plugins
# of its kind, all measured by lilv's lv2bench in one run (at their defaults,
# stereo, 512-frame blocks, lv2bench's own input). Prints a Markdown table in
# ns per frame, each Velmora figure also as a share of its peer's.
#
#   bash bench/lv2bench.sh [BUILD_DIR] [FRAMES] [ROUNDS]
#
# BUILD_DIR holds velmora.lv2 (default build-release); each plugin runs
# FRAMES frames (default 2205000, 50 s at 44.1 kHz) ROUNDS times (default 5),
# in turn with the others, and the fastest round counts.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build-release}
frames=${2:-2205000}
rounds=${3:-5}
bash scripts/deps.sh bench
[ -f "$build/velmora.lv2/manifest.ttl" ] || { echo "no $build/velmora.lv2: build it first" >&2; exit 1; }
path=$(mktemp -d)
trap 'rm -rf "$path"' EXIT
ln -s "$(realpath "$build/velmora.lv2")" "$path/velmora.lv2"
export LV2_PATH="$path:/usr/lib/lv2:/usr/lib/x86_64-linux-gnu/lv2"

ours=https://velmora.io/lv2
calf=http://calf.sourceforge.net/plugins
lsp=http://lsp-plug.in/plugins/lv2
# Each Velmora plugin and the peers of its kind.
pairs=(
  "echo $calf/VintageDelay"
  "chorus $calf/MultiChorus"
  "flanger $calf/Flanger"
  "distortion $calf/Saturator"
  "gargle $calf/Pulsator"
  "waves $calf/Reverb"
  "compressor $calf/Compressor $lsp/compressor_stereo"
  "parameq $lsp/para_equalizer_x16_stereo"
)

declare -A best
uris=()
for pair in "${pairs[@]}"; do
  read -r name peers <<<"$pair"
  uris+=("$ours/$name" $peers)
done
for _ in $(seq "$rounds"); do
  for uri in "${uris[@]}"; do
    seconds=$(lv2bench -n "$frames" "$uri" 2>/dev/null | awk -v u="$uri" '$2 == u {print $1}')
    [ -n "$seconds" ] || { echo "lv2bench could not run $uri" >&2; exit 1; }
    ns=$(awk -v s="$seconds" -v n="$frames" 'BEGIN {printf "%.2f", s * 1e9 / n}')
    if [ -z "${best[$uri]:-}" ] || awk -v a="$ns" -v b="${best[$uri]}" 'BEGIN {exit !(a < b)}'; then
      best[$uri]=$ns
    fi
  done
done

echo "| Velmora plugin | ns/frame | peer | ns/frame | Velmora / peer |"
echo "|---|---:|---|---:|---:|"
for pair in "${pairs[@]}"; do
  read -r name peers <<<"$pair"
  for peer in $peers; do
    ratio=$(awk -v a="${best[$ours/$name]}" -v b="${best[$peer]}" 'BEGIN {printf "%.2f", a / b}')
    echo "| $name | ${best[$ours/$name]} | ${peer##*/} | ${best[$peer]} | ${ratio}x |"
  done
done
