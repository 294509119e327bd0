#!/usr/bin/env bash
# Load on the installed service under Wine: 64 concurrent clients send a mix of well-formed and
# malformed frames (kest-load-client checks every outcome and the service's handle count and
# private bytes before and after); the service must keep serving and stop cleanly afterwards.
#
# usage: load_test.sh SERVICE_EXE LOAD_CLIENT_EXE TESTCORE_EXE PROBE_EXE WORK_DIR
SERVICE_EXE=$1 LOAD_CLIENT_EXE=$2 TESTCORE_EXE=$3 PROBE_EXE=$4 WORK=$5 TAG=load-test
source "$(dirname "${BASH_SOURCE[0]}")/load_lib.sh"

CLIENTS=${KEST_LOAD_CLIENTS:-64}
ROUNDS=${KEST_LOAD_ROUNDS:-5}

note "preparing the prefix in $WINEPREFIX"
prepare_prefix
check "service installed" install_service
check "service runs" start_service

note "$CLIENTS clients, $ROUNDS rounds of ten kinds of frame each"
timeout 240 wine "$LOAD_CLIENT_EXE" "$PIPE" "$SERVICE" "$KEY_WIN" "$DIGEST" "$CLIENTS" "$ROUNDS" \
  </dev/null >"$WORK/load.out" 2>>"$ERR"
rc=$?
tr -d '\r' <"$WORK/load.out" >&2
check "every frame got its outcome, handles and memory flat, still serving" [ "$rc" -eq 0 ]
check "still running after the load" status_is "4 0 0"

check "watching the service process" watch_exit
w sc stop "$SERVICE" >/dev/null 2>&1
check "the stop control still ends the service with exit code 0" exit_code_was 0
check "state STOPPED with exit code 0" status_is "1 0 0"
finish
