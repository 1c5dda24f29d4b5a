#!/usr/bin/env bash
# What large request bodies cost in memory: 20 concurrent adversarial bodies
# of 28 MB (a list of millions of one-letter texts) and one legitimate body
# of the same size (one long message text), against a release build with
# the demo data. Prints bench/body_memory.py's JSON lines.
#
#   bench/body_memory.sh [path/to/kestrovaws]   (default: a release build
#                                                 in build-bench)
#
# Settings (environment): BODY_CONCURRENT (20), BODY_MB (28), BODY_SETTLE
# (10 s between the last answer and the RSS read after), BODY_LIMITS (the
# JSON of node.limits, {} by default).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
WORK=$(mktemp -d /tmp/kestrova-bodymem.XXXXXX)
chmod 755 "$WORK"
log() { echo "body_memory: $*" >&2; }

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

# shellcheck source=ports.sh
source "$HERE/ports.sh"

if [[ -n ${1:-} ]]; then
  BINARY=$(realpath "$1")
else
  log "release build in $ROOT/build-bench"
  cmake -S "$ROOT" -B "$ROOT/build-bench" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_BENCH=ON \
    -DKESTROVA_TESTS=OFF >&2
  ninja -C "$ROOT/build-bench" -j4 kestrovaws >&2
  BINARY=$ROOT/build-bench/kestrovaws
fi

eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"
PORT=$(free_port)
mkdir -p "$WORK/log"
cat >"$WORK/config.json" <<JSON
{
  "DB": {"dbs": "127.0.0.1", "dbport": $KESTROVA_PG_PORT, "dbname": "$KESTROVA_PG_DBNAME",
         "dbuser": "$KESTROVA_PG_USER", "dbpwd": "$KESTROVA_PG_PASSWORD"},
  "server": {"url": "http://127.0.0.1/"},
  "node": {"ipaddr": "127.0.0.1", "port": $PORT, "allowBatchHost": ["127.0.0.1"], "cluster": {"core": 2},
           "limits": ${BODY_LIMITS:-{\}},
           "log": {"appenders": [{"category": "info", "filename": "$WORK/log/info.log"},
                                 {"category": "error", "filename": "$WORK/log/error.log"}]}}
}
JSON
"$BINARY" -c "$WORK/config.json" >"$WORK/stdout" 2>&1 &
SERVER_PID=$!
wait_port "$PORT"
# A moment for start-up's own allocations to settle.
sleep 1
python3 "$HERE/body_memory.py" "$PORT" "$SERVER_PID" --concurrent "${BODY_CONCURRENT:-20}" --mb "${BODY_MB:-28}" \
  --settle "${BODY_SETTLE:-10}"
curl -s "http://127.0.0.1:$PORT/metrics" | grep '^kestrova_http_bodies_refused_total' >&2 || true
