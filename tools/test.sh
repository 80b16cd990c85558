#!/usr/bin/env bash
# Sets everything up, builds, puts the program on PATH (tools/link-command.sh)
# and runs the whole test suite.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/install-deps.sh"
"$ROOT/tools/build.sh"
"$ROOT/tools/link-command.sh" "${QS_BUILD_DIR:-$ROOT/build}/quillmere-scrivan"
cd "${QS_BUILD_DIR:-$ROOT/build}"
ctest --output-on-failure -j "${QS_TEST_JOBS:-8}" --timeout 300 "$@"
