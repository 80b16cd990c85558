#!/usr/bin/env bash
# Sets everything up, builds, and runs the proxy in the foreground
# (arguments are passed to `quillmere-scrivan start`).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$ROOT/tools/install-deps.sh"
"$ROOT/tools/build.sh" quillmere-scrivan
exec "${QS_BUILD_DIR:-$ROOT/build}/quillmere-scrivan" start "$@"
