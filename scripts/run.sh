#!/usr/bin/env bash
# Runs the server in the foreground against the demo database.
#
#   scripts/run.sh            (installs the packages and builds first)
#
# Everything lives under .run/ in the project: the demo PostgreSQL cluster
# (created and filled on first use, reused afterwards), the configuration
# with its trace.key, and the logs. The server gets a free port unless
# KESTROVA_PORT is set. Ctrl-C stops the server and the demo cluster.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$(pwd)
RUN=$ROOT/.run
BIN=${KESTROVA_BIN:-$ROOT/build/kestrovaws}

[[ -n ${KESTROVA_BIN:-} ]] || scripts/setup.sh >&2

[[ -x $BIN ]] || { echo "run.sh: $BIN is missing; run scripts/setup.sh first" >&2; exit 1; }
mkdir -p "$RUN/config" "$RUN/log"
# PostgreSQL runs as its own user and must reach its data directory.
chmod 755 "$RUN"

eval "$(scripts/pg.sh demo "$RUN/pg")"
stop_db() { scripts/pg.sh stop "$RUN/pg" >/dev/null 2>&1 || true; }
trap stop_db EXIT

PORT=${KESTROVA_PORT:-$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')}

CONFIG=$RUN/config/default.json
KESTROVA_PG_HOST=$KESTROVA_PG_HOST KESTROVA_PG_PORT=$KESTROVA_PG_PORT KESTROVA_PG_USER=$KESTROVA_PG_USER \
KESTROVA_PG_PASSWORD=$KESTROVA_PG_PASSWORD KESTROVA_PG_DBNAME=$KESTROVA_PG_DBNAME \
PORT=$PORT LOGDIR=$RUN/log python3 - "$CONFIG" <<'PY'
import json, os, sys
e = os.environ
config = {
    "DB": {"dbs": e["KESTROVA_PG_HOST"], "dbport": int(e["KESTROVA_PG_PORT"]),
           "dbname": e["KESTROVA_PG_DBNAME"], "dbuser": e["KESTROVA_PG_USER"],
           "dbpwd": e["KESTROVA_PG_PASSWORD"]},
    "server": {"url": "http://127.0.0.1/"},
    "node": {"ipaddr": "127.0.0.1", "port": int(e["PORT"]), "allowBatchHost": ["127.0.0.1"],
             # A few backends kept between uses: events then skip a
             # connection's start-up on the local database.
             "limits": {"db_idle_connections": 4},
             "log": {"appenders": [{"category": c, "filename": os.path.join(e["LOGDIR"], c + ".log")}
                                   for c in ("info", "error", "debug")]}},
}
with open(sys.argv[1] + ".tmp", "w") as f:
    json.dump(config, f, indent=4)
os.replace(sys.argv[1] + ".tmp", sys.argv[1])
PY
# The key of the encrypted trace files: made once, kept beside the config.
if [[ ! -s $RUN/config/trace.key ]]; then
  (umask 077; openssl rand -hex 32 > "$RUN/config/trace.key")
fi

cat <<EOF_INFO
Kestrova real-time server on 127.0.0.1:$PORT (logs in $RUN/log)

  WebSocket:  ws://127.0.0.1:$PORT/
  first frame: {"action":"connect_s","session_id":"demo-session-bob"}
  then e.g.:   {"action":"get_connect","session_id":"demo-session-bob","user_id":["alice","bob","carol"],"_msgID":1}

  HTTP:  curl -s http://127.0.0.1:$PORT/communication_check
         curl -s -H 'Content-Type: application/json' \\
              -d '{"session_id":"demo-session-alice","user_id":["bob"]}' \\
              http://127.0.0.1:$PORT/get_connect_state

Ctrl-C stops the server.
EOF_INFO

"$BIN" -c "$CONFIG" || true
