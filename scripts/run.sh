#!/usr/bin/env bash
# The main job: installs what is missing, builds, installs the LV2 bundle into the user's LV2
# folder (~/.lv2), simulates a recording of the array (noise sources from known directions,
# capsule self-noise, the array's header with the temperature), renders it through the
# installed plug-in at order 5 with the host harness (input "DAW" restored as a host restores a
# project), and prints what the analysis finds in the 36-channel ambisonic output: each
# source's direction against the true one, the level per order, the latency. It renders twice:
# in real time with host blocks of up to 256 frames, and as fast as possible (as a host bounces
# a project) with blocks of up to 64 frames, where the plug-in hands its work to a thread of its
# own; both must pass.
# Logs go to build/run/*.log, shown only when a step fails.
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

tools=build/release/tools
recording=build/run/array-recording.wav
ambisonics=build/run/orbiphon-ambisonics.wav
echo "simulating the array (log: build/run/simulate.log)"
quietly simulate "$tools/arraysim/orbiphon-arraysim" --out "$recording" \
  --omni build/run/array-omni.wav --sources build/run/array-sources.txt
head -n 1 build/run/simulate.log

# Found through the LV2 search path (~/.lv2 first), not in the build tree.
# render NAME OUTPUT OPTIONS...: renders the recording, then analyses the result.
render_and_analyse() {
  local name=$1 output=$2
  shift 2
  echo "rendering through the installed plug-in, $name (log: build/run/render-$name.log)"
  quietly "render-$name" "$tools/harness/orbiphon-render" --in "$recording" --out "$output" \
    --input DAW --order 5 --gain 1 --out-channels 36 "$@"
  grep -E '^(selection|wrote)' "build/run/render-$name.log"
  local reported
  reported=$(sed -n 's/^latency: \([0-9]*\) samples reported.*/\1/p' "build/run/render-$name.log")
  "$tools/analyse/orbiphon-analyse" --in "$output" --sources build/run/array-sources.txt \
    --reference build/run/array-omni.wav ${reported:+--reported-latency "$reported"}
}

status=0
render_and_analyse realtime "$ambisonics" --block 256 || status=1
render_and_analyse offline build/run/orbiphon-ambisonics-offline.wav --block 64 --speed 0 || status=1
exit $status
