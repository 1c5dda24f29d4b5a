#!/usr/bin/env bash
# Installs, builds and runs every test. Integration tests get a throwaway
# PostgreSQL cluster that this script creates and removes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
scripts/setup.sh

PGROOT=$(mktemp -d /tmp/kestrova-pg-XXXXXX)
cleanup() { "$ROOT/scripts/pg.sh" stop "$PGROOT" || true; rm -rf "$PGROOT"; }
trap cleanup EXIT
eval "$(scripts/pg.sh start "$PGROOT")"
export KESTROVA_TEST_PG

cd "$ROOT/build"
ctest --output-on-failure -j 2 "$@"
