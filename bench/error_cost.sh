#!/usr/bin/env bash
# What a logged error (an error line plus its encrypted trace file) costs the
# server in memory and time, against a succeeding request of the same route.
#
#   bench/error_cost.sh [path/to/kestrovaws]    (default: build/kestrovaws)
#
# Starts a throwaway PostgreSQL with the demo data, runs a copy of the given
# binary (trace files go below the executable's directory, so the copy keeps
# them inside the work directory) with a trace key beside its configuration,
# and runs bench/error_cost.py against it. Prints its JSON line.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
log() { echo "error_cost: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
BINARY=$(realpath "${1:-$ROOT/build/kestrovaws}")
[[ -x $BINARY ]] || { log "no executable at $BINARY"; exit 1; }

bench_work errcost
trap bench_cleanup EXIT

eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"

mkdir -p "$WORK/bin/config"
cp "$BINARY" "$WORK/bin/kestrovaws"
openssl rand -hex 32 >"$WORK/bin/config/trace.key"
PORT=$(free_port)
server_config "$PORT" log >"$WORK/bin/config/default.json"
"$WORK/bin/kestrovaws" -c "$WORK/bin/config/default.json" >"$WORK/stdout" 2>&1 &
SERVER_PID=$!
wait_port "$PORT" "$SERVER_PID" "the server" || { cat "$WORK/stdout" >&2; exit 1; }

python3 "$HERE/error_cost.py" "$PORT" "$SERVER_PID"
# Every failing request must have left its trace file, each a non-empty one.
TRACES=$(find "$WORK/bin/log/trace" -type f -size +0 | wc -l)
log "$TRACES non-empty trace files"
