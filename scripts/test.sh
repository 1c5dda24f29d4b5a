#!/usr/bin/env bash
# Installs, builds, checks that includes keep the folders' order
# (scripts/layers.txt) and runs every test, twice: as built for production
# (build/) and with AddressSanitizer and UBSan (build-asan/, the server
# binary the integration tests start included). Then every fuzz target runs
# for a while (scripts/fuzz.sh, FUZZ_SECONDS each, 0 to skip). Integration
# tests get a throwaway PostgreSQL cluster that this script creates and
# removes. Arguments go to both ctest runs.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
FUZZ_SECONDS=${FUZZ_SECONDS:-30}

scripts/setup.sh
# A sanitizer report ends the process that made it, so a test sees it fail.
BUILD_DIR=build-asan CMAKE_EXTRA_ARGS="-DKESTROVA_SANITIZE=ON -DCMAKE_CXX_FLAGS=-fno-sanitize-recover=undefined" \
  scripts/setup.sh

PGROOT=$(mktemp -d /tmp/kestrova-pg-XXXXXX)
LOGS=$(mktemp -d /tmp/kestrova-test-XXXXXX)
cleanup() { "$ROOT/scripts/pg.sh" stop "$PGROOT" || true; rm -rf "$PGROOT" "$LOGS"; }
trap cleanup EXIT
eval "$(scripts/pg.sh start "$PGROOT")"
export KESTROVA_TEST_PG

failed=()
# Every include keeps the folders' order (scripts/layers.txt).
scripts/check-layers.py || failed+=("include order")
# Every C++ file changed since the formatter joined the checks keeps its layout.
scripts/check-format.sh || failed+=("layout")

run_ctest() {
  local name=$1 dir=$2
  shift 2
  echo "== tests: $name ($dir)"
  local status=0
  (cd "$ROOT/$dir" && ctest --output-on-failure -j 2 "$@") 2>&1 | tee "$LOGS/$name" || status=$?
  ((status == 0)) || failed+=("$name tests")
}

run_ctest plain build "$@"

# Leaks, overflows and undefined behaviour anywhere in a test or in a server
# it starts. Every report also goes to a file of its own, since a server's
# standard error lives in a test's scratch directory, removed afterwards,
# and a test that kills its server may never notice it died of one.
# LeakSanitizer checks at exit; objects that live as long as the process
# (configuration, registry, log writers) are still reachable then and are
# not leaks. Known leaks of the prebuilt libraries: lsan-suppressions.txt.
REPORTS=$LOGS/sanitizer
mkdir -p "$REPORTS"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1:log_path=$REPORTS/asan}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1:log_path=$REPORTS/ubsan}
export LSAN_OPTIONS=${LSAN_OPTIONS:-suppressions=$ROOT/scripts/lsan-suppressions.txt:print_suppressions=0}
run_ctest sanitized build-asan "$@"
unset ASAN_OPTIONS UBSAN_OPTIONS LSAN_OPTIONS
if compgen -G "$REPORTS/*" >/dev/null; then
  for report in "$REPORTS"/*; do
    echo "== sanitizer report $(basename "$report")" >&2
    cat "$report" >&2
  done
  failed+=("sanitizer reports")
fi

if ((FUZZ_SECONDS > 0)); then
  scripts/fuzz.sh all "$FUZZ_SECONDS" || failed+=("fuzzing")
fi

# CTest's closing lines of both runs, last, for whoever reads the tail.
echo "== summary"
for name in plain sanitized; do
  echo "$name: $(grep -E 'tests passed|No tests were found' "$LOGS/$name" | tail -1)"
done
# And each failed assertion, so a failure far up a long log is still seen.
for name in plain sanitized; do
  [[ -f $LOGS/$name ]] || continue
  awk -v run="$name" '
    /\*\*\*(Failed|Timeout|Exception)/ { print run ": " $0 }
    /: Failure$/ { shown = 0; printing = 1; print run ": " $0; next }
    printing {
      if (++shown <= 12) print run ": " $0
      if ($0 ~ /^\[  FAILED  \]/) { if (shown > 12) print run ": " $0; printing = 0 }
    }' "$LOGS/$name"
done
if ((${#failed[@]})); then
  echo "FAILED: ${failed[*]}" >&2
  exit 1
fi
