#!/usr/bin/env bash
# The Standalone application starts under the test display with JACK as its audio device,
# shows its window, starts with its input unmuted (the array is its input, not a microphone
# near the speakers), and quits cleanly on an interrupt, leaving no client on the server.
# usage: standalone_test.sh STANDALONE    (run on a JACK server, tests/support/with_private_jack.sh)
set -euo pipefail
app=$1
[ -n "${DISPLAY:-}" ] || { echo "standalone test: no display"; exit 1; }
[ "$(jack_wait -c 2>/dev/null)" = running ] || { echo "standalone test: no JACK server"; exit 1; }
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
fail() {
  echo "standalone test: $*" >&2
  cat "$home/log" >&2
  exit 1
}

# The framework's saved device set-up: JACK, the server's own capture and playback ports.
mkdir -p "$home/.config"
settings=$home/.config/orbiphon.settings
cat >"$settings" <<'EOF'
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>
  </VALUE>
</PROPERTIES>
EOF

HOME=$home "$app" >"$home/log" 2>&1 &
pid=$!
client_ports() { jack_lsp 2>/dev/null | grep -c '^orbiphon:' || true; }
for _ in $(seq 600); do
  kill -0 "$pid" 2>/dev/null || fail "exited early"
  xwininfo -root -tree 2>/dev/null | grep -q '"orbiphon"' && grep -qs 'shouldMuteInput' "$settings" &&
    [ "$(client_ports)" -gt 0 ] && break
  sleep 0.1
done
xwininfo -root -tree | grep -q '"orbiphon"' || fail "no window"
grep -q 'name="shouldMuteInput" val="0"' "$settings" || fail "input muted: $(cat "$settings")"
ports=$(client_ports)
[ "$ports" -gt 0 ] || fail "no JACK client"

# The plug-in's window fills the bottom of the application window: the dark window colour at
# its lower left, the light-grey input box 84 px below its top (kept as standalone.png).
window=$(xwininfo -root -tree | awk '/"orbiphon": \("orbiphon"/ { print $1; exit }')
sleep 0.5
import -window "$window" standalone.png 2>/dev/null || fail "no screenshot"
height=$(identify -format '%h' standalone.png)
pixel() { convert standalone.png -crop "1x1+$1+$2" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}'; }
[ "$(pixel 5 $((height - 5)))" = "#222222" ] || fail "window colour $(pixel 5 $((height - 5)))"
[ "$(pixel 120 $((height - 190 + 84)))" = "#D3D3D3" ] || fail "input box colour $(pixel 120 $((height - 190 + 84)))"

# An interrupt quits the application the ordinary way: window, editor and device closed.
kill -INT "$pid"
for _ in $(seq 200); do
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$pid" 2>/dev/null; then
  command -v gdb >/dev/null && gdb -p "$pid" -batch -ex 'thread apply all bt' 2>/dev/null | grep -E '^(#|Thread)' >&2
  fail "still running 20 s after the interrupt"
fi
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || fail "exit status $status"
[ "$(client_ports)" -eq 0 ] || fail "its JACK client stayed behind"
echo "standalone: window shown on JACK ($ports ports), input unmuted, quit cleanly"
