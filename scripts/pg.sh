#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster holding the main application's tables,
# for the tests, the benchmarks and the demo run.
#
#   scripts/pg.sh start DIR   new cluster in DIR with the schema loaded
#   scripts/pg.sh demo DIR    same plus scripts/demo_data.sql on first use;
#                             later calls only start the existing cluster
#   scripts/pg.sh env DIR     print the connection of a running cluster
#   scripts/pg.sh stop DIR    stop it (immediate; the data is throwaway)
#   scripts/pg.sh resume DIR  start a stopped cluster again on the port it
#                             had, so that its clients find it again (the
#                             tests of a database outage)
#
# start, demo and env print shell assignments on standard output, e.g.
#   KESTROVA_TEST_PG='host=127.0.0.1 port=N dbname=kestrova user=kestrova password=...'
# plus KESTROVA_PG_HOST/PORT/USER/PASSWORD/DBNAME, so that callers can
#   eval "$(scripts/pg.sh start "$DIR")"; export KESTROVA_TEST_PG
# Everything else goes to standard error. The cluster also holds
# kestrova_template, the bare schema, which test processes clone to get a
# database of their own (the user may create databases).
#
# We usually run as root, and PostgreSQL refuses to, so the server runs as
# the postgres user: DIR is handed over to it. The database user logs in
# over TCP on the loopback address with a password (scram-sha-256), as the
# server does in production; the unix socket inside DIR is used only by this
# script to load SQL.
set -euo pipefail

PGBIN=${PGBIN:-/usr/lib/postgresql/15/bin}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
SCHEMA=$ROOT/tests/fixtures/schema.sql
DEMO=$ROOT/scripts/demo_data.sql
DBNAME=kestrova
DBUSER=kestrova
PGUSER_OS=postgres
READY_DEADLINE=${PG_READY_DEADLINE:-60}

die() { echo "pg.sh: $*" >&2; exit 1; }
usage() { die "usage: $0 start|demo|env|stop|resume DIR"; }

# Runs a command as the postgres OS user (or as ourselves when we are not root).
as_pg() {
  if [[ $(id -u) -eq 0 ]]; then
    runuser -u "$PGUSER_OS" -- "$@"
  else
    "$@"
  fi
}

free_port() {
  python3 - <<'EOF'
import socket
s = socket.socket()
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
s.close()
EOF
}

prepare_dir() {
  local dir=$1
  mkdir -p "$dir"
  if [[ $(id -u) -eq 0 ]]; then
    chown "$PGUSER_OS": "$dir"
    chmod 700 "$dir"
    # Every parent must be searchable by postgres, or the server cannot reach
    # its own data directory.
    as_pg test -x "$dir" || die "$dir is not reachable by the $PGUSER_OS user (check the parent directories' permissions)"
  fi
}

print_env() {
  local dir=$1 port password
  port=$(cat "$dir/port")
  password=$(cat "$dir/password")
  echo "KESTROVA_PG_HOST=127.0.0.1"
  echo "KESTROVA_PG_PORT=$port"
  echo "KESTROVA_PG_USER=$DBUSER"
  echo "KESTROVA_PG_PASSWORD='$password'"
  echo "KESTROVA_PG_DBNAME=$DBNAME"
  echo "KESTROVA_TEST_PG='host=127.0.0.1 port=$port dbname=$DBNAME user=$DBUSER password=$password'"
}

is_running() {
  as_pg "$PGBIN/pg_ctl" -D "$1/data" status >/dev/null 2>&1
}

wait_ready() {
  local dir=$1 port=$2 deadline=$((SECONDS + READY_DEADLINE))
  until as_pg "$PGBIN/pg_isready" -q -h "$dir/sock" -p "$port" -d postgres; do
    if ((SECONDS >= deadline)); then
      cat "$dir/server.log" >&2 || true
      die "PostgreSQL in $dir did not become ready within ${READY_DEADLINE}s"
    fi
    sleep 0.1
  done
}

# Starts the server of an existing cluster on the given port.
start_on_port() {
  local dir=$1 port=$2
  as_pg "$PGBIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t "$READY_DEADLINE" \
    -o "-p $port -k $dir/sock -c listen_addresses=127.0.0.1" start >&2
}

