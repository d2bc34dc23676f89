#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs the graph demonstration.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh release
./build/release/tools/orbiphon-graph-demo
