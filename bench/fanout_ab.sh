#!/usr/bin/env bash
# The fan-out scenario of bench/run.sh, our server only, for two builds of
# it in turn (A B A B ...), to see whether a change makes the fan-out
# dearer. Each run is a fresh server on the same throwaway database.
#
#   bench/fanout_ab.sh BINARY_A BINARY_B [PAIRS]
#
# Settings (environment): AB_SOCKETS (5000 receivers), AB_ROUNDS (20),
# AB_SETTLE (5 s between the last handshake and the first round),
# AB_LOADGEN (build/bench/loadgen; build it with -DKESTROVA_BENCH=ON).
# Prints one JSON line per run and a table of medians. Run as root (the
# database runs as the postgres user).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
A=${1:?usage: $0 BINARY_A BINARY_B [PAIRS]}
B=${2:?usage: $0 BINARY_A BINARY_B [PAIRS]}
PAIRS=${3:-3}
N=${AB_SOCKETS:-5000}
ROUNDS=${AB_ROUNDS:-20}
SETTLE=${AB_SETTLE:-5}
LOADGEN=${AB_LOADGEN:-$ROOT/build/bench/loadgen}

log() { echo "fanout_ab: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
bench_work ab
trap bench_cleanup EXIT
RESULTS=$WORK/results.jsonl

"$LOADGEN" --self-test >&2
eval "$("$ROOT/scripts/pg.sh" start "$WORK/pg")"
export PGPASSWORD=$KESTROVA_PG_PASSWORD
DB_PID=$(head -1 "$WORK/pg/data/postmaster.pid")
psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$KESTROVA_PG_PORT" -U "$KESTROVA_PG_USER" "$KESTROVA_PG_DBNAME" >&2 <<SQL
INSERT INTO TM_USER (id, name_) VALUES ('bench-fan', 'Bench Fan');
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'b' || i, 'bench-s-' || i, 'bench-fan', now() + interval '1 day',
         '{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) loadgen"}'
  FROM generate_series(0, $N) i;
SQL
# As in bench/run.sh: the sockets cost what the server spends, not SCRAM.
sed -i '1i host all all 127.0.0.1/32 trust' "$WORK/pg/data/pg_hba.conf"
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$WORK/pg/data" reload >&2

run_one() {
  local label=$1 bin=$2 dir=$WORK/$1 port out
  port=$(free_port)
  mkdir -p "$dir/log"
  server_config "$port" "$dir/log" >"$dir/config.json"
  "$bin" -c "$dir/config.json" >"$dir/stdout" 2>&1 &
  SERVER_PID=$!
  wait_port "$port"
  out=$("$LOADGEN" --port "$port" --sockets $((N + 1)) --session-pattern 'bench-s-{}' --session-count $((N + 1)) \
    --trigger ws,http --rounds "$ROUNDS" --pid "$SERVER_PID" --db-pid "$DB_PID" --idle-settle "$SETTLE" \
    --phase-timeout 600 \
    --trigger-frame '{"action":"request_message_read_myself","session_id":"bench-s-0","chat_id":"c0000001"}' \
    --trigger-path /request_message_read_myself \
    --trigger-body '{"session_id":"bench-s-0","socket_id":"none","chat_id":"c0000001"}')
  stop_server
  echo "{\"build\":\"$label\",\"r\":$out}" | tee -a "$RESULTS"
}

for ((i = 1; i <= PAIRS; ++i)); do
  log "pair $i of $PAIRS"
  run_one A "$A"
  run_one B "$B"
done

python3 - "$RESULTS" "$N" "$ROUNDS" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
keys = [("fanout_ws_cpu_us_per_frame", "server CPU per frame, WebSocket trigger (µs)"),
        ("fanout_http_cpu_us_per_frame", "server CPU per frame, HTTP trigger (µs)"),
        ("fanout_ws_frames_per_sec", "frames per second, WebSocket trigger"),
        ("fanout_http_frames_per_sec", "frames per second, HTTP trigger"),
        ("fanout_ws_last_p50_us", "trigger to last socket p50, WebSocket (µs)"),
        ("fanout_http_last_p50_us", "trigger to last socket p50, HTTP (µs)")]
print(f"{'figure':48} {'A median':>12} {'B median':>12} {'B/A':>7}   ({sys.argv[2]} receivers, {sys.argv[3]} rounds, {len(rows)//2} pairs)")
for key, name in keys:
    a = [r["r"][key] for r in rows if r["build"] == "A" and key in r["r"]]
    b = [r["r"][key] for r in rows if r["build"] == "B" and key in r["r"]]
    if not a or not b:
        continue
    ma, mb = statistics.median(a), statistics.median(b)
    print(f"{name:48} {ma:12.2f} {mb:12.2f} {mb / ma if ma else 0:7.3f}")
PY
