#!/usr/bin/env bash
# Start-up to the first block and peak memory of orbiphon-render, by hand (see RESULTS.md,
# "Plug-in start-up and memory"). Runs alternate between the plug-in bundles given, the
# selections and first/second starts; each start has a HOME of its own (no stale ~/.lv2 bundle;
# a first start finds no FFT wisdom in ~/.cache).
#   bench/startup_memory.sh ROUNDS RENDER NAME=LV2_DIR [NAME=LV2_DIR ...]
# Prints one line per run: name order block start first-block-seconds peak-RSS-kB.
set -euo pipefail
rounds=$1 render=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# 0.05 s of 84-channel noise at 48 kHz, 32-bit float.
python3 - "$work/noise.wav" <<'PY'
import random, struct, sys
channels, frames = 84, 2400
random.seed(1)
data = struct.pack('<%df' % (channels * frames), *[random.uniform(-0.25, 0.25) for _ in range(channels * frames)])
fmt = struct.pack('<HHIIHH', 3, channels, 48000, 48000 * channels * 4, channels * 4, 32)
body = b'WAVE' + b'fmt ' + struct.pack('<I', len(fmt)) + fmt + b'data' + struct.pack('<I', len(data)) + data
open(sys.argv[1], 'wb').write(b'RIFF' + struct.pack('<I', len(body)) + body)
PY
run() {  # name bundle order block home start
    local out
    out=$(HOME=$5 /usr/bin/time -f "peak-rss %M" "$render" --lv2-path "$2" --in "$work/noise.wav" --order "$3" \
        --speed 0 --block "$4" --out "$5/out.wav" 2>&1)
    printf '%s %s %s %s %s %s\n' "$1" "$3" "$4" "$6" \
        "$(grep -o 'first block rendered after [0-9.]*' <<<"$out" | awk '{print $5}')" \
        "$(grep -o '^peak-rss [0-9]*' <<<"$out" | awk '{print $2}')"
}
for ((r = 0; r < rounds; ++r)); do
    for variant in "$@"; do
        name=${variant%%=*} bundle=${variant#*=}
        for setting in "raw 256" "5 256" "5 32768"; do
            read -r order block <<<"$setting"
            home="$work/home-$name"
            rm -rf "$home" && mkdir -p "$home"
            run "$name" "$bundle" "$order" "$block" "$home" first
            run "$name" "$bundle" "$order" "$block" "$home" second
        done
    done
done
