#!/usr/bin/env bash
# Authentication and local delivery while presence questions wait on a peer
# that never answers, against the same server without a peer.
#
#   bench/peer_stall.sh [path/to/kestrovaws]    (default: a release build in build-bench/)
#
# Starts a throwaway PostgreSQL with the demo data and a "peer" on loopback
# that accepts connections and never reads them. Runs the server twice on
# two cores: with that peer as its one node connection ("stuck"), and with
# no node connection ("none"). Each time bench/peer_stall.py puts 1,000
# presence questions in flight, then measures connect_s round trips and a
# self-notification fan-out to 500 sockets (10 rounds) while they wait, with 300 connect_s samples. Prints a JSON
# line per run and a readable line.
#
# PEER_STALL_PENDING, PEER_STALL_SAMPLES, PEER_STALL_FANOUT and
# PEER_STALL_ROUNDS change the counts; BENCH_SKIP_BUILD=1 uses the release
# build as it is.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$ROOT/build-bench
log() { echo "peer_stall: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
if [[ $# -ge 1 ]]; then
  BINARY=$(realpath "$1")
else
  if [[ ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
    bench_release_build 2 kestrovaws
  fi
  BINARY=$BUILD/kestrovaws
fi
[[ -x $BINARY ]] || { log "no executable at $BINARY"; exit 1; }

PENDING=${PEER_STALL_PENDING:-1000}
SAMPLES=${PEER_STALL_SAMPLES:-300}
FANOUT=${PEER_STALL_FANOUT:-500}
ROUNDS=${PEER_STALL_ROUNDS:-10}

bench_work peerstall
PEER_PID=""
cleanup() {
  set +e
  stop_server
  if [[ -n $PEER_PID ]]; then
    kill "$PEER_PID" 2>/dev/null
    wait "$PEER_PID" 2>/dev/null
  fi
  bench_cleanup
}
trap cleanup EXIT

eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"

# The peer: accepts every connection, never reads, never answers; stops by
# itself after ten minutes at the latest.
PEER_PORT=$(free_port)
python3 - "$PEER_PORT" <<'PY' &
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", int(sys.argv[1])))
s.listen(4096)
s.settimeout(1)
held, end = [], time.monotonic() + 600
while time.monotonic() < end:
    try:
        held.append(s.accept()[0])
    except socket.timeout:
        pass
PY
PEER_PID=$!
wait_port "$PEER_PORT" "$PEER_PID" "the silent peer"

run() {
  local label=$1 external=$2
  local port
  port=$(free_port)
  mkdir -p "$WORK/$label/config"
  cp "$BINARY" "$WORK/$label/kestrovaws"
  server_config "$port" log ', "limits": {"db_idle_connections": 25}' "$external" >"$WORK/$label/config/default.json"
  "$WORK/$label/kestrovaws" -c "$WORK/$label/config/default.json" >"$WORK/$label/stdout" 2>&1 &
  SERVER_PID=$!
  wait_port "$port" "$SERVER_PID" "the server" || { cat "$WORK/$label/stdout" >&2; exit 1; }
  python3 "$HERE/peer_stall.py" "$port" "$label" --pending "$PENDING" --samples "$SAMPLES" \
    --fanout "$FANOUT" --rounds "$ROUNDS"
  stop_server
}

run stuck ",
  \"external\": {\"node_connections\": [{\"url\": \"127.0.0.1\", \"ssl\": \"off\", \"port\": $PEER_PORT}]}"
run none ""
