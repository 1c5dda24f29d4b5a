#!/usr/bin/env bash
# Runs every benchmark scenario against our server and its peers (nginx with
# nchan, a Node.js `ws` server) on this machine, in one run, and prints one
# table. Everything listens on loopback only.
#
#   bench/run.sh
#
# Settings (environment): BENCH_SOCKETS (10000), BENCH_ROUNDS (20),
# BENCH_INGEST_SECONDS (5), BENCH_INGEST_CONNS (16), BENCH_BIG_SOCKETS
# (19000; a second idle-memory point near the open-file limit, on a fresh
# server; 0 leaves it out), BENCH_SETTLE_SECONDS (10, the pause before the
# fan-out rounds), BENCH_AUTH_SOCKETS (300,
# the authentication run against a password-checked database),
# BENCH_TLS_SOCKETS (1500, the TLS rows: idle memory and fan-out over TLS,
# ours and nginx+nchan with one throwaway self-signed certificate),
# BENCH_PLAIN=0 or BENCH_TLS=0 (leave those rows out), BENCH_SERVER (our
# server binary, by default the release build's: to measure another
# build the same way), BENCH_SKIP_BUILD=1, BENCH_BOUNDS (1; 0 leaves out the
# rows of the bounds: large bodies, warm idle memory, a hung peer, trace
# files, a database outage), BENCH_GROUP (1; 0 leaves out the group-message
# rows), BENCH_VARIANTS (1; 0 leaves out
# the fan-out runs with io_uring off and with idle database connections).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$ROOT/build-bench
N=${BENCH_SOCKETS:-10000}
BIG=${BENCH_BIG_SOCKETS:-19000}
ROUNDS=${BENCH_ROUNDS:-20}
INGEST_SECONDS=${BENCH_INGEST_SECONDS:-5}
INGEST_CONNS=${BENCH_INGEST_CONNS:-16}
# Between the last handshake and the first fan-out round. For a few seconds
# after 10,000 handshakes the kernel still works through their aftermath, and
# that work lands in whichever rounds come first; every system gets the same
# pause.
SETTLE=${BENCH_SETTLE_SECONDS:-10}
TLS_N=${BENCH_TLS_SOCKETS:-1500}
PLAIN=${BENCH_PLAIN:-1}
TLS=${BENCH_TLS:-1}
WORK=$(mktemp -d /tmp/kestrova-bench.XXXXXX)
chmod 755 "$WORK"
RESULTS=$WORK/results.jsonl
: >"$RESULTS"

log() { echo "bench: $*" >&2; }

PIDS_TO_KILL=()
NGINX_PID=""
cleanup() {
  set +e
  for pid in "${PIDS_TO_KILL[@]}"; do kill "$pid" 2>/dev/null; done
  [[ -n $NGINX_PID ]] && kill "$NGINX_PID" 2>/dev/null
  for pid in "${PIDS_TO_KILL[@]}"; do wait "$pid" 2>/dev/null; done
  [[ -d $WORK/pg ]] && "$ROOT/scripts/pg.sh" stop "$WORK/pg" >/dev/null 2>&1
}
trap cleanup EXIT

# shellcheck source=ports.sh
source "$HERE/ports.sh"

# Polls until a process has used less than 20 ms of CPU in a 0.5 s window:
# the work that a run left behind (closing 10,001 sockets of one user sends
# each socket's disconnect notice to all the others) must not be counted
# in the next run.
wait_quiet() {
  local pid=$1 deadline=$((SECONDS + 120)) before after
  before=$(awk '{print $14 + $15}' /proc/"$pid"/stat)
  while ((SECONDS < deadline)); do
    sleep 0.5
    after=$(awk '{print $14 + $15}' /proc/"$pid"/stat 2>/dev/null) || return 0
    # Clock ticks of 10 ms.
    ((after - before < 2)) && return 0
    before=$after
  done
}

# Polls until a process holds at most n open files (its sockets are gone).
wait_fds_below() {
  local pid=$1 n=$2 deadline=$((SECONDS + 60))
  while (($(ls /proc/"$pid"/fd 2>/dev/null | wc -l) > n)); do
    ((SECONDS < deadline)) || return 0
    sleep 0.2
  done
}

# One loadgen run; its JSON line goes to the results with the scenario name.
run_gen() {
  local scenario=$1 system=$2
  shift 2
  local out
  out=$("$BUILD/bench/loadgen" "$@")
  echo "{\"scenario\":\"$scenario\",\"system\":\"$system\",\"r\":$out}" >>"$RESULTS"
  log "$scenario / $system: $out"
}

