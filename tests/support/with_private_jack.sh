#!/usr/bin/env bash
# Runs a command against a JACK server of its own (dummy backend, 48 kHz, period 256, 84
# capture and 89 playback ports, or ORBIPHON_JACK_CAPTURE and ORBIPHON_JACK_PLAYBACK), started
# here and stopped afterwards. A server shared by
# several tests carries their clients' faults into each other (jackd 1.9.21 can stall on a
# client that closes during another's activation); one server per test keeps a fault where it
# happened. Listing a test program's cases needs no server.
# usage: with_private_jack.sh COMMAND [ARGS...]
set -uo pipefail
for arg in "$@"; do
  [ "$arg" = --gtest_list_tests ] && exec "$@"
done
command -v jackd >/dev/null || exec "$@"

export JACK_NO_AUDIO_RESERVATION=1 JACK_NO_START_SERVER=1
server=
stop_server() {
  [ -n "$server" ] || return 0
  kill "$server" 2>/dev/null || return 0
  # A server that will not stop within a few seconds is stopped outright.
  for _ in $(seq 100); do
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$server" 2>/dev/null
  wait "$server" 2>/dev/null
  return 0
}
trap stop_server EXIT
# Fixed names: JACK's registry holds 8 servers and reclaims a dead server's entry only for a
# server of the same name. The next name is tried when one is in use by another test run.
for slot in 1 2 3 4; do
  export JACK_DEFAULT_SERVER=orbiphon-private-$slot
  [ "$(jack_wait -c 2>/dev/null)" = running ] && continue
  jackd --no-realtime -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 \
    -C "${ORBIPHON_JACK_CAPTURE:-84}" -P "${ORBIPHON_JACK_PLAYBACK:-89}" >/dev/null 2>&1 &
  server=$!
  for _ in $(seq 100); do
    [ "$(jack_wait -c 2>/dev/null)" = running ] && break
    kill -0 "$server" 2>/dev/null || break
    sleep 0.1
  done
  [ "$(jack_wait -c 2>/dev/null)" = running ] && break
  stop_server
  server=
done
"$@"
