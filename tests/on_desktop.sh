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
# ran), and once in thousands of runs the 32-bit loader died of a signal as the
# process ended, after the test had passed (a crash in the program Wine reports,
# "wine: Unhandled ...", and exits with a code). Either run is made again, for
# up to two minutes: the test must then pass with a clean exit.
again() {
  [ "$SECONDS" -lt "$deadline" ] || return 1
  if [ "$status" -eq 1 ]; then
    grep -q '^ShellExecuteEx failed' "$out" && ! grep -q '^\[==========\]' "$out"
  else
    [ "$status" -gt 128 ] && grep -q '^\[  PASSED  \]' "$out" && ! grep -q '^wine: Unhandled' "$out"
  fi
}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
deadline=$((SECONDS + 120))
while true; do
  status=0
  "$@" >"$out" 2>&1 || status=$?
  again || break
  sleep 0.5
done
cat "$out"
exit "$status"
