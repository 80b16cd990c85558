#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine needs to build and test the
# project: the Debian packages, then the pinned npm artefacts (sqlite-vec,
# tree-sitter runtime and grammars, BPE rank tables), verified by sha512.
# Idempotent: a second run checks and changes nothing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

PACKAGES=(
  build-essential cmake ninja-build pkg-config ca-certificates openssl ccache
  libssl-dev libboost-dev libsqlite3-dev sqlite3 libpcre2-dev libicu-dev
  libtomlplusplus-dev libyaml-cpp-dev libcli11-dev libspdlog-dev libfmt-dev
  libzip-dev nlohmann-json3-dev libgtest-dev libgmock-dev libbenchmark-dev
  libsecret-1-dev libsecret-tools gnome-keyring dbus python3 nodejs npm clang
  chromium-headless-shell
  git zsh fish
  python3-coverage python3-pytest python3-venv
  wamerican
  bubblewrap libarchive-dev
  libgtk-3-dev libayatana-appindicator3-dev xvfb xdotool xclip python3-gi
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
# node/npm may come from outside Debian on some machines; accept them if present.
if command -v node >/dev/null && command -v npm >/dev/null; then
  filtered=()
  for p in "${missing[@]}"; do
    [[ "$p" == nodejs || "$p" == npm ]] || filtered+=("$p")
  done
  missing=("${filtered[@]+"${filtered[@]}"}")
fi
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]} (apt-get; a few minutes on a fresh machine)"
  SUDO=""; [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

python3 "$ROOT/tools/fetch_artifacts.py" --lock "$ROOT/tools/artifacts.lock.json" --dest "${QS_DEPS_DIR:-$ROOT/.deps}"

# The MCP interop test's client (test-only, the exact versions of its lock
# file); installed again only when the lock file changed.
MCP_INTEROP="$ROOT/tests/interop/mcp"
if ! cmp -s "$MCP_INTEROP/package-lock.json" "$MCP_INTEROP/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "install-deps: installing the MCP interop test's client (npm ci)"
  (cd "$MCP_INTEROP" && npm ci --ignore-scripts --no-audit --no-fund >/dev/null)
  cp "$MCP_INTEROP/package-lock.json" "$MCP_INTEROP/node_modules/.installed-lock.json"
fi
