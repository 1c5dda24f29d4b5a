# The shell the benchmark scripts share: a work directory, the server and
# throwaway database they stop on exit, the release build, the loopback
# ports and a server's configuration. Sourced after HERE, ROOT and log()
# are set.

# shellcheck source=ports.sh
source "$HERE/ports.sh"

# WORK: a fresh directory that the postgres user can reach (the throwaway
# cluster lives inside), named after the benchmark.
bench_work() {
  WORK=$(mktemp -d "/tmp/kestrova-$1.XXXXXX")
  chmod 755 "$WORK"
}

# The server being measured, stopped by stop_server and on exit.
SERVER_PID=""
stop_server() {
  if [[ -n $SERVER_PID ]]; then
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}

# On exit: the server, the throwaway cluster, the work directory.
bench_cleanup() {
  set +e
  stop_server
  [[ -d $WORK/pg ]] && "$ROOT/scripts/pg.sh" stop "$WORK/pg" >/dev/null 2>&1
  rm -rf "$WORK"
}

# Configures a release build without the tests: source dir, build dir,
# further cmake options.
release_configure() {
  local src=$1 build=$2
  shift 2
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKESTROVA_TESTS=OFF "$@" >&2
}

# The release build with the benchmarks in $ROOT/build-bench: ninja's job
# count, then the targets.
bench_release_build() {
  local jobs=$1
  shift
  log "release build in $ROOT/build-bench"
  release_configure "$ROOT" "$ROOT/build-bench" -DKESTROVA_BENCH=ON
  ninja -C "$ROOT/build-bench" -j"$jobs" "$@" >&2
}

# BINARY: the server given (a path), else the release build, built now.
given_or_release_binary() {
  if [[ -n ${1:-} ]]; then
    BINARY=$(realpath "$1")
  else
    bench_release_build 4 kestrovaws
    BINARY=$ROOT/build-bench/kestrovaws
  fi
}

# A server's configuration on 127.0.0.1:PORT against the throwaway cluster
# (KESTROVA_PG_*), 127.0.0.1 its one batch host, two cores, its logs in
# LOGDIR (a relative one is below the executable's directory). NODE_MORE
# and TOP_MORE: more members of "node" and of the whole, each starting with
# a comma.
server_config() {
  local port=$1 logdir=$2 node_more=${3:-} top_more=${4:-}
  cat <<JSON
{
  "DB": {"dbs": "127.0.0.1", "dbport": $KESTROVA_PG_PORT, "dbname": "$KESTROVA_PG_DBNAME",
         "dbuser": "$KESTROVA_PG_USER", "dbpwd": "$KESTROVA_PG_PASSWORD"},
  "server": {"url": "http://127.0.0.1/"},
  "node": {"ipaddr": "127.0.0.1", "port": $port, "allowBatchHost": ["127.0.0.1"],
           "cluster": {"core": 2}$node_more,
           "log": {"appenders": [{"category": "info", "filename": "$logdir/info.log"},
                                 {"category": "error", "filename": "$logdir/error.log"}]}}$top_more
}
JSON
}
