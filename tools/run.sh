#!/usr/bin/env bash
# Sets everything up, builds, and runs the core API and the proxy in the
# foreground until Ctrl+C (arguments are passed to `quillmere-scrivan start`).
# Each server is started only when its port is free (a port another user
# holds stops the script).
#
# On the first run neither server starts before the terms are accepted: with
# a terminal attached this runs `quillmere-scrivan init` (the first-run
# setup) and then starts them, also when the setup stops for want of a local
# model (status 4); without a terminal it ends with status 2. A completed
# setup starts both servers itself (in the background, so that it can open
# the dashboard): this script then keeps them in its foreground, shows what
# they write to their logs and stops them on Ctrl+C as it stops its own.
# QS_SKIP_BUILD=1 skips the set-up and the build (an existing binary is used).
# The program is put on PATH as `quillmere-scrivan` by a link in
# ~/.local/bin (tools/link-command.sh).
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
"$ROOT/tools/link-command.sh" "$BIN"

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

PIDS=()      # servers this script started
ADOPTED=()   # ports of servers the setup started for this run
FOLLOWERS=() # the processes showing their logs
STOPPED=0
stop_children() {
  local pid
  [ "$STOPPED" = 1 ] && return
  STOPPED=1
  for pid in "${PIDS[@]}" "${FOLLOWERS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  wait 2>/dev/null
  # The servers the setup started run in sessions of their own, out of
  # reach of Ctrl+C: `stop` ends them (both, as `status` shows them).
  [ "${#ADOPTED[@]}" = 0 ] || "$BIN" stop
}
trap 'stop_children; exit 130' INT
trap 'stop_children' TERM EXIT

# The logs of servers started in the background (see `quillmere-scrivan logs`).
CORE_LOG="$HOME/.quillmere-orvo/core.log"
PROXY_LOG="$HOME/.quillmere-orvo/proxy.log"
log_size() { stat -c %s "$1" 2>/dev/null || echo 0; }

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
  # A refusal for want of consent is this script's cue to start the setup,
  # which it says itself: the refusal is kept from the terminal.
  "$BIN" "$@" 2> >(tee "$err" | grep --line-buffered -v 'refused: run `quillmere-scrivan init`' >&2) &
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

CORE_PID="" PROXY_PID=""
start_both() {
  local core proxy before
  core="$(core_port)"
  proxy="$(proxy_port)"
  before=${#PIDS[@]}
  if [ "$core" = 8000 ]; then launch "$core" api || return $?
  else launch "$core" api --port "$core" || return $?
  fi
  [ "${#PIDS[@]}" = "$before" ] || CORE_PID="${PIDS[-1]}"
  before=${#PIDS[@]}
  launch "$proxy" start "$@" || return $?
  [ "${#PIDS[@]}" = "$before" ] || PROXY_PID="${PIDS[-1]}"
}
core_started_here() { [ -n "$CORE_PID" ]; }
proxy_started_here() { [ -n "$PROXY_PID" ]; }

start_both "$@"
status=$?
if [ "$status" = 3 ]; then
  if [ -t 0 ] && [ -t 1 ]; then
    echo "First run: the terms are not accepted yet, so the first-run setup starts now; the core and the proxy start after it."
    core_was_open=0 proxy_was_open=0
    port_open "$(core_port)" && core_was_open=1
    port_open "$(proxy_port)" && proxy_was_open=1
    core_log_from=$(($(log_size "$CORE_LOG") + 1))
    proxy_log_from=$(($(log_size "$PROXY_LOG") + 1))
    QS_START_AFTER_SETUP=1 "$BIN" init
    init_status=$?
    case "$init_status" in
      0) ;;
      4) echo "Setup stopped (no local model); the core and the proxy start anyway. Run \`$BIN init\` again to finish setup once Ollama and the model are installed." >&2 ;;
      *) echo "quillmere-scrivan init ended with status $init_status." >&2 ;;
    esac
    start_both "$@"
    status=$?
    # What the setup started is this run's to show and to stop.
    if [ "$status" = 0 ]; then
      if [ "$core_was_open" = 0 ] && port_open "$(core_port)" && ! core_started_here; then
        ADOPTED+=("$(core_port)")
        tail -q -c "+$core_log_from" -F "$CORE_LOG" 2>/dev/null &
        FOLLOWERS+=($!)
      fi
      if [ "$proxy_was_open" = 0 ] && port_open "$(proxy_port)" && ! proxy_started_here; then
        ADOPTED+=("$(proxy_port)")
        tail -q -c "+$proxy_log_from" -F "$PROXY_LOG" 2>/dev/null &
        FOLLOWERS+=($!)
      fi
    fi
  fi
  if [ "$status" = 3 ]; then
    echo "Consent is required first: run \`$BIN init\` in a terminal." >&2
    exit 2
  fi
fi
[ "$status" = 0 ] || exit "$status"
# The dashboard's address as `status` prints it: at the host of the core's
# current start, with its key, so that it opens in one step. The core leaves
# its key just after its port opens: a moment's wait for it.
dashboard_address() {
  local line=""
  for _ in $(seq 30); do
    line="$("$BIN" status 2>/dev/null | sed -n 's/^dashboard: //p')"
    case "$line" in "n/a"*) sleep 0.1 ;; *) break ;; esac
  done
  echo "${line:-http://127.0.0.1:$(core_port)/dashboard}"
}
# where_to_go: the dashboard's address, and how terminal tools reach the
# proxy (a setup that stopped early did not offer it).
where_to_go() {
  echo "Dashboard: $(dashboard_address)"
  echo "To send the coding tools of new terminals through the proxy (if setup did not): $BIN env apply"
}
if [ "${#PIDS[@]}" = 0 ] && [ "${#ADOPTED[@]}" = 0 ]; then
  where_to_go
  echo "The core API and the proxy are already running (ports $(core_port) and $(proxy_port)): \`$BIN stop\` stops both, \`$BIN logs\` shows their logs."
  exit 0
fi
where_to_go
echo "Core API on port $(core_port), proxy on port $(proxy_port); Ctrl+C stops both."
if [ "${#ADOPTED[@]}" = 0 ]; then
  wait -n "${PIDS[@]}"
  exit $?
fi
# Until Ctrl+C, or until one of the servers ends.
while :; do
  for port in "${ADOPTED[@]}"; do
    if ! port_open "$port"; then
      echo "The server on port $port has stopped; stopping the other one." >&2
      exit 1
    fi
  done
  for pid in "${PIDS[@]}"; do kill -0 "$pid" 2>/dev/null || exit 1; done
  sleep 1 &
  wait $! 2>/dev/null
done
