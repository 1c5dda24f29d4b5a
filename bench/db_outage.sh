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

log() { echo "db_outage: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"

if [[ ${BENCH_SKIP_BUILD:-0} != 1 && -z ${BENCH_SERVER:-} ]]; then
  bench_release_build 4 kestrovaws
fi
BINARY=$(realpath "${BENCH_SERVER:-$BUILD/kestrovaws}")
[[ -x $BINARY ]] || { log "no executable at $BINARY"; exit 1; }

bench_work dboutage
trap bench_cleanup EXIT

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
server_config "$PORT" log >"$WORK/bin/config/default.json"
"$WORK/bin/kestrovaws" -c "$WORK/bin/config/default.json" >"$WORK/stdout" 2>&1 &
SERVER_PID=$!
wait_port "$PORT" "$SERVER_PID" "the server" || { cat "$WORK/stdout" >&2; exit 1; }

timeout 300 python3 "$HERE/db_outage.py" "$PORT" "$WORK/pg" bench-session-sender bench-session-receiver bench-chat \
  "$RATE" "$SECONDS_TOTAL" "$OUTAGE_AT" "$OUTAGE_SECONDS"
log "error log: $(grep -c '^\[' "$WORK/bin/log/error.log" 2>/dev/null || echo 0) entries"
if [[ -n ${BENCH_KEEP_LOGS:-} ]]; then cp -r "$WORK/bin/log" "$BENCH_KEEP_LOGS"; fi
