#!/usr/bin/env bash
# The main job: installs what is missing, builds, installs the LV2 bundle into the user's LV2
# folder (~/.lv2) and renders a generated 84-channel test signal through the installed
# plug-in with the host harness, printing what it measured (channels, level, latency).
# The set-up and build logs go to build/run/*.log, shown only when a step fails.
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p build/run

# Runs a step quietly, printing its log and failing when it fails.
quietly() {
  local name=$1
  shift
  local log=build/run/$name.log
  if ! "$@" >"$log" 2>&1; then
    cat "$log"
    echo "$name failed (log: $log)" >&2
    exit 1
  fi
}

echo "setting up and building (log: build/run/build.log)"
quietly setup bash scripts/setup.sh
quietly build bash scripts/build.sh release

bundle=build/release/plugin/orbiphon_artefacts/Release/LV2/orbiphon.lv2
lv2_home=$HOME/.lv2
mkdir -p "$lv2_home"
rm -rf "$lv2_home/orbiphon.lv2"
cp -r "$bundle" "$lv2_home/"
echo "installed: $lv2_home/orbiphon.lv2"

# Found through the LV2 search path (~/.lv2 first), not in the build tree.
./build/release/tools/harness/orbiphon-render --out build/run/orbiphon-render.wav \
  --channels 84 --seconds 2 --rate 48000 --block 256
