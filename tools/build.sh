#!/usr/bin/env bash
# Configures and builds into build/ (Ninja, RelWithDebInfo, ccache when present).
# Arguments name the targets to build (default: all of them).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
JOBS="${QS_JOBS:-$(nproc)}"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DQS_DEPS_DIR="${QS_DEPS_DIR:-$ROOT/.deps}" >/dev/null
fi
targets=()
if (($#)); then
  targets=(--target "$@")
fi
cmake --build "$BUILD" -j "$JOBS" "${targets[@]+"${targets[@]}"}"
