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
log() { echo "warm_memory: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
bench_work warmmem
trap bench_cleanup EXIT

given_or_release_binary "${1:-}"

eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"
export KESTROVA_PG_PORT KESTROVA_PG_USER KESTROVA_PG_PASSWORD KESTROVA_PG_DBNAME
python3 "$HERE/warm_memory.py" "$BINARY" "$WORK"
