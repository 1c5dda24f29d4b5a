#!/usr/bin/env bash
# A new message (POST /request_add_message) in group chats, end to end on
# loopback: the main application posts, the server looks up the sender's
# session and the members' sessions in a throwaway PostgreSQL and writes the
# message to every member socket. Measured per round (one POST, wait for
# every socket): time from the POST to the last socket, server CPU per
# delivered frame, database CPU per event, events per second.
#
#   bench/group_message.sh [SERVER_BINARY]
#
# Rows, each on servers with node.limits.db_idle_connections 4 and with the
# default 0:
#   group_1000    1,000 members with two login sessions each (one browser,
#                 one app: iOS or Android by turns), a socket per session
#                 (2,000 receivers), one poster.
#   posters_8     8 such groups (GM_POSTERS) at once, one poster each: 8 generators,
#                 each with its own group's 2,000 sockets, whose rounds
#                 start at the same wall-clock time (--start-at).
#   group_10000   10,000 members with two sessions each in the database but
#                 one socket per member (10,000 receivers: two per member
#                 would pass the 20,000 open files of one process); half
#                 the connected sessions browsers, half apps.
#   fanout        the plain self notification of bench/run.sh (one user,
#                 2,001 sockets, the HTTP trigger) on the same server: the
#                 reference for the CPU per frame of a group message.
# The app sessions have no device token, so no push leaves the machine.
#
# Settings (environment): GM_ROUNDS (50), GM_BIG_ROUNDS (20), GM_POSTERS
# (8), GM_BIG (1: the 10,000 row; 0 leaves it out), GM_SETTLE (3 s between
# the last authentication and the first round), GM_IDLE ("4 0": the
# db_idle_connections values, each a fresh server), BENCH_SKIP_BUILD=1 (use
# build-bench as it is), BENCH_SERVER (the server binary).
# Prints one JSON line per row and system ({"scenario":"group_message",...})
# and readable lines on standard error. The server runs with two cores
# (server_config), as in bench/run.sh. Run as root (the database runs as
# the postgres user).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
ROUNDS=${GM_ROUNDS:-50}
BIG_ROUNDS=${GM_BIG_ROUNDS:-20}
POSTERS=${GM_POSTERS:-8}
BIG=${GM_BIG:-1}
SETTLE=${GM_SETTLE:-3}
IDLE_VALUES=${GM_IDLE:-"4 0"}
MEMBERS=1000
BIG_MEMBERS=10000
FAN_SOCKETS=2001

