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
log() { echo "body_memory: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
bench_work bodymem
trap bench_cleanup EXIT

given_or_release_binary "${1:-}"

eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"
PORT=$(free_port)
mkdir -p "$WORK/log"
LIMITS=${BODY_LIMITS:-}
[[ -n $LIMITS ]] || LIMITS='{}'
server_config "$PORT" "$WORK/log" ", \"limits\": $LIMITS" >"$WORK/config.json"
"$BINARY" -c "$WORK/config.json" >"$WORK/stdout" 2>&1 &
SERVER_PID=$!
wait_port "$PORT"
# A moment for start-up's own allocations to settle.
sleep 1
python3 "$HERE/body_memory.py" "$PORT" "$SERVER_PID" --concurrent "${BODY_CONCURRENT:-20}" --mb "${BODY_MB:-28}" \
  --settle "${BODY_SETTLE:-10}"
curl -s "http://127.0.0.1:$PORT/metrics" | grep '^kestrova_http_bodies_refused_total' >&2 || true
