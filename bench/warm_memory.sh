#!/usr/bin/env bash
# The idle memory of a server once every task pool has run (default,
# forwarding, posting, push, ai), against a release build with the demo
# data and a loopback peer. Prints bench/warm_memory.py's JSON line.
#
#   bench/warm_memory.sh [path/to/kestrovaws]   (default: a release build
#                                                 in build-bench)
#
# Settings (environment): WARM_BURST (300 messages and 300 AI requests,
# with a WebSocket authentication for every third, sent 100 at a time).
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
WORK=$(mktemp -d /tmp/kestrova-warmmem.XXXXXX)
chmod 755 "$WORK"
log() { echo "warm_memory: $*" >&2; }
cleanup() {
  set +e
  [[ -d $WORK/pg ]] && "$ROOT/scripts/pg.sh" stop "$WORK/pg" >/dev/null 2>&1
  rm -rf "$WORK"
}
trap cleanup EXIT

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
export KESTROVA_PG_PORT KESTROVA_PG_USER KESTROVA_PG_PASSWORD KESTROVA_PG_DBNAME
python3 "$HERE/warm_memory.py" "$BINARY" "$WORK"
