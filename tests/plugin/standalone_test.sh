#!/usr/bin/env bash
# The Standalone application starts under the test display, shows its window and starts with
# its input unmuted (the array is its input, not a microphone near the speakers).
# usage: standalone_test.sh STANDALONE
set -euo pipefail
app=$1
[ -n "${DISPLAY:-}" ] || { echo "standalone test: no display"; exit 1; }
home=$(mktemp -d)
pid=
cleanup() {
  if [ -n "$pid" ]; then
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$home"
}
trap cleanup EXIT

HOME=$home "$app" >"$home/log" 2>&1 &
pid=$!
settings=$home/.config/orbiphon.settings
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || { echo "standalone exited:" >&2; cat "$home/log" >&2; exit 1; }
  xwininfo -root -tree 2>/dev/null | grep -q '"orbiphon"' && grep -qs 'shouldMuteInput' "$settings" && break
  sleep 0.1
done
xwininfo -root -tree | grep -q '"orbiphon"' || { echo "standalone test: no window" >&2; exit 1; }
grep -q 'name="shouldMuteInput" val="0"' "$settings" || { echo "standalone test: input muted" >&2; cat "$settings" >&2; exit 1; }
echo "standalone: window shown, input unmuted"
