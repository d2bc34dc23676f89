#!/usr/bin/env bash
# A host bouncing a project: the simulated array recording rendered through the built LV2 as
# fast as possible (orbiphon-render --speed 0, which sets the plug-in's freeWheeling port) with
# host blocks short enough for the chain to hand its hops to a worker thread. The output must be
# the one rendered with a host block of one hop, where no worker runs, each shifted back by the
# latency its plug-in reported. The two renders run in two processes, and each process plans its
# transforms by measuring them: two renders of one configuration differ by rounding that the
# array processor's direction estimation amplifies to about -60 dB. A lost or late hop, a shift
# or a wrong latency differs by 0 dB or more; -40 dB tells the two apart. (The processor's own
# offline test compares within one process, bit for bit.)
# usage: offline_render_test.sh WORKDIR LV2_DIR URI ARRAYSIM RENDER WAV_MATCH
set -euo pipefail
work=$1 lv2_dir=$2 uri=$3 arraysim=$4 render=$5 match=$6
mkdir -p "$work"
cd "$work"

latency() {
  sed -n 's/^latency: \([0-9]*\) samples reported.*/\1/p' "$1"
}

# rate, host block with a worker (blocks of 1 to it), host block of one hop without a worker
for case in "48000 64 192" "96000 256 512"; do
  read -r rate block hop <<<"$case"
  # 25 °C in the stream header: the temperature the chain starts with, so the header's decode
  # (whenever it lands) changes nothing.
  "$arraysim" --out "scene-$rate.wav" --rate "$rate" --temperature 25 --seconds 1 >/dev/null
  for size in "$block" "$hop"; do
    blocks=()
    [ "$size" = "$hop" ] && blocks=(--fixed-blocks)
    "$render" --lv2-path "$lv2_dir" --uri "$uri" --in "scene-$rate.wav" --out "out-$rate-$size.wav" \
      --out-channels 36 --input DAW --order 5 --block "$size" "${blocks[@]}" --speed 0 >"render-$rate-$size.log" 2>&1 ||
      { cat "render-$rate-$size.log"; exit 1; }
  done
  a=$(latency "render-$rate-$block.log")
  b=$(latency "render-$rate-$hop.log")
  echo "$rate Hz: blocks of 1 to $block, latency $a; fixed blocks of $hop, latency $b"
  "$match" "out-$rate-$block.wav" "$a" "out-$rate-$hop.wav" "$b" -40
done
