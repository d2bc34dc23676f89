#!/usr/bin/env bash
# The built LV2 bundle against the LV2 specifications installed with the LV2 headers
# (lv2_validate): no error, and no preset without a name (a host lists it, and choosing it
# does nothing).
# usage: lv2_validate_test.sh LV2_DIR
set -euo pipefail
bundle=$(realpath "$1")/orbiphon.lv2
command -v sord_validate >/dev/null || { echo "lv2_validate: sord_validate missing (package sordi)" >&2; exit 1; }
status=0
report=$(lv2_validate "$bundle"/*.ttl 2>&1) || status=$?
summary=$(grep -E '^Found [0-9]+ errors' <<<"$report" || true)
if [ "$status" -ne 0 ] || [ "$summary" = "" ] || ! grep -q '^Found 0 errors' <<<"$summary"; then
  echo "lv2_validate: $summary (exit status $status)" >&2
  echo "$report" >&2
  exit 1
fi
triples=$(sordi "file://$bundle/manifest.ttl")
if grep -q '<http://www.w3.org/2000/01/rdf-schema#label> ""' <<<"$triples"; then
  echo "lv2_validate: the manifest lists a preset without a name" >&2
  grep -i preset <<<"$triples" >&2
  exit 1
fi
echo "lv2_validate: $summary; no unnamed preset"
