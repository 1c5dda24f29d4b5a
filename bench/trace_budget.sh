#!/usr/bin/env bash
# What ordinary traffic leaves on disk on a server without push credentials:
# trace files (count, bytes) and error-log bytes after BENCH_MESSAGES
# /request_add_message, for this build and, when asked, an earlier one; and
# the server's CPU per message. Loopback only; stops by itself.
#
#   bench/trace_budget.sh
#
# Settings (environment): BENCH_MESSAGES (27000), BENCH_SECONDS (300: the
# run stops then even short of the count), BENCH_CONNS (8 keep-alive
# connections), BENCH_SERVER (the binary measured; default the release
# build in build-bench, built unless BENCH_SKIP_BUILD=1), BENCH_BEFORE (a
# binary to compare it with) or BENCH_BEFORE_COMMIT (a commit whose release
# binary is built, once, in build-bench-<commit>), BENCH_ERROR_COST=1 (also
# runs bench/error_cost.sh on each binary: the time per logged error).
#
# Prints one JSON line per binary, as bench/last_results.jsonl holds them,
# and a readable line each.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/.." && pwd)
MESSAGES=${BENCH_MESSAGES:-27000}
RUN_SECONDS=${BENCH_SECONDS:-300}
CONNS=${BENCH_CONNS:-8}

log() { echo "trace_budget: $*" >&2; }
# shellcheck source=common.sh
source "$HERE/common.sh"
bench_work tracebudget
trap bench_cleanup EXIT

AFTER=${BENCH_SERVER:-$ROOT/build-bench/kestrovaws}
if [[ -z ${BENCH_SERVER:-} && ${BENCH_SKIP_BUILD:-0} != 1 ]]; then
  bench_release_build 8 kestrovaws trace_bench
fi
BEFORE=${BENCH_BEFORE:-}
if [[ -z $BEFORE && -n ${BENCH_BEFORE_COMMIT:-} ]]; then
  commit=$(git -C "$ROOT" rev-parse --short "$BENCH_BEFORE_COMMIT")
  src=$ROOT/build-bench-$commit/src
  if [[ ! -x $ROOT/build-bench-$commit/build/kestrovaws ]]; then
    log "release build of $commit in $ROOT/build-bench-$commit"
    rm -rf "$src" && mkdir -p "$src"
    git -C "$ROOT" archive "$commit" | tar -x -C "$src"
    release_configure "$src" "$ROOT/build-bench-$commit/build"
    ninja -C "$ROOT/build-bench-$commit/build" -j8 kestrovaws >&2
  fi
  BEFORE=$ROOT/build-bench-$commit/build/kestrovaws
fi

log "throwaway database with the demo data"
eval "$("$ROOT/scripts/pg.sh" demo "$WORK/pg")"

# One run: a copy of the binary (trace files go below the executable's
# directory) with a trace key, no node.iphone and no node.android. Database
# connections are kept between uses, so that opening them (a SCRAM exchange
# each) does not drown the CPU of the logging in noise.
run_one() {
  local label=$1 binary=$2 dir=$WORK/$1
  mkdir -p "$dir/bin/config"
  cp "$binary" "$dir/bin/kestrovaws"
  openssl rand -hex 32 >"$dir/bin/config/trace.key"
  local port
  port=$(free_port)
  server_config "$port" log ', "limits": {"db_idle_connections": 8}' >"$dir/bin/config/default.json"
  "$dir/bin/kestrovaws" -c "$dir/bin/config/default.json" >"$dir/stdout" 2>&1 &
  SERVER_PID=$!
  wait_port "$port" || { cat "$dir/stdout" >&2; exit 1; }
  log "$label: $MESSAGES messages (at most $RUN_SECONDS s) from $CONNS connections"
  local drive
  drive=$(python3 "$HERE/trace_budget.py" "$port" "$SERVER_PID" "$MESSAGES" "$RUN_SECONDS" "$CONNS")
  local skipped
  skipped=$(python3 - "$port" <<'PY'
import sys, urllib.request
text = urllib.request.urlopen(f"http://127.0.0.1:{sys.argv[1]}/metrics", timeout=10).read().decode()
total = 0
for line in text.splitlines():
    if line.startswith("kestrova_trace_files_skipped_total"):
        total += float(line.rsplit(" ", 1)[1])
print(int(total))
PY
) || skipped=0
  kill "$SERVER_PID"
  wait "$SERVER_PID" 2>/dev/null || true
  SERVER_PID=""

  local traces=$dir/bin/log/trace files=0 bytes=0 disk_kib=0
  if [[ -d $traces ]]; then
    files=$(find "$traces" -type f | wc -l)
    bytes=$(find "$traces" -type f -printf '%s\n' | awk '{s += $1} END {print s + 0}')
    disk_kib=$(du -sk "$traces" | cut -f1)
  fi
  local errlog=$dir/bin/log/error.log elog_bytes=0 elog_lines=0
  if [[ -f $errlog ]]; then
    elog_bytes=$(stat -c %s "$errlog")
    elog_lines=$(grep -c '^\[[0-9]' "$errlog" || true)
  fi
  python3 - "$label" "$drive" "$files" "$bytes" "$disk_kib" "$elog_bytes" "$elog_lines" "$skipped" <<'PY'
import json, sys
label, drive = sys.argv[1], json.loads(sys.argv[2])
files, size, disk, elog, lines, skipped = (int(a) for a in sys.argv[3:9])
r = dict(drive, trace_files=files, trace_bytes=size, trace_disk_kib=disk,
         error_log_bytes=elog, error_lines=lines, trace_files_skipped=skipped)
print(json.dumps({"scenario": "trace_budget", "system": label, "r": r}))
print(f"trace_budget {label}: {r['messages']} messages in {r['post_seconds']} s "
      f"({r['answers_not_ok']} not ok): {files} trace files, {size / 1e6:.1f} MB ({disk / 1024:.1f} MiB on disk), "
      f"error log {elog / 1e6:.2f} MB in {lines} entries, {skipped} trace files skipped; "
      f"server CPU {r['server_cpu_us_per_message']} us per message", file=sys.stderr)
PY
  if [[ ${BENCH_ERROR_COST:-0} == 1 ]]; then
    log "$label: cost of a logged error (bench/error_cost.sh)"
    "$HERE/error_cost.sh" "$binary" | sed "s/^/{\"scenario\":\"error_cost\",\"system\":\"$label\",\"r\":/; s/\$/}/"
  fi
}

[[ -n $BEFORE ]] && run_one before "$BEFORE"
run_one after "$AFTER"

# The CPU of one logged error on the thread that logs it, from this build's
# logging library (the earlier build wrote a trace file for every error:
# its figure is about the trace_written one).
TRACE_BENCH=$(dirname "$AFTER")/bench/trace_bench
if [[ -x $TRACE_BENCH ]]; then
  log "CPU per logged error ($TRACE_BENCH)"
  "$TRACE_BENCH" --benchmark_format=json 2>/dev/null | python3 -c '
import json, sys
rows = {b["name"].split("/")[1]: b for b in json.load(sys.stdin)["benchmarks"]}
r = {f"{k}_cpu_us": round(v["cpu_time"] / 1000, 2) for k, v in rows.items()}
r.update({f"{k}_wall_us": round(v["real_time"] / 1000, 2) for k, v in rows.items()})
print(json.dumps({"scenario": "trace_cost", "system": "after", "r": r}))
print("trace_cost: CPU per logged error: " + ", ".join(f"{k} {v} us" for k, v in r.items() if k.endswith("_cpu_us")), file=sys.stderr)
'
fi
