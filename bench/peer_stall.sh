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
if [[ $# -ge 1 ]]; then
  BINARY=$(realpath "$1")
else
  if [[ ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
    echo "peer_stall: release build in $BUILD" >&2
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BENCH=ON -DKESTROVA_TESTS=OFF >&2
    ninja -C "$BUILD" -j2 kestrovaws >&2
  fi
  BINARY=$BUILD/kestrovaws
fi
[[ -x $BINARY ]] || { echo "peer_stall: no executable at $BINARY" >&2; exit 1; }

PENDING=${PEER_STALL_PENDING:-1000}
SAMPLES=${PEER_STALL_SAMPLES:-300}
FANOUT=${PEER_STALL_FANOUT:-500}
ROUNDS=${PEER_STALL_ROUNDS:-10}

WORK=$(mktemp -d /tmp/kestrova-peerstall.XXXXXX)
chmod 755 "$WORK"
SERVER_PID=""
PEER_PID=""
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}
cleanup() {
  set +e
  stop_server
  if [[ -n $PEER_PID ]]; then
    kill "$PEER_PID" 2>/dev/null
    wait "$PEER_PID" 2>/dev/null
  fi
  [[ -d $WORK/pg ]] && "$ROOT/scripts/pg.sh" stop "$WORK/pg" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}
wait_port() {
  local port=$1 pid=$2 what=$3 deadline=$((SECONDS + 60))
  until python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.5); sys.exit(s.connect_ex(('127.0.0.1',$port)))" 2>/dev/null; do
    if ! kill -0 "$pid" 2>/dev/null || ((SECONDS >= deadline)); then
      echo "peer_stall: $what did not start" >&2
      return 1
    fi
    sleep 0.1
  done
}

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
  cat >"$WORK/$label/config/default.json" <<JSON
{
  "DB": {"dbs": "127.0.0.1", "dbport": $KESTROVA_PG_PORT, "dbname": "$KESTROVA_PG_DBNAME",
         "dbuser": "$KESTROVA_PG_USER", "dbpwd": "$KESTROVA_PG_PASSWORD"},
  "server": {"url": "http://127.0.0.1/"},
  "node": {"ipaddr": "127.0.0.1", "port": $port, "allowBatchHost": ["127.0.0.1"],
           "cluster": {"core": 2}, "limits": {"db_idle_connections": 25},
           "log": {"appenders": [{"category": "info", "filename": "log/info.log"},
                                 {"category": "error", "filename": "log/error.log"}]}}$external
}
JSON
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
