#!/usr/bin/env bash
# jalv, a real LV2 host, runs the built plug-in on a JACK server (the dummy backend) from a
# saved state directory that selects the raw host input; a JACK client feeds its 84 first
# inputs with channel codes and checks all 89 outputs.
# Uses the server named by JACK_DEFAULT_SERVER when it runs (scripts/test.sh starts one);
# otherwise starts and stops a server of its own.
# usage: jalv_host_test.sh LV2_DIR URI PROBE STATE_TOOL
set -euo pipefail
lv2_dir=$(realpath "$1")
uri=$2
probe=$3
state_tool=$4

pids=()
jalv_pid=
cleanup() {
  # jalv is killed outright: closing its JACK client normally deadlocks jackd 1.9.21 (the
  # server waits for the closing client to acknowledge the removal of its port metadata).
  if [ -n "$jalv_pid" ]; then
    kill -KILL "$jalv_pid" 2>/dev/null || true
    wait "$jalv_pid" 2>/dev/null || true
  fi
  local pid
  for pid in "${pids[@]}"; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
}
trap cleanup EXIT

export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
export JACK_DEFAULT_SERVER=${JACK_DEFAULT_SERVER:-default}
# jack_wait -c exits 0 either way; it prints whether the server runs.
server_runs() { [ "$(jack_wait -c 2>/dev/null)" = running ]; }
if ! server_runs; then
  export JACK_DEFAULT_SERVER=orbiphon-jalv-test-$$
  jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    server_runs && break
    sleep 0.1
  done
  server_runs || { echo "jalv test: no JACK server" >&2; exit 1; }
fi

client=orbiphon-jalv-$$
log=$(mktemp)
state_dir=$(mktemp -d)
trap 'cleanup; rm -rf "$state_dir"' EXIT
# Input "DAW", raw (order -1), gain 1: every capsule passes unchanged.
"$state_tool" statedir "$state_dir/raw" "$uri" -1 1 DAW
LV2_PATH="$lv2_dir" jalv -i -x -n "$client" -l "$state_dir/raw" </dev/null >"$log" 2>&1 &
jalv_pid=$!
for _ in $(seq 600); do
  [ "$(jack_lsp 2>/dev/null | grep -c "^$client:audio_out_")" -eq 89 ] && break
  kill -0 "$jalv_pid" 2>/dev/null || { echo "jalv exited:" >&2; cat "$log" >&2; exit 1; }
  sleep 0.1
done
[ "$(jack_lsp | grep -c "^$client:audio_in_")" -eq 89 ] || { echo "jalv test: jalv shows no 89 inputs" >&2; cat "$log" >&2; exit 1; }

"$probe" "$client" 84 89 || { echo "jalv output:" >&2; cat "$log" >&2; exit 1; }
rm -f "$log"
