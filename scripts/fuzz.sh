#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UBSan) into
# build-fuzz/ and runs one of them, or all in turn, for a number of seconds.
#
#   scripts/fuzz.sh TARGET SECONDS     TARGET: ws_frames http_request binding records masker config
#   scripts/fuzz.sh all SECONDS
#
# Each run starts from the committed seeds (fuzz/corpus/TARGET) plus what
# earlier runs found, kept in build-fuzz/corpus/TARGET, so the repository is
# never written to. A crash, a sanitizer report or a broken invariant stops
# the run, keeps the input in build-fuzz/findings/TARGET/ and makes this
# script exit non-zero. Run setup.sh first for the compiler and runtimes.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

TARGETS=(ws_frames http_request binding records masker config)

usage() {
  echo "usage: $0 TARGET|all SECONDS  (TARGET: ${TARGETS[*]})" >&2
  exit 2
}
[[ $# -eq 2 && $2 =~ ^[0-9]+$ ]] || usage
if [[ $1 == all ]]; then
  selected=("${TARGETS[@]}")
else
  [[ " ${TARGETS[*]} " == *" $1 "* ]] || usage
  selected=("$1")
fi
SECONDS_EACH=$2

BUILD_DIR=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
CXX_FUZZ=${CXX_FUZZ:-clang++-16}
export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$ROOT}
export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}

if [[ ! -f $BUILD_DIR/build.ninja ]]; then
  cmake -S . -B "$BUILD_DIR" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_CXX_COMPILER="$CXX_FUZZ" -DKESTROVA_FUZZ=ON -DKESTROVA_TESTS=OFF >/dev/null
fi
cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${selected[@]/%/_fuzz}"

symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
[[ -n $symbolizer ]] && export ASAN_SYMBOLIZER_PATH=$symbolizer UBSAN_SYMBOLIZER_PATH=$symbolizer
# Leaks are findings too; UBSan reports end the run with a stack.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Inputs big enough to cross the HTTP limits through ExpandRuns, and whole
# configuration files.
declare -A MAX_LEN=([ws_frames]=4096 [http_request]=8192 [binding]=4096 [records]=8192 [masker]=8192 [config]=8192)

failed=()
for target in "${selected[@]}"; do
  corpus=$BUILD_DIR/corpus/$target
  findings=$BUILD_DIR/findings/$target
  mkdir -p "$corpus" "$findings"
  cp -n fuzz/corpus/"$target"/* "$corpus"/ 2>/dev/null || true
  log=$BUILD_DIR/findings/$target.log
  echo "== fuzzing $target for ${SECONDS_EACH}s (corpus $corpus)"
  status=0
  "$BUILD_DIR/fuzz/${target}_fuzz" "$corpus" \
    -max_total_time="$SECONDS_EACH" -max_len="${MAX_LEN[$target]}" -timeout=10 -rss_limit_mb=2560 \
    -print_final_stats=1 -artifact_prefix="$findings/" >"$log" 2>&1 || status=$?
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
  if ((status != 0)); then
    # The report and the input that caused it.
    grep -E "ERROR|runtime error|invariant failed|SUMMARY|Test unit written|deadly signal" "$log" | head -20 >&2 || true
    echo "!! $target: finding (exit $status); log $log, input in $findings/" >&2
    failed+=("$target")
  else
    echo "   $target: ${runs:-?} runs, ${rate:-?} executions per second, no finding"
  fi
done

if ((${#failed[@]})); then
  echo "fuzzing found faults in: ${failed[*]}" >&2
  exit 1
fi
