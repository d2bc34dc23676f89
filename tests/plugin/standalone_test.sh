#!/usr/bin/env bash
# The Standalone application starts under the test display with JACK as its audio device,
# shows its window, starts with its input unmuted (the array is its input, not a microphone
# near the speakers), and quits cleanly on an interrupt, leaving no client on the server.
# On a server with the array's ports (84 capture, 89 playback) it opens every channel of the
# plug-in's buses: a state of input "DAW" and order "raw" passes the 84 capture channels to
# the first 84 outputs, and the debug menu behind the logo is drawn at the popup font's size.
# On a server with fewer ports it starts on an order it offers (not one it has to disable).
# usage: standalone_test.sh STANDALONE PROBE STATE_TOOL URI
#        (run on a JACK server, tests/support/with_private_jack.sh)
set -euo pipefail
app=$1
probe=$2
state_tool=$3
uri=$4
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
capture=$(jack_lsp 2>/dev/null | grep -c '^system:capture_' || true)
playback=$(jack_lsp 2>/dev/null | grep -c '^system:playback_' || true)
full=0
[ "$capture" -ge 84 ] && [ "$playback" -ge 89 ] && full=1

# The framework's saved device set-up: JACK, the server's own capture and playback ports; on the
# full server also a saved plug-in state of input "DAW", order "raw", gain 1.
state_value=
if [ "$full" -eq 1 ]; then
  "$state_tool" statedir "$home/state" "$uri" -1 1 DAW
  state=$(grep -o '"[^"]*"' "$home/state/state.ttl" | tail -n 1 | tr -d '"')
  [ -n "$state" ] || fail "no state chunk from $state_tool"
  state_value="<VALUE name=\"filterState\" val=\"$state\"/>"
fi
mkdir -p "$home/.config"
settings=$home/.config/orbiphon.settings
cat >"$settings" <<EOF2
<?xml version="1.0" encoding="UTF-8"?>
<PROPERTIES>
  <VALUE name="audioSetup">
    <DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system"
                 audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>
  </VALUE>
  $state_value
</PROPERTIES>
EOF2

HOME=$home "$app" >"$home/log" 2>&1 &
pid=$!
client_ports() { jack_lsp 2>/dev/null | grep -c "^orbiphon:${1:-}" || true; }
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
read -r window wx wy wh < <(xwininfo -root -tree |
  awk '/"orbiphon": \("orbiphon"/ { split($(NF-1), g, /[x+]/); print $1, g[3], g[4], g[2]; exit }')
editor_top=$((wy + wh - 190))
sleep 0.5
import -window "$window" standalone.png 2>/dev/null || fail "no screenshot"
height=$(identify -format '%h' standalone.png)
pixel() { convert standalone.png -crop "1x1+$1+$2" -depth 8 txt:- | grep -o '#[0-9A-F]\{6\}'; }
[ "$(pixel 5 $((height - 5)))" = "#222222" ] || fail "window colour $(pixel 5 $((height - 5)))"
[ "$(pixel 120 $((height - 190 + 84)))" = "#D3D3D3" ] || fail "input box colour $(pixel 120 $((height - 190 + 84)))"

if [ "$full" -eq 1 ]; then
  # "DAW" and "raw" were restored: every capture channel reaches its output, the rest are silent.
  # The chain is built once the device has started: a few tries of the probe's own seconds.
  passed=0
  for _ in 1 2 3 4 5; do
    "$probe" orbiphon 84 89 in_ out_ >"$home/probe" 2>&1 && { passed=1; break; }
  done
  [ "$passed" -eq 1 ] || { cat "$home/probe" >&2; fail "DAW / raw do not pass the capsules"; }
  # The debug menu (shift + right-click on the logo): nine items at the popup font's height (15,
  # items about 16 px high), not scaled up with the logo's artwork.
  command -v xdotool >/dev/null || fail "xdotool missing"
  xdotool mousemove $((wx + 60)) $((editor_top + 35)) keydown shift click 3 keyup shift
  menu=
  for _ in $(seq 50); do
    menu=$(xwininfo -root -tree | awk '/"menu": \("orbiphon"/ { print $(NF-1); exit }')
    [ -n "$menu" ] && break
    sleep 0.1
  done
  [ -n "$menu" ] || fail "no debug menu"
  menu_height=$(cut -d+ -f1 <<<"$menu" | cut -dx -f2)
  [ "$menu_height" -ge 110 ] && [ "$menu_height" -le 200 ] || fail "debug menu of ${menu} px (9 items)"
  xdotool key Escape
else
  # The order box shows the start-up order without the " (bus too narrow)" of an order the
  # plug-in cannot offer: its text is one short word pair.
  text_width=$(convert standalone.png -crop "290x20+115+$((height - 190 + 114))" +repage -negate \
    -threshold 60% -trim -format '%w' info:)
  [ "$text_width" -le 110 ] || fail "order box text ${text_width} px wide (a disabled order?)"
fi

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
echo "standalone: window shown on JACK ($ports ports; server $capture/$playback), input unmuted, quit cleanly"
