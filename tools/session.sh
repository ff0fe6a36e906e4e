#!/usr/bin/env bash
# Runs a command inside a private desktop: its own Xvfb display, the openbox
# window manager and a throwaway Wine prefix, all stopped by process id after.
#   tools/session.sh [--screen WxH] [--keep-display] COMMAND...
# Exports DISPLAY, WINEPREFIX, WINEDEBUG and WINEDLLOVERRIDES to the command.
set -euo pipefail
screen=1920x1080
if [ "${1:-}" = "--screen" ]; then screen=$2; shift 2; fi
[ $# -gt 0 ] || { echo "usage: $0 [--screen WxH] COMMAND..." >&2; exit 2; }

"$(dirname "$0")/install-deps.sh"

work=$(mktemp -d /tmp/nubrel-session.XXXXXX)
xvfb_pid= wm_pid= server_pid=
cleanup() {
  set +e
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
  fi
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(cat "$work/display")"

openbox --sm-disable >"$work/openbox.log" 2>&1 &
wm_pid=$!

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
wineboot -i >"$work/wineboot.log" 2>&1 || { cat "$work/wineboot.log" >&2; exit 1; }
# A crash ends the process at once instead of waiting in a debugger.
wine reg delete 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
wine reg delete 'HKLM\Software\Wow6432Node\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger /f >/dev/null 2>&1 || true
wineserver -w
# A warm wineserver for the whole run makes every Wine process start fast.
wineserver -p >/dev/null 2>&1 &
server_pid=$!
# The prefix's own services start with the first process and inherit its
# output: start them now, so no test's output pipe is held open by them.
wine cmd /c exit </dev/null >/dev/null 2>&1 || true

status=0
"$@" || status=$?
exit $status