# Starts the server of an existing cluster on a free loopback port. A port
# taken between choosing and binding makes the start fail; we try again.
start_server() {
  local dir=$1 attempt port
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if start_on_port "$dir" "$port"; then
      echo "$port" > "$dir/port"
      wait_ready "$dir" "$port"
      return 0
    fi
    echo "pg.sh: start attempt $attempt failed" >&2
  done
  cat "$dir/server.log" >&2 || true
  die "could not start PostgreSQL in $dir"
}

psql_as() {
  local dir=$1 user=$2 db=$3
  shift 3
  as_pg "$PGBIN/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$(cat "$dir/port")" -U "$user" -d "$db" "$@"
}

create_cluster() {
  local dir=$1 password
  prepare_dir "$dir"
  mkdir -p "$dir/sock"
  [[ $(id -u) -eq 0 ]] && chown "$PGUSER_OS": "$dir/sock"
  password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=' | head -c 20)
  (umask 077; echo "$password" > "$dir/password")
  [[ $(id -u) -eq 0 ]] && chown "$PGUSER_OS": "$dir/password"

  as_pg "$PGBIN/initdb" -D "$dir/data" -U postgres -E UTF8 --locale=C.UTF-8 \
    --auth-local=trust --auth-host=scram-sha-256 >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; die "initdb failed"; }
  cat >>"$dir/data/postgresql.conf" <<EOF
fsync = off
full_page_writes = off
max_connections = 200
timezone = 'UTC'
EOF
  start_server "$dir"
  psql_as "$dir" postgres postgres \
    -c "CREATE ROLE $DBUSER LOGIN CREATEDB PASSWORD '$password'" \
    -c "CREATE DATABASE $DBNAME OWNER $DBUSER" \
    -c "CREATE DATABASE ${DBNAME}_template OWNER $DBUSER" >&2
  # The schema is loaded as the database user, so it owns every table.
  psql_as "$dir" "$DBUSER" "$DBNAME" -f - <"$SCHEMA" >&2
  # An untouched copy that nobody connects to: a test process clones it
  # (CREATE DATABASE ... TEMPLATE) to get a database of its own.
  psql_as "$dir" "$DBUSER" "${DBNAME}_template" -f - <"$SCHEMA" >&2
  psql_as "$dir" postgres postgres \
    -c "ALTER DATABASE ${DBNAME}_template WITH IS_TEMPLATE true ALLOW_CONNECTIONS false" >&2
}

cmd=${1:-}
dir=${2:-}
[[ -n $cmd && -n $dir ]] || usage
[[ -x $PGBIN/initdb ]] || die "PostgreSQL 15 is not installed ($PGBIN); run scripts/setup.sh"
dir=$(mkdir -p "$dir" && cd "$dir" && pwd)

case $cmd in
  start)
    [[ -e $dir/data ]] && die "$dir already holds a cluster; stop and remove it first"
    create_cluster "$dir"
    print_env "$dir"
    ;;
  demo)
    # The marker is written last: a cluster whose first filling was cut
    # short is made anew rather than reused without its demo rows.
    if [[ -e $dir/demo && -e $dir/data/PG_VERSION ]]; then
      is_running "$dir" || start_server "$dir"
    else
      if [[ -e $dir/data/PG_VERSION ]] && is_running "$dir"; then
        as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m immediate -w stop >&2 || true
      fi
      rm -rf "$dir/data" "$dir/sock" "$dir/password" "$dir/port"
      create_cluster "$dir"
      psql_as "$dir" "$DBUSER" "$DBNAME" -f - <"$DEMO" >&2
      touch "$dir/demo"
    fi
    print_env "$dir"
    ;;
  resume)
    [[ -e $dir/data/PG_VERSION && -e $dir/port ]] || die "no cluster in $dir"
    if ! is_running "$dir"; then
      start_on_port "$dir" "$(cat "$dir/port")" || die "could not start PostgreSQL in $dir again on port $(cat "$dir/port")"
      wait_ready "$dir" "$(cat "$dir/port")"
    fi
    print_env "$dir"
    ;;
  env)
    is_running "$dir" || die "no running cluster in $dir"
    print_env "$dir"
    ;;
  stop)
    if [[ -e $dir/data/PG_VERSION ]] && is_running "$dir"; then
      # A demo cluster is kept between runs, so it gets a clean shutdown.
      mode=immediate
      [[ -e $dir/demo ]] && mode=fast
      as_pg "$PGBIN/pg_ctl" -D "$dir/data" -m "$mode" -w stop >&2
    fi
    ;;
  *)
    usage
    ;;
esac
