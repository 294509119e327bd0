#!/usr/bin/env bash
# The real service in the service control manager of a private Wine prefix, driven from
# outside through kest-helperctl, sc and kest-service-probe.
#
# usage: service_system_test.sh SERVICE_EXE HELPERCTL_EXE TESTCORE_EXE PROBE_EXE WORK_DIR
#
# The prefix lives in WORK_DIR (separate from the one ctest keeps alive, since this test
# restarts its wineserver to pass environment variables to services). Every wait is bounded;
# the services and the wineserver are stopped on every way out.
set -uo pipefail

SERVICE_EXE=$1 HELPERCTL_EXE=$2 TESTCORE_EXE=$3 PROBE_EXE=$4 WORK=$5
REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
mkdir -p "$WORK"
WORK=$(cd "$WORK" && pwd)
export KEST_WINEPREFIX="$WORK/wineprefix"
source "$REPO/scripts/wine-env"

SESSION_ENV='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
SERVICE=KestHelperService
DEV_SERVICE=KestHelperServiceDev
DEV_EXE="$WORK/bin/KestHelperServiceDev.exe"
TMP_DIR="$WINEPREFIX/drive_c/kest-system-tmp"
KEY_FILE="$WORK/key.txt"
OUT="$WORK/out"
failures=0
installed=()
holders=()

note() { printf '%s\n' "system-test: $*" >&2; }
fail() {
  printf '%s\n' "FAIL: $*" >&2
  failures=$((failures + 1))
}
# check DESCRIPTION COMMAND...: a failed COMMAND counts as a failure of the test.
check() {
  local what=$1
  shift
  if "$@"; then note "ok: $what"; else fail "$what"; fi
}

w() { timeout 60 wine "$@" </dev/null; }
probe() { timeout 90 wine "$PROBE_EXE" "$@" </dev/null 2>>"$OUT.err"; }
winpath() { timeout 60 winepath -w "$1" 2>/dev/null; }

wine_restart() {
  "$REPO/scripts/wine-prefix" stop
  timeout 60 wineserver -w 2>/dev/null || true
  "$REPO/scripts/wine-prefix" start
}

cleanup() {
  for h in "${holders[@]}"; do kill "$h" 2>/dev/null; done
  for s in "${installed[@]}"; do
    w sc stop "$s" >/dev/null 2>&1
    w sc delete "$s" >/dev/null 2>&1
  done
  "$REPO/scripts/wine-prefix" stop
}
trap cleanup EXIT
trap 'exit 130' INT TERM

set_env() { w reg add "$SESSION_ENV" /v "$1" /t REG_SZ /d "$2" /f >/dev/null 2>&1; }
unset_env() { w reg delete "$SESSION_ENV" /v "$1" /f >/dev/null 2>&1 || true; }

install_service() {  # NAME EXE
  w sc delete "$1" >/dev/null 2>&1  # a leftover of an interrupted run
  w sc create "$1" binPath= "$(winpath "$2")" >/dev/null 2>&1 || return 1
  installed+=("$1")
}

# ctl SERVICE VERB ARGS...: one request through kest-helperctl; the response goes to $OUT.
ctl() {
  local service=$1
  shift
  timeout 60 wine "$HELPERCTL_EXE" "$@" --key-file "$KEY_WIN" --service "$service" \
    </dev/null >"$OUT" 2>>"$OUT.err"
}
ok_response() { grep -q '"ok":true' "$OUT"; }
error_code() { grep -q "\"code\":\"$1\"" "$OUT"; }

# Waits until the pipe answers (any response, even a refusal), at most about 30 seconds.
wait_for_pipe() {
  local service=$1
  for _ in $(seq 1 60); do
    ctl "$service" ping
    [ $? -ne 2 ] && return 0
    sleep 0.5
  done
  return 1
}

# Waits until RecentLog holds a line equal to $2, at most about 30 seconds.
wait_for_log_line() {
  local service=$1 line=$2
  for _ in $(seq 1 60); do
    ctl "$service" logs && python3 -c '
import json, sys
sys.exit(0 if sys.argv[2] in json.load(open(sys.argv[1], encoding="utf-8"))["data"] else 1)
' "$OUT" "$line" && return 0
    sleep 0.5
  done
  return 1
}

start_service() {  # NAME [ARGS...]
  local name=$1
  shift
  w sc start "$name" "$@" >/dev/null 2>&1
  probe wait-state "$name" 4 30000 >/dev/null
}