log() { echo "group_message: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
bench_work group
trap bench_cleanup EXIT

if [[ ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
  bench_release_build 4 kestrovaws loadgen
fi
SERVER_BIN=${1:-${BENCH_SERVER:-$ROOT/build-bench/kestrovaws}}
LOADGEN=$ROOT/build-bench/bench/loadgen
"$LOADGEN" --self-test >&2

# ---------------------------------------------------------------------------
log "throwaway database"
eval "$("$ROOT/scripts/pg.sh" start "$WORK/pg")"
export PGPASSWORD=$KESTROVA_PG_PASSWORD
DB_PID=$(head -1 "$WORK/pg/data/postmaster.pid")
PSQL=(psql -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$KESTROVA_PG_PORT" -U "$KESTROVA_PG_USER" "$KESTROVA_PG_DBNAME")
GROUP_USERS=$((POSTERS * MEMBERS))
# gu-<u>: the members. Users 0 .. GROUP_USERS-1 make the 1,000-member
# groups gchat-0 .. (member u in group u / 1,000), with sessions gs-<2u>
# (browser) and gs-<2u+1> (app), so that group c's sockets are the sessions
# 2,000c .. 2,000c+1,999. The next 10,000 users make gchat-big, with
# sessions gx-<j> (connected; browser for even j, app for odd) and gy-<j>
# (never connected; the other kind). gsender-<c>: the poster of chat
# gchat-<c> (c a number or "big"),
# a member too (the member query leaves the sender out), with no socket.
"${PSQL[@]}" >&2 <<SQL
CREATE FUNCTION pg_temp.ua(app boolean, ios boolean) RETURNS text LANGUAGE sql IMMUTABLE AS \$\$
  SELECT CASE WHEN NOT app THEN 'Mozilla/5.0 (X11; Linux x86_64) Chrome/120.0 loadgen'
              WHEN ios THEN 'KestrovaiOS/6.8.1 (iPhone; iOS 17.2)'
              ELSE 'Mozilla/5.0 (Linux; Android 14) KestrovaAOS/6.8.1' END \$\$;
CREATE FUNCTION pg_temp.sess(name text, ua text) RETURNS text LANGUAGE sql IMMUTABLE AS \$\$
  SELECT json_build_object('name', name, 'userAgent', ua)::text \$\$;

INSERT INTO TM_USER (id, name_) SELECT 'gu-' || u, 'User ' || u FROM generate_series(0, $GROUP_USERS + $BIG_MEMBERS - 1) u;
INSERT INTO TM_CHAT (id, chat_type, chat_state, name_)
  SELECT 'gchat-' || c, 'g', '0', 'Room ' || c FROM generate_series(0, $POSTERS - 1) c;
INSERT INTO TM_CHAT (id, chat_type, chat_state, name_) VALUES ('gchat-big', 'g', '0', 'Big room');
INSERT INTO TM_CHAT_MEMBER (id, sid_assign) SELECT 'gchat-' || (u / $MEMBERS), 'gu-' || u FROM generate_series(0, $GROUP_USERS - 1) u;
INSERT INTO TM_CHAT_MEMBER (id, sid_assign) SELECT 'gchat-big', 'gu-' || ($GROUP_USERS + j) FROM generate_series(0, $BIG_MEMBERS - 1) j;

INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 's' || (2 * u + k), 'gs-' || (2 * u + k), 'gu-' || u, now() + interval '1 day',
         pg_temp.sess('User ' || u, pg_temp.ua(k = 1, u % 2 = 0))
  FROM generate_series(0, $GROUP_USERS - 1) u, generate_series(0, 1) k;
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'x' || j, 'gx-' || j, 'gu-' || ($GROUP_USERS + j), now() + interval '1 day',
         pg_temp.sess('User ' || j, pg_temp.ua(j % 2 = 1, j % 4 = 1))
  FROM generate_series(0, $BIG_MEMBERS - 1) j;
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'y' || j, 'gy-' || j, 'gu-' || ($GROUP_USERS + j), now() + interval '1 day',
         pg_temp.sess('User ' || j, pg_temp.ua(j % 2 = 0, j % 4 = 0))
  FROM generate_series(0, $BIG_MEMBERS - 1) j;

INSERT INTO TM_USER (id, name_)
  SELECT 'gsender-' || c, 'Sam ' || c FROM unnest(ARRAY(SELECT g::text FROM generate_series(0, $POSTERS - 1) g) || 'big'::text) c;
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'p' || c, 'gsend-' || c, 'gsender-' || c, now() + interval '1 day',
         pg_temp.sess('Sam ' || c, pg_temp.ua(false, false))
  FROM unnest(ARRAY(SELECT g::text FROM generate_series(0, $POSTERS - 1) g) || 'big'::text) c;
INSERT INTO TM_CHAT_MEMBER (id, sid_assign)
  SELECT 'gchat-' || c, 'gsender-' || c FROM unnest(ARRAY(SELECT g::text FROM generate_series(0, $POSTERS - 1) g) || 'big'::text) c;

-- The self notification of bench/run.sh: one user, a session per socket.
INSERT INTO TM_USER (id, name_) VALUES ('bench-fan', 'Bench Fan');
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data)
  SELECT 'b' || i, 'bench-s-' || i, 'bench-fan', now() + interval '1 day',
         '{"userAgent":"Mozilla/5.0 (X11; Linux x86_64) loadgen"}'
  FROM generate_series(0, $FAN_SOCKETS) i;
ANALYZE TM_USER, TT_SESSION, TM_CHAT, TM_CHAT_MEMBER;
SQL
# As in bench/run.sh: the sockets cost what the server spends, not SCRAM.
sed -i '1i host all all 127.0.0.1/32 trust' "$WORK/pg/data/pg_hba.conf"
runuser -u postgres -- /usr/lib/postgresql/15/bin/pg_ctl -D "$WORK/pg/data" reload >&2

# ---------------------------------------------------------------------------
# start_server LABEL LIMITS: a fresh server with node.limits LIMITS.
start_server() {
  local dir=$WORK/$1 limits=$2
  PORT=$(free_port)
  mkdir -p "$dir/log"
  server_config "$PORT" "$dir/log" ", \"limits\": $limits" >"$dir/config.json"
  (ulimit -n 20000 2>/dev/null || true; exec "$SERVER_BIN" -c "$dir/config.json" >"$dir/stdout" 2>&1) &
  SERVER_PID=$!
  wait_port "$PORT" "$SERVER_PID" "the server"
  FDS0=$(ls /proc/"$SERVER_PID"/fd | wc -l)
}

# Until the server holds no more of the last row's sockets and has stopped
# working off their closing: neither may land in the next row.
settle_server() {
  local deadline=$((SECONDS + 60)) before after
  while (($(ls /proc/"$SERVER_PID"/fd 2>/dev/null | wc -l) > FDS0 + 50)) && ((SECONDS < deadline)); do sleep 0.2; done
  before=$(awk '{print $14 + $15}' /proc/"$SERVER_PID"/stat)
  while ((SECONDS < deadline)); do
    sleep 0.5
    after=$(awk '{print $14 + $15}' /proc/"$SERVER_PID"/stat)
    ((after - before < 2)) && return 0
    before=$after
  done
}

# The body the main application posts for a new message in chat gchat-<c>
# from gsender-<c>.
post_body() {
  printf '{"session_id":"gsend-%s","cgi_action":"entry","chat_id":"gchat-%s","chat_name":"Room","chat_type":"group","data_type":"message","new_notice":"message","user_name":"Sam","message":"Hello, everyone: the bench says hi."}' "$1" "$1"
}

# member_gen CHAT SOCKETS PATTERN BASE ROUNDS [more loadgen options]
member_gen() {
  local chat=$1 sockets=$2 pattern=$3 base=$4 rounds=$5
  shift 5
  "$LOADGEN" --port "$PORT" --sockets "$sockets" --session-pattern "$pattern" --session-count "$sockets" \
    --session-base "$base" --trigger http --trigger-path /request_add_message --trigger-body "$(post_body "$chat")" \
    --rounds "$rounds" --pid "$SERVER_PID" --db-pid "$DB_PID" --idle-settle "$SETTLE" --phase-timeout 600 "$@"
}

# One JSON line: the system names the row and the setting (group_1000_idle4,
# fanout_idle0, ...), so that every line has a (scenario, system) of its own.
emit() {
  local idle=$1 row=$2 r=$3
  echo "{\"scenario\":\"group_message\",\"system\":\"${row}_idle$idle\",\"row\":\"$row\",\"db_idle_connections\":$idle,\"r\":$r}"
}

run_system() {
  local idle=$1 out
  log "server with db_idle_connections $idle"
  start_server "idle$idle" "{\"db_idle_connections\": $idle}"

  out=$(member_gen 0 $((2 * MEMBERS)) 'gs-{}' 0 "$ROUNDS")
  emit "$idle" group_1000 "$out"
  settle_server

  out=$("$LOADGEN" --port "$PORT" --sockets "$FAN_SOCKETS" --session-pattern 'bench-s-{}' --session-count "$FAN_SOCKETS" \
    --trigger http --rounds "$ROUNDS" --pid "$SERVER_PID" --db-pid "$DB_PID" --idle-settle "$SETTLE" --phase-timeout 600 \
    --trigger-path /request_message_read_myself \
    --trigger-body '{"session_id":"bench-s-0","socket_id":"none","chat_id":"c0000001"}')
  emit "$idle" fanout "$out"
  settle_server

  # Every generator connects and authenticates its group, then all post
  # from the same moment; the start leaves room for 16,000 handshakes.
  local start pids=() c
  start=$(python3 -c "import time; print(time.time() + 45)")
  for ((c = 0; c < POSTERS; ++c)); do
    member_gen "$c" $((2 * MEMBERS)) 'gs-{}' $((2 * MEMBERS * c)) "$ROUNDS" --start-at "$start" \
      >"$WORK/posters-$idle-$c.json" &
    pids+=($!)
  done
  for pid in "${pids[@]}"; do wait "$pid"; done
  out=$(python3 - "$WORK"/posters-"$idle"-*.json <<'PY'
import json, sys
rows = [json.loads(open(p).read()) for p in sys.argv[1:]]
eps = [r["fanout_http_frames_per_sec"] / r["fanout_http_receivers"] for r in rows if r["fanout_http_receivers"]]
last = sorted(r["fanout_http_last_p50_us"] for r in rows)
print(json.dumps({"posters": len(rows),
                  "events_per_sec": sum(eps),
                  "events_per_sec_each_min": min(eps), "events_per_sec_each_max": max(eps),
                  "last_p50_us_median": last[len(last) // 2],
                  "last_p99_us_max": max(r["fanout_http_last_p99_us"] for r in rows),
                  "complete_rounds": sum(r["fanout_http_complete_rounds"] for r in rows),
                  "rounds": sum(r["fanout_http_rounds"] for r in rows),
                  "auth_ok": sum(r["auth_ok"] for r in rows),
                  "late_start_ms_max": max(r.get("late_start_ms", 0) for r in rows)}))
PY
  )
  emit "$idle" "posters_$POSTERS" "$out"
  settle_server

  if ((BIG)); then
    out=$(member_gen "big" "$BIG_MEMBERS" 'gx-{}' 0 "$BIG_ROUNDS")
    emit "$idle" group_10000 "$out"
  fi
  stop_server
}

RESULTS=$WORK/results.jsonl
for idle in $IDLE_VALUES; do
  run_system "$idle" | tee -a "$RESULTS"
done

# ---------------------------------------------------------------------------
python3 - "$RESULTS" "$(cut -d' ' -f1-3 /proc/loadavg)" "$(nproc)" >&2 <<'PY'
import json, sys
rows = [json.loads(l) for l in open(sys.argv[1]) if l.startswith("{")]
print(f"group message (load {sys.argv[2]}, {sys.argv[3]} cores, loopback)")
by = {(f"idle {r['db_idle_connections']}", r["row"]): r["r"] for r in rows}
for system in sorted({k[0] for k in by}):
    one = by.get((system, "group_1000"))
    fan = by.get((system, "fanout"))
    for row in ("group_1000", "group_10000"):
        r = by.get((system, row))
        if not r:
            continue
        eps = r["fanout_http_frames_per_sec"] / r["fanout_http_receivers"] if r["fanout_http_receivers"] else 0
        print(f"  {system:11} {row:12} {int(r['fanout_http_receivers']):6} sockets: POST to last socket "
              f"p50 {r['fanout_http_last_p50_us'] / 1000:.2f} ms p99 {r['fanout_http_last_p99_us'] / 1000:.2f} ms, "
              f"server {r['fanout_http_cpu_us_per_frame']:.2f} µs CPU/frame, "
              f"database {r.get('fanout_http_db_cpu_us_per_round', 0) / 1000:.2f} ms CPU/event "
              f"(p50 {r.get('fanout_http_db_cpu_us_per_round_p50', 0) / 1000:.2f}), {eps:.1f} events/s, "
              f"{int(r['fanout_http_complete_rounds'])}/{int(r['fanout_http_rounds'])} rounds complete")
    if fan:
        line = (f"  {system:11} fanout       {int(fan['fanout_http_receivers']):6} sockets: server "
                f"{fan['fanout_http_cpu_us_per_frame']:.2f} µs CPU/frame")
        if one and fan["fanout_http_cpu_us_per_frame"]:
            line += f"; group message / fan-out = {one['fanout_http_cpu_us_per_frame'] / fan['fanout_http_cpu_us_per_frame']:.2f}x (target <= 1.2x)"
        print(line)
    p = next((v for k, v in by.items() if k[0] == system and k[1].startswith("posters_")), None)
    if p and one:
        single = one["fanout_http_frames_per_sec"] / one["fanout_http_receivers"]
        print(f"  {system:11} posters      {p['posters']} posters: {p['events_per_sec']:.1f} events/s together "
              f"vs {single:.1f} for one = {p['events_per_sec'] / single:.2f}x (target >= 1.5x), "
              f"last socket p50 {p['last_p50_us_median'] / 1000:.2f} ms, "
              f"{p['complete_rounds']}/{p['rounds']} rounds complete, start skew {p['late_start_ms_max']:.0f} ms")
PY
