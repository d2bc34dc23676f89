#!/usr/bin/env bash
# The built LV2 module exports its entry points and none of our own symbols: two builds loaded
# into one host must not interpose each other's code.
# usage: lv2_exports_test.sh MODULE.so
set -euo pipefail
module=$1
exports=$(nm -D --defined-only "$module")
fail() { echo "lv2 exports: $*" >&2; echo "$exports" | head -40 >&2; exit 1; }

grep -q ' lv2_descriptor$' <<<"$exports" || fail "lv2_descriptor is not exported"
ours=$(grep -c 'tavrin' <<<"$exports" || true)
[ "$ours" -eq 0 ] || fail "$ours tavrin symbols exported"
count=$(wc -l <<<"$exports")
echo "lv2 exports: $count symbols, lv2_descriptor among them, no tavrin symbol"