# Starts kest-service-probe watching the service's process; its output goes to $WORK/exit-$1.
watch_exit() {
  local f="$WORK/exit-$1"
  rm -f "$f"
  (timeout 120 wine "$PROBE_EXE" exit-code "$1" 90000 </dev/null >"$f" 2>>"$OUT.err") &
  for _ in $(seq 1 100); do
    grep -q '^watching' "$f" 2>/dev/null && return 0
    sleep 0.2
  done
  return 1
}
exit_code_was() {  # NAME CODE
  wait
  tr -d '\r' <"$WORK/exit-$1" | grep -qx "exit $2"
}
status_is() { [ "$(probe status "$1" | tr -d '\r')" = "$2" ]; }
no_core_running() { [ "$(probe count-processes kest-testcore.exe | tr -d '\r')" = "0" ]; }
log_lines() { [ -f "$1" ] && wc -l <"$1" || echo 0; }

# ---------------------------------------------------------------------------------------
note "preparing the prefix in $WINEPREFIX"
rm -rf "${WORK:?}/bin" "$OUT" "$OUT.err"
mkdir -p "$WORK/bin"
cp "$SERVICE_EXE" "$DEV_EXE"
"$REPO/scripts/wine-prefix" start
mkdir -p "$TMP_DIR"
rm -f "$TMP_DIR"/quillon_*.log
KEY=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
(umask 077 && printf '%s\n' "$KEY" >"$KEY_FILE")
KEY_WIN=$(winpath "$KEY_FILE")
CORE_WIN=$(winpath "$TESTCORE_EXE")
DIGEST=$(sha256sum "$TESTCORE_EXE" | cut -d' ' -f1)
TMP_WIN=$(winpath "$TMP_DIR")

note "started from a console, the program explains that it runs only as a service"
timeout 60 wine "$SERVICE_EXE" </dev/null >"$OUT" 2>"$WORK/console.err"
rc=$?
check "console start exits with 1" [ "$rc" -eq 1 ]
check "console start prints the dispatcher error 1063" \
  grep -qE '^Error: .*\(os error 1063\)' "$WORK/console.err"

set_env HELPER_AUTH_KEY "$KEY"
# Services run as the prefix's one user, whose own TMP and TEMP win over the machine's.
for scope in "$SESSION_ENV" 'HKCU\Environment'; do
  for var in TMP TEMP; do
    w reg add "$scope" /v "$var" /t REG_SZ /d "$TMP_WIN" /f >/dev/null 2>&1
  done
done
unset_env HELPER_PIPE_NAME
unset_env HELPER_SERVICE_NAME
wine_restart
check "service installed" install_service "$SERVICE" "$SERVICE_EXE"
check "dev service installed" install_service "$DEV_SERVICE" "$DEV_EXE"

note "a session: ping, logs, core, priority, stop"
# Start arguments are accepted and change nothing.
check "service runs" start_service "$SERVICE" --ignored start arguments
check "pipe answers" wait_for_pipe "$SERVICE"
check "ping is ok" ctl "$SERVICE" ping
check "ping returns the built-in digest" grep -q "$DIGEST" "$OUT"
check "logs show the loaded key" wait_for_log_line "$SERVICE" "Auth key initialized"
check "core starts" ctl "$SERVICE" start "$CORE_WIN" "emit:abc,sleep"
# "emit:abc" writes "a\r\nb\nc": two whole lines while the core runs; the last one, without a
# line feed, is complete only when the core's output ends.
for line in a b; do
  check "core stderr line '$line' reaches the logs" wait_for_log_line "$SERVICE" "$line"
done
check "priority raised" ctl "$SERVICE" priority kest-testcore.exe on
check "priority restored" ctl "$SERVICE" priority kest-testcore.exe off
check "core stops" ctl "$SERVICE" stop
check "no core left after core.stop" no_core_running
check "the core's last, unterminated line reaches the logs" wait_for_log_line "$SERVICE" c

note "helper.stop_service stops the core, reports STOPPED and exits with 0"
check "core starts again" ctl "$SERVICE" start "$CORE_WIN" "sleep"
check "watching the service process" watch_exit "$SERVICE"
check "stop-service answers ok" ctl "$SERVICE" stop-service
check "service process exit code 0" exit_code_was "$SERVICE" 0
check "no core left after stop-service" no_core_running
check "state STOPPED with exit code 0" status_is "$SERVICE" "1 0 0"

