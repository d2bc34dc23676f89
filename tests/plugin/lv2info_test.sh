#!/usr/bin/env bash
# The built LV2 bundle as lilv sees it: identity, 89 audio inputs and outputs, latency port.
# usage: lv2info_test.sh LV2_DIR URI
set -euo pipefail
lv2_dir=$(realpath "$1")
uri=$2
info=$(LV2_PATH="$lv2_dir" lv2info "$uri")
fail() { echo "lv2info: $*" >&2; echo "$info" | head -40 >&2; exit 1; }

grep -q "Name: *orbiphon$" <<<"$info" || fail "name is not orbiphon"
grep -q "Author: *Tavrin Audio GmbH$" <<<"$info" || fail "author is not Tavrin Audio GmbH"
grep -q "Author Email: *mailto:support@tavrin-audio.invalid$" <<<"$info" || fail "author e-mail is not the company's"
grep -q "Author Homepage: *https://tavrin-audio.invalid$" <<<"$info" || fail "author homepage is not the company's"
grep -q "Has latency: *yes" <<<"$info" || fail "no latency port"
ins=$(grep -c "Symbol: *audio_in_" <<<"$info" || true)
outs=$(grep -c "Symbol: *audio_out_" <<<"$info" || true)
[ "$ins" -eq 89 ] || fail "$ins audio inputs, expected 89"
[ "$outs" -eq 89 ] || fail "$outs audio outputs, expected 89"
if grep -qi "midi" <<<"$(grep -A3 'AtomPort' <<<"$info")"; then fail "declares a MIDI port"; fi
echo "lv2info: orbiphon by Tavrin Audio GmbH, $ins audio inputs, $outs audio outputs, latency port"
