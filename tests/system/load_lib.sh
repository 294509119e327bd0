# Shared by load_test.sh and fault_test.sh (sourced): a private Wine prefix under WORK with the
# real service installed, every wait bounded, and cleanup on every way out.
#
# The sourcing script sets SERVICE_EXE, TESTCORE_EXE, PROBE_EXE, WORK and TAG, then calls
# prepare_prefix and install_service.
set -uo pipefail

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
export KEST_WINEPREFIX="$WORK/wineprefix"
source "$REPO/scripts/wine-env"

SESSION_ENV='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
SERVICE=KestHelperService
PIPE='\\.\pipe\Kest.Helper'
KEY_FILE="$WORK/key.txt"
ERR="$WORK/tools.err"
failures=0
installed=()
background=()

note() { printf '%s\n' "$TAG: $*" >&2; }
fail() {
  printf '%s\n' "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # DESCRIPTION COMMAND...: a failed COMMAND counts as a failure of the test
  local what=$1
  shift
  if "$@"; then note "ok: $what"; else fail "$what"; fi
}

w() { timeout 60 wine "$@" </dev/null; }
probe() { timeout 90 wine "$PROBE_EXE" "$@" </dev/null 2>>"$ERR"; }
winpath() { timeout 60 winepath -w "$1" 2>/dev/null; }

cleanup() {
  for p in "${background[@]}"; do kill "$p" 2>/dev/null; done
  for s in "${installed[@]}"; do
    w sc stop "$s" >/dev/null 2>&1
    w sc delete "$s" >/dev/null 2>&1
  done
  "$REPO/scripts/wine-prefix" stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Starts the prefix with a fresh random key in the services' environment.
prepare_prefix() {
  rm -f "$ERR"
  "$REPO/scripts/wine-prefix" start
  KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
  (umask 077 && printf '%s\n' "$KEY" >"$KEY_FILE")
  KEY_WIN=$(winpath "$KEY_FILE")
  CORE_WIN=$(winpath "$TESTCORE_EXE")
  DIGEST=$(sha256sum "$TESTCORE_EXE" | cut -d' ' -f1)
  w reg add "$SESSION_ENV" /v HELPER_AUTH_KEY /t REG_SZ /d "$KEY" /f >/dev/null 2>&1
  for var in HELPER_PIPE_NAME HELPER_SERVICE_NAME; do
    w reg delete "$SESSION_ENV" /v "$var" /f >/dev/null 2>&1 || true
  done
  # Services see the Session Manager environment only after a wineserver restart.
  "$REPO/scripts/wine-prefix" stop
  timeout 60 wineserver -w 2>/dev/null || true
  "$REPO/scripts/wine-prefix" start
}

install_service() {
  w sc delete "$SERVICE" >/dev/null 2>&1  # a leftover of an interrupted run
  w sc create "$SERVICE" binPath= "$(winpath "$SERVICE_EXE")" >/dev/null 2>&1 || return 1
  installed+=("$SERVICE")
}

# Starts the service and waits (bounded) until it runs and its pipe exists.
start_service() {
  w sc start "$SERVICE" >/dev/null 2>&1
  probe wait-state "$SERVICE" 4 30000 >/dev/null || return 1
}

# Starts kest-service-probe watching the service's process; its output goes to $WORK/exit.
watch_exit() {
  rm -f "$WORK/exit"
  (timeout 120 wine "$PROBE_EXE" exit-code "$SERVICE" 90000 </dev/null >"$WORK/exit" 2>>"$ERR") &
  WATCHER=$!
  background+=("$WATCHER")
  for _ in $(seq 1 100); do
    grep -q '^watching' "$WORK/exit" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
exit_code_was() {  # CODE
  wait "$WATCHER" 2>/dev/null
  tr -d '\r' <"$WORK/exit" | grep -qx "exit $1"
}
status_is() { [ "$(probe status "$SERVICE" | tr -d '\r')" = "$1" ]; }

finish() {
  if [ "$failures" -ne 0 ]; then
    note "$failures check(s) failed"
    [ -s "$ERR" ] && { note "stderr of the tools:"; tail -n 40 "$ERR" >&2; }
    exit 1
  fi
  note "all checks passed"
  exit 0
}