note "the stop control stops the core, reports STOPPED and exits with 0"
check "service runs again" start_service "$SERVICE"
check "pipe answers again" wait_for_pipe "$SERVICE"
check "core starts for the stop control" ctl "$SERVICE" start "$CORE_WIN" "sleep"
check "watching the service process" watch_exit "$SERVICE"
w sc stop "$SERVICE" >/dev/null 2>&1
check "service process exit code 0 after sc stop" exit_code_was "$SERVICE" 0
check "no core left after sc stop" no_core_running
check "state STOPPED with exit code 0 after sc stop" status_is "$SERVICE" "1 0 0"

note "a pipe name taken by another process ends the service with 1066/1 and one log line"
log="$TMP_DIR/quillon_helper_error.log"
before=$(log_lines "$log")
(timeout 120 wine "$PROBE_EXE" hold-pipe '\\.\pipe\Kest.Helper' 90000 </dev/null \
  >"$WORK/holder" 2>>"$OUT.err") &
holders+=($!)
for _ in $(seq 1 100); do grep -q holding "$WORK/holder" 2>/dev/null && break; sleep 0.2; done
w sc start "$SERVICE" >/dev/null 2>&1
check "taken pipe: STOPPED 1066/1" probe wait-state "$SERVICE" 1 30000
check "taken pipe: exit codes 1066 and 1" status_is "$SERVICE" "1 1066 1"
check "taken pipe: exactly one new log line" [ "$(log_lines "$log")" -eq $((before + 1)) ]
check "taken pipe: the line names the busy pipe" \
  grep -qE '^\[[1-9][0-9]*\] service error: .+ \(os error 231\)$' "$log"
kill "${holders[@]}" 2>/dev/null
wait

note "a pipe name without the pipe prefix ends the service with 1066/1 and one log line"
set_env HELPER_PIPE_NAME KestNoPrefix
wine_restart
before=$(log_lines "$log")
w sc start "$SERVICE" >/dev/null 2>&1
check "bad name: STOPPED 1066/1" probe wait-state "$SERVICE" 1 30000
check "bad name: exit codes 1066 and 1" status_is "$SERVICE" "1 1066 1"
check "bad name: exactly one new log line" [ "$(log_lines "$log")" -eq $((before + 1)) ]
check "bad name: the line carries an os error" \
  bash -c "tail -n 1 '$log' | grep -qE '^\[[1-9][0-9]*\] service error: .+ \(os error [0-9]+\)$'"
check "bad name: no dev log file" [ ! -e "$TMP_DIR/quillon_dev_helper_error.log" ]
unset_env HELPER_PIPE_NAME

note "a missing or invalid key leaves every request UNAUTHORIZED"
for key_case in missing invalid; do
  if [ "$key_case" = missing ]; then unset_env HELPER_AUTH_KEY; else set_env HELPER_AUTH_KEY "${KEY:0:10}zz"; fi
  wine_restart
  check "$key_case key: service runs" start_service "$SERVICE"
  check "$key_case key: pipe answers" wait_for_pipe "$SERVICE"
  for verb in ping logs stop stop-service; do
    ctl "$SERVICE" "$verb"
    check "$key_case key: $verb is UNAUTHORIZED" error_code UNAUTHORIZED
  done
  check "$key_case key: still running after the refused stop-service" status_is "$SERVICE" "4 0 0"
  check "watching the service process" watch_exit "$SERVICE"
  w sc stop "$SERVICE" >/dev/null 2>&1
  check "$key_case key: stopped by sc stop" exit_code_was "$SERVICE" 0
done
set_env HELPER_AUTH_KEY "$KEY"

note "the Dev variant ends when its core exits"
wine_restart
check "dev service runs" start_service "$DEV_SERVICE"
check "dev pipe answers" wait_for_pipe "$DEV_SERVICE"
check "watching the dev service process" watch_exit "$DEV_SERVICE"
check "dev core starts" ctl "$DEV_SERVICE" start "$CORE_WIN" "sleep:500,exit:0"
check "dev service process ends with 0 after its core" exit_code_was "$DEV_SERVICE" 0

if [ "$failures" -ne 0 ]; then
  note "$failures check(s) failed"
  [ -s "$OUT.err" ] && { note "stderr of the tools:"; tail -n 40 "$OUT.err" >&2; }
  exit 1
fi
note "all checks passed"
