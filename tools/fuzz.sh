#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, in their own build directory) and runs
# one for a fixed time:
#
#   tools/fuzz.sh NAME SECONDS     NAME: request_body, stream_readers,
#                                  context_block, config_files,
#                                  ignore_patterns, speculative_archive,
#                                  text_readers, python_reader,
#                                  shell_startup, words_check,
#                                  json_splice, or "all" (each in turn)
#
# The seed corpus fuzz/corpus/NAME/ (the seeds and every past finding, kept
# as regression cases) is read and never written; inputs the run finds go to
# build-fuzz/corpus/NAME/, crashing inputs to build-fuzz/findings/. Prints
# each run's executions per second; ends with status 1 when a run found
# something.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}"
JOBS="${QS_JOBS:-$(nproc)}"
ALL=(request_body stream_readers context_block config_files ignore_patterns speculative_archive text_readers
     python_reader shell_startup words_check json_splice)

if (($# != 2)) || ! [[ "$2" =~ ^[0-9]+$ ]]; then
  echo "usage: tools/fuzz.sh NAME|all SECONDS" >&2
  exit 2
fi
if [[ "$1" == all ]]; then
  names=("${ALL[@]}")
else
  [[ " ${ALL[*]} " == *" $1 "* ]] || { echo "fuzz.sh: unknown target $1 (${ALL[*]})" >&2; exit 2; }
  names=("$1")
fi
seconds="$2"

if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DQS_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQS_BUILD_TESTS=OFF -DQS_BUILD_BENCH=OFF -DQS_DEPS_DIR="${QS_DEPS_DIR:-$ROOT/.deps}" >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target "${names[@]/#/fuzz_}"

# The targets read nothing of the user's own files.
home="$(mktemp -d)"
trap 'rm -rf "$home"' EXIT
status=0
for name in "${names[@]}"; do
  mkdir -p "$BUILD/corpus/$name" "$BUILD/findings"
  log="$BUILD/$name.log"
  if HOME="$home" "$BUILD/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
       -print_final_stats=1 -artifact_prefix="$BUILD/findings/$name-" \
       "$BUILD/corpus/$name" "$ROOT/fuzz/corpus/$name" >"$log" 2>&1; then
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log")
    echo "fuzz $name: ${seconds}s, ${execs:-?} executions, ${rate:-?}/s, no finding"
  else
    echo "fuzz $name: FINDING (log $log, input in $BUILD/findings/)" >&2
    grep -E "ERROR|fuzz check failed|SUMMARY|Test unit written" "$log" | head -20 >&2 || true
    status=1
  fi
done
exit $status
