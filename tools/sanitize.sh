#!/usr/bin/env bash
# Builds the tests of the network layer, the proxy's server, roads and
# upstream, and the readers of outside text under AddressSanitizer and
# UndefinedBehaviorSanitizer (build-asan/, -DQS_SANITIZE=ON: only that code
# is instrumented, the rest is compiled as in the normal build and comes
# from the compiler cache), then runs them. Any sanitizer report fails the
# run: it aborts the process (the test's own, or a server's that the test
# started and sees die). An AddressSanitizer report also goes to a file of
# build-asan/sanitizer-reports/, printed at the end, and fails the run even
# when the test passed (a server that a test stopped, say); the
# UndefinedBehaviorSanitizer runtime that g++ 12 links beside it writes its
# reports to the process's standard error only.
#
#   tools/sanitize.sh [CTEST ARGS...]    e.g. -R NetRoundTrip
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_SANITIZE_BUILD_DIR:-$ROOT/build-asan}"
JOBS="${QS_JOBS:-$(nproc)}"

if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQS_SANITIZE=ON \
        -DQS_BUILD_BENCH=OFF -DQS_DEPS_DIR="${QS_DEPS_DIR:-$ROOT/.deps}" >/dev/null
fi
cmake --build "$BUILD" -j "$JOBS" --target sanitized_tests quillmere-scrivan engine-probe

reports="$BUILD/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# A report ends the process at once (abort_on_error: a server that a test
# started dies visibly). Leak checks are off: the servers end by signal, and
# what lives until exit is not a fault.
export ASAN_OPTIONS="halt_on_error=1:abort_on_error=1:detect_leaks=0:log_path=$reports/asan"
export UBSAN_OPTIONS="halt_on_error=1:abort_on_error=1:print_stacktrace=1"
status=0
ctest --test-dir "$BUILD" --output-on-failure -j "${QS_TEST_JOBS:-8}" --timeout 600 "$@" || status=$?

shopt -s nullglob
found=("$reports"/*)
if ((${#found[@]})); then
  echo "sanitize: ${#found[@]} sanitizer report(s):" >&2
  for report in "${found[@]}"; do
    echo "== $report" >&2
    cat "$report" >&2
  done
  status=1
fi
exit $status
