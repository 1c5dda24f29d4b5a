#!/usr/bin/env bash
# Builds and runs the database benchmark against a throwaway PostgreSQL
# cluster: a chat of 1,000 members with two live sessions each.
#   bench/db_bench.sh [session calls] [member calls]
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD_DIR=${BUILD_DIR:-build-bench}
PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}

cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BENCH=ON -DKESTROVA_TESTS=OFF >/dev/null
ninja -C "$BUILD_DIR" -j2 db_bench

PGROOT=$(mktemp -d /tmp/kestrova-dbbench-XXXXXX)
cleanup() { scripts/pg.sh stop "$PGROOT" >/dev/null 2>&1 || true; rm -rf "$PGROOT"; }
trap cleanup EXIT
eval "$(scripts/pg.sh start "$PGROOT" 2>/dev/null)"
export KESTROVA_TEST_PG

PGPASSWORD=$KESTROVA_PG_PASSWORD "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$KESTROVA_PG_HOST" \
  -p "$KESTROVA_PG_PORT" -U "$KESTROVA_PG_USER" -d "$KESTROVA_PG_DBNAME" <<'SQL'
INSERT INTO TM_USER (id, name_) SELECT 'bench_u' || g, 'User ' || g FROM generate_series(1, 1000) g;
INSERT INTO TT_SESSION (id, session_id, user_id, expiration_, sess_data, device_token, push_notification)
SELECT 'b' || g || '_' || k, 'bench_s' || g || '_' || k, 'bench_u' || g, now() + interval '1 day',
       '{"name":"User ' || g || '","userAgent":"KestrovaAOS/6.8 (Linux; Android 10)","sessionId":"' || g || '"}',
       'fcm-token-' || g || '-' || k, '1'
FROM generate_series(1, 1000) g, generate_series(1, 2) k;
INSERT INTO TM_CHAT (id, chat_type, chat_state, name_) VALUES ('bench_chat', 'g', '0', 'Bench');
INSERT INTO TM_CHAT_MEMBER (id, sid_assign, notice_by_real) SELECT 'bench_chat', 'bench_u' || g, 'o' FROM generate_series(1, 1000) g;
INSERT INTO TMPR_CHAT_SETTING (user_id, allow_push_message) SELECT 'bench_u' || g, '1' FROM generate_series(1, 1000, 2) g;
ANALYZE TM_USER, TT_SESSION, TM_CHAT, TM_CHAT_MEMBER, TMPR_CHAT_SETTING;
SQL

echo "load average: $(cut -d" " -f1-3 /proc/loadavg), $(nproc) cores"
"$BUILD_DIR/bench/db_bench" "$@"
