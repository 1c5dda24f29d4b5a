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
BINARY=$(realpath "${1:-$ROOT/build/kestrovaws}")
[[ -x $BINARY ]] || { echo "error_cost: no executable at $BINARY" >&2; exit 1; }

WORK=$(mktemp -d /tmp/kestrova-errcost.XXXXXX)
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

eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"

mkdir -p "$WORK/bin/config"
cp "$BINARY" "$WORK/bin/kestrovaws"
openssl rand -hex 32 >"$WORK/bin/config/trace.key"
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
    echo "error_cost: the server did not start" >&2
    cat "$WORK/stdout" >&2
    exit 1
  fi
  sleep 0.1
done

python3 "$HERE/error_cost.py" "$PORT" "$SERVER_PID"
# Every failing request must have left its trace file, each a non-empty one.
TRACES=$(find "$WORK/bin/log/trace" -type f -size +0 | wc -l)
echo "error_cost: $TRACES non-empty trace files" >&2
