#!/usr/bin/env bash
# Installs the built engine into a fresh temporary prefix, builds the
# embedding example (examples/memory_kernel) against that prefix alone, and
# runs it with a private home. Reuses the already-built build/ tree.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${QS_BUILD_DIR:-$ROOT/build}"
WORK="$(mktemp -d "${TMPDIR:-/tmp}/qs-example.XXXXXX")"
trap 'rm -rf "$WORK"' EXIT
PREFIX="$WORK/prefix"
launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
cmake --install "$BUILD" --prefix "$PREFIX" >/dev/null
cmake -S "$ROOT/examples/memory_kernel" -B "$WORK/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DCMAKE_PREFIX_PATH="$PREFIX" -DCMAKE_COMPILE_WARNING_AS_ERROR=ON "${launcher[@]+"${launcher[@]}"}" >/dev/null
CCACHE_BASEDIR="$WORK" cmake --build "$WORK/build"
mkdir -p "$WORK/home"
env HOME="$WORK/home" QUILLMERE_RESOURCE_DIR="$PREFIX/share/quillmere-engine/resources" \
    "$WORK/build/memory_kernel_example"
