#!/usr/bin/env bash
# Faults on the installed service under Wine: cores that exit while a start replaces them, and
# core.start, core.stop and the service's stop (the request helper.stop_service, or the stop
# control) racing each other. Every stop must end the process with exit code 0 and STOPPED,
# with no test core left alive.
#
# A pipe name taken by another process at start is covered by service_system_test.sh.
#
# usage: fault_test.sh SERVICE_EXE FAULT_CLIENT_EXE TESTCORE_EXE PROBE_EXE WORK_DIR
SERVICE_EXE=$1 FAULT_CLIENT_EXE=$2 TESTCORE_EXE=$3 PROBE_EXE=$4 WORK=$5 TAG=fault-test
source "$(dirname "${BASH_SOURCE[0]}")/load_lib.sh"

fault_client() {
  timeout 90 wine "$FAULT_CLIENT_EXE" "$@" </dev/null >"$WORK/fault.out" 2>>"$ERR"
  local rc=$?
  tr -d '\r' <"$WORK/fault.out" >&2
  return $rc
}

# The end of every stop: exit code 0, STOPPED with exit code 0, no core. A core left alive is
# ended with the prefix's processes, so that it does not count against the next round.
check_clean_stop() {  # WHAT
  check "$1: service process exit code 0" exit_code_was 0
  check "$1: state STOPPED with exit code 0" status_is "1 0 0"
  local left
  left=$(probe count-processes kest-testcore.exe | tr -d '\r')
  if [ "$left" = 0 ]; then
    note "ok: $1: no core left alive"
  else
    fail "$1: $left core(s) left alive after the service ended"
    "$REPO/scripts/wine-prefix" stop
    "$REPO/scripts/wine-prefix" start
  fi
}

note "preparing the prefix in $WINEPREFIX"
prepare_prefix
check "service installed" install_service

note "cores that exit by themselves while a start replaces them"
check "service runs" start_service
check "every replacing start succeeds and leaves one supervised core" \
  fault_client replace "$PIPE" "$KEY_WIN" "$CORE_WIN" 30

# Early and late stop requests, then the stop control, each against 8 clients starting and
# stopping cores.
for stop_after in 300 1500; do
  note "core.start and core.stop racing helper.stop_service sent after $stop_after ms"
  check "service runs ($stop_after)" start_service
  check "watching the service process" watch_exit
  check "every request answered until the stop" \
    fault_client race "$PIPE" "$KEY_WIN" "$CORE_WIN" 8 "$stop_after"
  check_clean_stop "helper.stop_service after $stop_after ms"
done

note "core.start and core.stop racing the stop control"
check "service runs (control)" start_service
check "watching the service process" watch_exit
fault_client race "$PIPE" "$KEY_WIN" "$CORE_WIN" 8 0 &
racer=$!
background+=("$racer")
sleep 1.5
w sc stop "$SERVICE" >/dev/null 2>&1
wait "$racer"
check "every request answered until the stop control" [ $? -eq 0 ]
check_clean_stop "stop control"
finish
