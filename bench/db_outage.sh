#!/usr/bin/env bash
# Events answered "ok" through a database outage: 200 /request_add_message a
# second for 30 s against a release build with its own PostgreSQL, which is
# stopped 5 s in and started again 10 s later; a member's WebSocket counts
# what arrives. Target: nothing lost, nothing twice.
#
#   bench/db_outage.sh [RATE] [SECONDS] [OUTAGE_AT] [OUTAGE_SECONDS]
#
# BENCH_SERVER=path measures another binary; BENCH_SKIP_BUILD=1 uses the
# release build as it is. Prints a JSON line (as bench/last_results.jsonl
# holds them) on standard output and a readable line on standard error.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
BUILD=$ROOT/build-bench
RATE=${1:-200}
SECONDS_TOTAL=${2:-30}
OUTAGE_AT=${3:-5}
OUTAGE_SECONDS=${4:-10}

if [[ ${BENCH_SKIP_BUILD:-0} != 1 && -z ${BENCH_SERVER:-} ]]; then
  echo "db_outage: release build in $BUILD" >&2
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BENCH=ON -DKESTROVA_TESTS=OFF >&2
  ninja -C "$BUILD" -j4 kestrovaws >&2
fi
BINARY=$(realpath "${BENCH_SERVER:-$BUILD/kestrovaws}")
[[ -x $BINARY ]] || { echo "db_outage: no executable at $BINARY" >&2; exit 1; }

WORK=$(mktemp -d /tmp/kestrova-dboutage.XXXXXX)
chmod 755 "$WORK"
SERVER_PID=""
cleanup() {
  set +e
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null
    wait "$SERVER_PID" 2>/dev/null
  fi
  [[ -d $WORK/pg ]] && "$ROOT/scripts/pg.sh" stop "$WORK/pg" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

eval "$("$ROOT/scripts/pg.sh" start "$WORK/pg" 2>/dev/null)"
# A sender and a receiver in one chat, both browsers: no pushes.
PGPASSWORD=$KESTROVA_PG_PASSWORD psql -X -q -v ON_ERROR_STOP=1 -h 127.0.0.1 -p "$KESTROVA_PG_PORT" \
  -U "$KESTROVA_PG_USER" -d "$KESTROVA_PG_DBNAME" >&2 <<'SQL'
INSERT INTO TM_USER (id, name_, user_state, connect_state, level_) VALUES
  ('bench-sender', 'Sender', '0', NULL, '0'), ('bench-receiver', 'Receiver', '0', NULL, '0');
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data, device_token, push_notification) VALUES
  ('1', 'bench-session-sender', 'bench-sender', now() + interval '1 day',
   '{"name":"Sender","userAgent":"Mozilla/5.0 bench","sessionId":"1"}', NULL, '0'),
  ('2', 'bench-session-receiver', 'bench-receiver', now() + interval '1 day',
   '{"name":"Receiver","userAgent":"Mozilla/5.0 bench","sessionId":"2"}', NULL, '0');
INSERT INTO TM_CHAT (id, chat_type, chat_state, name_) VALUES ('bench-chat', 'g', '0', 'Bench');
INSERT INTO TM_CHAT_MEMBER (id, sid_assign, state_, notice_by_real, permission_) VALUES
  ('bench-chat', 'bench-sender', 'a', 'o', ''), ('bench-chat', 'bench-receiver', 'a', 'o', '');
SQL

mkdir -p "$WORK/bin/config"
cp "$BINARY" "$WORK/bin/kestrovaws"
PORT=$(free_port)
cat >"$WORK/bin/config/default.json" <<JSON
{
  "DB": {"dbs": "127.0.0.1", "dbport": $KESTROVA_PG_PORT, "dbname": "$KESTROVA_PG_DBNAME",
         "dbuser": "$KESTROVA_PG_USER", "dbpwd": "$KESTROVA_PG_PASSWORD"},
  "server": {"url": "http://127.0.0.1/"},
  "node": {"ipaddr": "127.0.0.1", "port": $PORT, "allowBatchHost": ["127.0.0.1"],
           "cluster": {"core": 2},
           "log": {"appenders": [{"category": "info", "filename": "log/info.log"},
                                 {"category": "error", "filename": "log/error.log"}]}}
}
JSON
"$WORK/bin/kestrovaws" -c "$WORK/bin/config/default.json" >"$WORK/stdout" 2>&1 &
SERVER_PID=$!

deadline=$((SECONDS + 60))
until python3 -c "import socket,sys; s=socket.socket(); s.settimeout(0.5); sys.exit(s.connect_ex(('127.0.0.1',$PORT)))" 2>/dev/null; do
  if ! kill -0 "$SERVER_PID" 2>/dev/null || ((SECONDS >= deadline)); then
    echo "db_outage: the server did not start" >&2
    cat "$WORK/stdout" >&2
    exit 1
  fi
  sleep 0.1
done

timeout 300 python3 "$HERE/db_outage.py" "$PORT" "$WORK/pg" bench-session-sender bench-session-receiver bench-chat \
  "$RATE" "$SECONDS_TOTAL" "$OUTAGE_AT" "$OUTAGE_SECONDS"
echo "db_outage: error log: $(grep -c '^\[' "$WORK/bin/log/error.log" 2>/dev/null || echo 0) entries" >&2
if [[ -n ${BENCH_KEEP_LOGS:-} ]]; then cp -r "$WORK/bin/log" "$BENCH_KEEP_LOGS"; fi
