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
. "$(dirname "$0")/desktop.sh"

work=$(mktemp -d /tmp/nubrel-session.XXXXXX)
server_pid=
cleanup() {
  set +e
  if [ -n "${WINEPREFIX:-}" ] && [ -d "$WINEPREFIX" ]; then
    wineserver -k 2>/dev/null
    wineserver -w 2>/dev/null
  fi
  [ -n "$server_pid" ] && kill "$server_pid" 2>/dev/null
  desktop_stop
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

desktop_start "$screen" "$work" || { echo "Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }

export WINEPREFIX="$work/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
desktop_wineboot "$work" || { cat "$work/wineboot.log" >&2; exit 1; }
# A crash ends the process at once, with Wine's one line about it, instead of
# waiting in winedbg, which outlives the test and keeps the desktop up. With no
# Debugger value Wine still starts winedbg; an empty one starts nothing. Both
# views: a plain "wine reg" runs as a 32-bit program here and sees the 32-bit one only.
for view in 64 32; do
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d '' /f /reg:$view >/dev/null
done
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
