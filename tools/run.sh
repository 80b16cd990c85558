#!/usr/bin/env bash
# Sets everything up, builds, and runs the core API and the proxy in the
# foreground until Ctrl+C (arguments are passed to `quillmere-scrivan start`).
# Each server is started only when its port is free (a port another user
# holds stops the script).
#
# On the first run neither server starts before the terms are accepted: with
# a terminal attached this runs `quillmere-scrivan init` (the first-run
# setup) and then starts them, also when the setup stops for want of a local
# model (status 4); without a terminal it ends with status 2.
# QS_SKIP_BUILD=1 skips the set-up and the build (an existing binary is used).
set -uo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD_DIR="${QS_BUILD_DIR:-$ROOT/build}"
BIN="$BUILD_DIR/quillmere-scrivan"
if [ "${QS_SKIP_BUILD:-0}" != 1 ]; then
  "$ROOT/tools/install-deps.sh" || exit $?
  "$ROOT/tools/build.sh" quillmere-scrivan || exit $?
fi

for arg in "$@"; do
  case "$arg" in -h | --help) exec "$BIN" start "$@" ;; esac
done

port_open() { (: <"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# The uid holding the listener on 127.0.0.1:PORT (or 0.0.0.0), empty when
# none is found.
listener_uid() {
  local hex
  hex="$(printf '%04X' "$1")"
  awk -v p="$hex" 'NR > 1 && $4 == "0A" && ($2 == "0100007F:" p || $2 == "00000000:" p) { print $8; exit }' \
    /proc/net/tcp 2>/dev/null
}

core_port() {
  local url port
  url="$("$BIN" config get tessary.core_url 2>/dev/null)" || url=""
  port="$(printf '%s' "$url" | sed -nE 's#^https?://(127\.0\.0\.1|localhost|\[::1\]):([0-9]+)(/.*)?$#\2#p')"
  echo "${port:-8000}"
}

proxy_port() {
  local port
  port="$("$BIN" config get harness.listen_port 2>/dev/null)" || port=""
  case "$port" in '' | *[!0-9]*) echo 8080 ;; *) echo "$port" ;; esac
}

PIDS=()
stop_children() {
  local pid
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
}
trap 'stop_children; exit 130' INT
trap 'stop_children' TERM EXIT

# launch PORT ARGS...: starts the server in the background unless PORT is
# taken and waits until it listens. Status 3 when it refused for lack of
# consent, its own status when it ended otherwise.
launch() {
  local port="$1" err pid status
  shift
  if port_open "$port"; then
    # Ours is running already; another user's program is no server of ours.
    local owner
    owner="$(listener_uid "$port")"
    if [ -n "$owner" ] && [ "$owner" != "$(id -u)" ]; then
      echo "Port $port is held by a program of another user (uid $owner): stop it, or configure another port." >&2
      return 1
    fi
    return 0
  fi
  err="$(mktemp)"
  "$BIN" "$@" 2> >(tee "$err" >&2) &
  pid=$!
  for _ in $(seq 600); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      status=$?
      if [ "$status" = 2 ] && grep -q 'refused: run `quillmere-scrivan init`' "$err"; then
        rm -f "$err"
        return 3
      fi
      rm -f "$err"
      return "$status"
    fi
    port_open "$port" && break
    sleep 0.1
  done
  rm -f "$err"
  PIDS+=("$pid")
  return 0
}

start_both() {
  local core proxy
  core="$(core_port)"
  proxy="$(proxy_port)"
  if [ "$core" = 8000 ]; then launch "$core" api || return $?
  else launch "$core" api --port "$core" || return $?
  fi
  launch "$proxy" start "$@" || return $?
}

start_both "$@"
status=$?
if [ "$status" = 3 ]; then
  if [ -t 0 ] && [ -t 1 ]; then
    QS_START_AFTER_SETUP=1 "$BIN" init
    init_status=$?
    case "$init_status" in
      0) ;;
      4) echo "Setup stopped (no local model); the core and the proxy start anyway. Run \`$BIN init\` again to finish setup once Ollama and the model are installed." >&2 ;;
      *) echo "quillmere-scrivan init ended with status $init_status." >&2 ;;
    esac
    start_both "$@"
    status=$?
  fi
  if [ "$status" = 3 ]; then
    echo "Consent is required first: run \`$BIN init\` in a terminal." >&2
    exit 2
  fi
fi
[ "$status" = 0 ] || exit "$status"
# where_to_go: the dashboard's address, and how terminal tools reach the
# proxy (a setup that stopped early did not offer it).
where_to_go() {
  echo "Dashboard: http://127.0.0.1:$(core_port)/dashboard"
  echo "To send the coding tools of new terminals through the proxy (if setup did not): $BIN env apply"
}
if [ "${#PIDS[@]}" = 0 ]; then
  where_to_go
  echo "The core API and the proxy are already running (ports $(core_port) and $(proxy_port))."
  exit 0
fi
where_to_go
echo "Core API on port $(core_port), proxy on port $(proxy_port); Ctrl+C stops both."
wait -n "${PIDS[@]}"
