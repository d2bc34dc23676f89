# Sourced by the test scripts: starts and stops the services that host-facing tests need.
#   start_services  an X display (Xvfb) and a JACK server with the dummy backend
#   stop_services   stops what start_services started
ORBIPHON_JACK_NAME=${ORBIPHON_JACK_NAME:-orbiphon-test}

# JACK keeps a registry of at most 8 servers in shared memory; a server that was killed leaves
# its entry behind, and an entry is reclaimed only by a server of the same name. With no JACK
# server running at all, whatever the registry holds is stale: clear it (with the servers'
# metadata folders, jack_db-<uid>). The callers run under `set -e`: nothing here may fail.
clear_stale_jack_registry() {
  pgrep -x jackd >/dev/null 2>&1 && return 0
  rm -rf /dev/shm/jack-shm-registry /dev/shm/jack-[0-9]* /dev/shm/jack_* 2>/dev/null || true
}

start_services() {
  if command -v Xvfb >/dev/null; then
    # Xvfb picks a free display and writes its number once it accepts clients.
    local ready
    ready=$(mktemp)
    Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$ready" >/dev/null 2>&1 &
    ORBIPHON_XVFB_PID=$!
    for _ in $(seq 100); do
      [ -s "$ready" ] && break
      sleep 0.1
    done
    [ -s "$ready" ] && export DISPLAY=":$(head -n 1 "$ready")"
    rm -f "$ready"
  fi
  if command -v jackd >/dev/null; then
    clear_stale_jack_registry
    export JACK_DEFAULT_SERVER=$ORBIPHON_JACK_NAME
    export JACK_NO_AUDIO_RESERVATION=1
    jackd --no-realtime -n "$ORBIPHON_JACK_NAME" -d dummy -r 48000 -p 256 -C 84 -P 89 >/dev/null 2>&1 &
    ORBIPHON_JACKD_PID=$!
    # jack_wait -c exits 0 either way; it prints whether the server runs.
    for _ in $(seq 50); do
      [ "$(jack_wait -c 2>/dev/null)" = running ] && break
      sleep 0.1
    done
  fi
}

stop_services() {
  local pid
  for pid in ${ORBIPHON_JACKD_PID:-} ${ORBIPHON_XVFB_PID:-}; do
    kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true
  done
}
