#!/usr/bin/env bash
# Runs one test on the private desktop CTest handed it, and keeps that desktop's
# Wine desktop process up from its first test to the end of the run.
#   tests/on_desktop.sh PROBE COMMAND...
# CTest run with tools/session.sh's resources.json names the desktop in
# CTEST_RESOURCE_GROUP_0_DESKTOPS ("id:K,slots:1"); without one, the test runs
# on the DISPLAY and WINEPREFIX it was given.
set -euo pipefail
probe=$1; shift
if [ -n "${CTEST_RESOURCE_GROUP_0_DESKTOPS:-}" ]; then
  id=${CTEST_RESOURCE_GROUP_0_DESKTOPS#id:}
  . "$NUBREL_DESKTOPS/${id%%,*}.env"
fi
# Wine ends the prefix's desktop process about 3 s after its last user, and a
# program started while it goes down can hang: in a session's prefix one quiet
# user stays until the prefix's wineserver ends it with the session. A desktop
# runs one test at a time, so no two tests start it at once.
if [ -n "${WINEPREFIX:-}" ]; then
  keeper=$WINEPREFIX/keepalive.pid
  if [ ! -e "$keeper" ] || ! kill -0 "$(cat "$keeper")" 2>/dev/null; then
    python3 "$(dirname "$0")/keepalive.py" "$probe" "$keeper"
  fi
fi
[ "$(basename "$1")" = wine ] || exec "$@"
# A unit test is one Wine process. On a loaded machine wine now and then fails
# to start a program at all ("ShellExecuteEx failed", exit 1, before the program
# ran): such a start is made again, for up to two minutes.
out=$(mktemp)
trap 'rm -f "$out"' EXIT
deadline=$((SECONDS + 120))
while true; do
  status=0
  "$@" >"$out" 2>&1 || status=$?
  [ "$status" -eq 1 ] && [ "$SECONDS" -lt "$deadline" ] && grep -q '^ShellExecuteEx failed' "$out" &&
    ! grep -q '^\[==========\]' "$out" || break
  sleep 0.5
done
cat "$out"
exit "$status"