# ---------------------------------------------------------------------------
log "installing what the peers need"
need=()
for p in nginx-light libnginx-mod-nchan nodejs postgresql-15 python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || need+=("$p")
done
if ((${#need[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO=sudo
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${need[@]}" >&2
fi
command -v npm >/dev/null || { DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends npm >&2; }
[[ -d $HERE/node_modules/ws ]] || npm install --no-save --no-audit --no-fund --prefix "$HERE" ws@8 >&2

if [[ ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
  log "release build in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BENCH=ON -DKESTROVA_TESTS=OFF >&2
  ninja -C "$BUILD" -j2 kestrovaws loadgen write_floor trace_bench >&2
fi
SERVER_BIN=${BENCH_SERVER:-$BUILD/kestrovaws}
# The generator parses the frames itself: check its reader before trusting
# any count it makes.
"$BUILD/bench/loadgen" --self-test >&2

# ---------------------------------------------------------------------------
log "throwaway database with the bench sessions"
eval "$("$ROOT/scripts/pg.sh" start "$WORK/pg")"
export PGPASSWORD=$KESTROVA_PG_PASSWORD
# The postmaster: the generator reads the database's CPU from it and its
# backends while our server runs.
DB_PID=$(head -1 "$WORK/pg/data/postmaster.pid")
PSQL=(psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$KESTROVA_PG_PORT" -U "$KESTROVA_PG_USER" "$KESTROVA_PG_DBNAME")
AUTH_N=${BENCH_AUTH_SOCKETS:-300}
FAN=$((N > BIG ? N : BIG))
FAN=$((FAN > TLS_N ? FAN : TLS_N))
# bench-v-*: N users with one login session each (bench-i-*), the idle
# sockets. bench-fan: one user with one login session per socket
# (bench-s-*), the fan-out. bench-u-*: users of their own for the
# password-checked authentication run.
"${PSQL[@]}" >&2 <<SQL
INSERT INTO TM_USER (id, name_) VALUES ('bench-fan', 'Bench Fan');
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'b' || i, 'bench-s-' || i, 'bench-fan', now() + interval '1 day',
         '{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) loadgen"}'
  FROM generate_series(0, $FAN) i;
INSERT INTO TM_USER (id, name_) SELECT 'bench-u-' || i, 'Bench ' || i FROM generate_series(0, $AUTH_N - 1) i;
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'a' || i, 'bench-a-' || i, 'bench-u-' || i, now() + interval '1 day',
         '{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) loadgen"}'
  FROM generate_series(0, $AUTH_N - 1) i;
INSERT INTO TM_USER (id, name_) SELECT 'bench-v-' || i, 'Bench ' || i FROM generate_series(0, $FAN - 1) i;
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'i' || i, 'bench-i-' || i, 'bench-v-' || i, now() + interval '1 day',
         '{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) loadgen"}'
  FROM generate_series(0, $FAN - 1) i;
SQL

# The frame every system delivers in the fan-out scenarios: what our server
# writes for a message-read self notification.
FRAME='{"action":"notify_message_read_myself","chat_id":"c0000001","result":"ok"}'

# One throwaway certificate for every TLS listener.
if ((TLS)); then
  mkdir -p "$WORK/tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$WORK/tls/key.pem" \
    -out "$WORK/tls/cert.pem" -days 2 -subj /CN=localhost 2>/dev/null
  chmod 644 "$WORK/tls/key.pem"
fi

# ---------------------------------------------------------------------------
# start_ours [LIMITS [tls]]: LIMITS is the JSON of node.limits ({} by
# default); tls serves with the throwaway certificate.
start_ours() {
  local dir=$WORK/ours port limits=${1:-"{}"} ssl=""
  port=$(free_port)
  mkdir -p "$dir/config" "$dir/log"
  if [[ ${2:-} == tls ]]; then
    ssl="\"ssl\": \"on\", \"sslcert\": \"$WORK/tls/cert.pem\", \"sslkey\": \"$WORK/tls/key.pem\","
  fi
  cat >"$dir/config/default.json" <<JSON
{
  "DB": {"dbs": "127.0.0.1", "dbport": $KESTROVA_PG_PORT, "dbname": "$KESTROVA_PG_DBNAME",
         "dbuser": "$KESTROVA_PG_USER", "dbpwd": "$KESTROVA_PG_PASSWORD"},
  "server": {"url": "http://127.0.0.1/"},
  "node": {$ssl "ipaddr": "127.0.0.1", "port": $port, "allowBatchHost": ["127.0.0.1"],
           "cluster": {"core": 2}, "limits": $limits,
           "log": {"appenders": [{"category": "info", "filename": "$dir/log/info.log"},
                                 {"category": "error", "filename": "$dir/log/error.log"}]}}
}
JSON
  (ulimit -n 20000 2>/dev/null || true; exec "$SERVER_BIN" -c "$dir/config/default.json" >"$dir/stdout" 2>&1) &
  OURS_PID=$!
  PIDS_TO_KILL+=("$OURS_PID")
  OURS_PORT=$port
  wait_port "$port"
}

stop_pid() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# ---------------------------------------------------------------------------
if ((PLAIN)); then
log "our server"
start_ours
FDS0=$(ls /proc/"$OURS_PID"/fd | wc -l)

# As deployed, the database wants a password (scram-sha-256), and the pool
# keeps no idle connection, so every "connect_s" opens a fresh database
# connection with a full SCRAM exchange. That alone bounds the rate; it is
# measured on a smaller count so that the run stays short.
run_gen auth_scram ours --port "$OURS_PORT" --sockets "$AUTH_N" --session-pattern 'bench-a-{}' \
  --session-count "$AUTH_N" --pid "$OURS_PID" --db-pid "$DB_PID" --idle-settle 0.5
wait_fds_below "$OURS_PID" $((FDS0 + 50))
wait_quiet "$OURS_PID"

# For the large runs the bench database trusts loopback connections: the
# sockets then cost what our server spends, not what SCRAM spends.
sed -i '1i host all all 127.0.0.1/32 trust' "$WORK/pg/data/pg_hba.conf"
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$WORK/pg/data" reload >&2

# N users with one session and one socket each: authentication rate and
# idle memory as a real installation sees them.
run_gen idle ours --port "$OURS_PORT" --sockets "$N" --session-pattern 'bench-i-{}' --session-count "$N" \
  --pid "$OURS_PID" --db-pid "$DB_PID" --idle-settle 2 --phase-timeout 1500
wait_fds_below "$OURS_PID" $((FDS0 + 50))
wait_quiet "$OURS_PID"

# N+1 sockets of one user, each its own session: authenticate, settle (idle
# memory), then socket 0 sends the self notification to the other N (ws),
# then the HTTP endpoint reaches all N+1 (http).
run_gen fanout ours --port "$OURS_PORT" --sockets $((N + 1)) --session-pattern 'bench-s-{}' \
  --session-count $((N + 1)) --trigger ws,http --rounds "$ROUNDS" --pid "$OURS_PID" --db-pid "$DB_PID" --idle-settle "$SETTLE" --phase-timeout 1500 \
  --trigger-frame '{"action":"request_message_read_myself","session_id":"bench-s-0","chat_id":"c0000001"}' \
  --trigger-path /request_message_read_myself \
  --trigger-body '{"session_id":"bench-s-0","socket_id":"none","chat_id":"c0000001"}'
wait_fds_below "$OURS_PID" $((FDS0 + 50))
wait_quiet "$OURS_PID"

run_gen ingest ours --port "$OURS_PORT" --sockets 0 --ingest-conns "$INGEST_CONNS" --ingest-seconds "$INGEST_SECONDS" \
  --ingest-path /request_modify_connect --ingest-body '{"session_id":"bench-s-1","connect_state":"busy"}' \
  --pid "$OURS_PID" --db-pid "$DB_PID"
stop_pid "$OURS_PID"

# The same fan-out on servers with other settings: socket writes one
# system call each (io_uring off), and database connections kept idle
# between rounds. Each on a fresh server.
fanout_variant() {
  local system=$1 limits=$2
  start_ours "$limits"
  run_gen fanout "$system" --port "$OURS_PORT" --sockets $((N + 1)) --session-pattern 'bench-s-{}' \
    --session-count $((N + 1)) --trigger ws,http --rounds "$ROUNDS" --pid "$OURS_PID" --db-pid "$DB_PID" --idle-settle "$SETTLE" --phase-timeout 1500 \
    --trigger-frame '{"action":"request_message_read_myself","session_id":"bench-s-0","chat_id":"c0000001"}' \
    --trigger-path /request_message_read_myself \
    --trigger-body '{"session_id":"bench-s-0","socket_id":"none","chat_id":"c0000001"}'
  stop_pid "$OURS_PID"
}
if [[ ${BENCH_VARIANTS:-1} == 1 ]]; then
  fanout_variant ours_write '{"io_uring": "off"}'
  fanout_variant ours_idle '{"db_idle_connections": 4}'
fi

# The second idle-memory point: BIG users with one session and socket each,
# near the open-file limit, on a fresh server so that no heap is reused.
if ((BIG > 0)); then
  start_ours
  run_gen idle_big ours --port "$OURS_PORT" --sockets "$BIG" --session-pattern 'bench-i-{}' \
    --session-count "$BIG" --pid "$OURS_PID" --db-pid "$DB_PID" --idle-settle 2 --phase-timeout 1500
  stop_pid "$OURS_PID"
fi
fi

# ---------------------------------------------------------------------------
# Over TLS: TLS_N users with one session and socket each (idle memory per
# authenticated TLS socket, on a fresh server), then TLS_N+1 sockets of one
# user and the self notification from socket 0 to the others (ws), then
# from the HTTP endpoint over TLS to all of them (http). The database
# trusts loopback here, as in the large plain runs.
if ((TLS)); then
  log "our server over TLS"
  if ! grep -q '^host all all 127.0.0.1/32 trust' "$WORK/pg/data/pg_hba.conf"; then
    sed -i '1i host all all 127.0.0.1/32 trust' "$WORK/pg/data/pg_hba.conf"
    runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$WORK/pg/data" reload >&2
  fi
  start_ours '{}' tls
  FDS0=$(ls /proc/"$OURS_PID"/fd | wc -l)
  run_gen idle_tls ours --tls 1 --port "$OURS_PORT" --sockets "$TLS_N" --session-pattern 'bench-i-{}' \
    --session-count "$TLS_N" --pid "$OURS_PID" --db-pid "$DB_PID" --idle-settle 2 --phase-timeout 1500
  wait_fds_below "$OURS_PID" $((FDS0 + 50))
  wait_quiet "$OURS_PID"
  run_gen fanout_tls ours --tls 1 --port "$OURS_PORT" --sockets $((TLS_N + 1)) --session-pattern 'bench-s-{}' \
    --session-count $((TLS_N + 1)) --trigger ws,http --rounds "$ROUNDS" --pid "$OURS_PID" --db-pid "$DB_PID" \
    --idle-settle "$SETTLE" --phase-timeout 1500 \
    --trigger-frame '{"action":"request_message_read_myself","session_id":"bench-s-0","chat_id":"c0000001"}' \
    --trigger-tls 1 --trigger-path /request_message_read_myself \
    --trigger-body '{"session_id":"bench-s-0","socket_id":"none","chat_id":"c0000001"}'
  stop_pid "$OURS_PID"
fi

# ---------------------------------------------------------------------------
log "nginx + nchan"
NGX=$WORK/nginx
NGX_PORT=$(free_port)
NGX_TLS_PORT=$(free_port)
mkdir -p "$NGX"
sed -e "s|@DIR@|$NGX|g" -e "s|@PORT@|$NGX_PORT|g" -e "s|@TLS_PORT@|$NGX_TLS_PORT|g" \
  -e "s|@CERT@|$WORK/tls/cert.pem|g" -e "s|@KEY@|$WORK/tls/key.pem|g" "$HERE/peers/nginx.conf.in" >"$NGX/nginx.conf"
# Without the TLS rows no certificate was made: the TLS listener goes.
((TLS)) || sed -i -e '/#tls$/d' "$NGX/nginx.conf"
start_nginx() {
  (ulimit -n 20000 2>/dev/null || true; exec nginx -p "$NGX" -c "$NGX/nginx.conf" -g 'daemon off;' 2>"$NGX/stderr") &
  NGINX_PID=$!
  wait_port "$NGX_PORT"
  NGX_PIDS=(--pid "$NGINX_PID")
  for child in $(cat /proc/"$NGINX_PID"/task/*/children); do NGX_PIDS+=(--pid "$child"); done
}
stop_nginx() {
  kill "$NGINX_PID" 2>/dev/null || true
  wait "$NGINX_PID" 2>/dev/null || true
  NGINX_PID=""
}

if ((PLAIN)); then
  start_nginx
  run_gen fanout nchan --port "$NGX_PORT" --path '/sub?id=bench' --sockets "$N" "${NGX_PIDS[@]}" \
    --trigger http --trigger-path '/pub?id=bench' --trigger-body "$FRAME" --rounds "$ROUNDS" --idle-settle "$SETTLE"
  run_gen ingest nginx --port "$NGX_PORT" --sockets 0 --ingest-conns "$INGEST_CONNS" --ingest-seconds "$INGEST_SECONDS" \
    --ingest-path /request_modify_connect --ingest-body '{"session_id":"bench-s-1","connect_state":"busy"}' \
    "${NGX_PIDS[@]}"
  stop_nginx
fi
# Subscribers over TLS, on a fresh nginx as ours are on a fresh server (a
# heap grown by the plain runs would hide what the TLS sockets cost); the
# publisher posts on the plain port.
if ((TLS)); then
  start_nginx
  run_gen fanout_tls nchan --tls 1 --port "$NGX_TLS_PORT" --path '/sub?id=bench' --sockets "$TLS_N" "${NGX_PIDS[@]}" \
    --trigger http --trigger-port "$NGX_PORT" --trigger-path '/pub?id=bench' --trigger-body "$FRAME" \
    --rounds "$ROUNDS" --idle-settle "$SETTLE"
  stop_nginx
fi

if ((PLAIN)); then
# ---------------------------------------------------------------------------
log "Node.js ws"
NODE_PORT=$(free_port)
(ulimit -n 20000 2>/dev/null || true; exec node "$HERE/peers/ws_broadcast.js" "$NODE_PORT" >"$WORK/node.out" 2>&1) &
NODE_PID=$!
PIDS_TO_KILL+=("$NODE_PID")
wait_port "$NODE_PORT"
run_gen fanout node --port "$NODE_PORT" --sockets "$N" --pid "$NODE_PID" \
  --trigger http --trigger-path /broadcast --trigger-body "$FRAME" --rounds "$ROUNDS" --idle-settle "$SETTLE"
stop_pid "$NODE_PID"

# ---------------------------------------------------------------------------
# The floor under every fan-out figure: a bare write() of the same frame to
# each of N loopback sockets, nothing else.
log "kernel floor"
for path in write uring; do
  FLOOR=$("$BUILD/bench/write_floor" --sockets "$N" --rounds 10 --frame-size $((${#FRAME} + 2)) --path "$path")
  echo "{\"scenario\":\"floor\",\"system\":\"$path\",\"r\":$FLOOR}" >>"$RESULTS"
  log "floor ($path): $FLOOR"
done
fi

# ---------------------------------------------------------------------------
# The bounds on volume: each script starts its own server (and database)
# and prints JSON lines, which go into the table as they are, or under the
# script's name when a line does not name its scenario.
if ((${BENCH_BOUNDS:-1})); then
  bounds() {
    local name=$1
    shift
    log "bounds: $name"
    local out=$WORK/bounds-$name.jsonl
    if ! BENCH_SKIP_BUILD=1 BENCH_SERVER="$SERVER_BIN" "$@" >"$out"; then
      log "bounds: $name failed"
      return 0
    fi
    python3 - "$name" "$out" >>"$RESULTS" <<'PY'
import json, sys
name, path = sys.argv[1], sys.argv[2]
for n, line in enumerate(open(path)):
    line = line.strip()
    if not line.startswith("{"):
        continue
    rec = json.loads(line)
    if "r" not in rec:
        scenario = rec.pop("scenario", None) or f"{name}_{n}"
        rec = {"scenario": scenario, "system": "ours", "r": rec}
    print(json.dumps(rec))
PY
  }
  bounds body_memory "$HERE/body_memory.sh" "$SERVER_BIN"
  bounds warm_memory "$HERE/warm_memory.sh" "$SERVER_BIN"
  bounds peer_stall "$HERE/peer_stall.sh" "$SERVER_BIN"
  bounds trace_budget "$HERE/trace_budget.sh"
  bounds db_outage "$HERE/db_outage.sh"
fi
# A new message in groups of 1,000 and 10,000 members, and 8 posters at
# once (BENCH_GROUP=0 leaves it out).
if ((${BENCH_GROUP:-1})); then
  bounds group_message "$HERE/group_message.sh"
fi

# ---------------------------------------------------------------------------
LOAD=$(cut -d' ' -f1-3 /proc/loadavg)
python3 "$HERE/table.py" "$RESULTS" "$N" "$BIG" "$ROUNDS" "$INGEST_CONNS" "$INGEST_SECONDS" "$LOAD"
cp "$RESULTS" "$HERE/last_results.jsonl" 2>/dev/null || true
