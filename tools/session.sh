#!/usr/bin/env bash
# Runs a command inside private desktops: each its own Xvfb display, the openbox
# window manager, a throwaway Wine prefix and its wineserver, all stopped by
# process id after.
#   tools/session.sh [--screen WxH] [--desktops N] COMMAND...
# The command gets the first desktop's DISPLAY and WINEPREFIX, with WINEDEBUG and
# WINEDLLOVERRIDES. With several, NUBREL_DESKTOPS names a folder that holds
# K.env for each desktop K (0 to N-1) and resources.json, which offers them to
# CTest as resources of the type "desktops" (see tests/on_desktop.sh).
set -euo pipefail
screen=1920x1080 count=1
while [ $# -gt 0 ]; do
  case "$1" in
    --screen) screen=$2; shift 2 ;;
    --desktops) count=$2; shift 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: $0 [--screen WxH] [--desktops N] COMMAND..." >&2; exit 2; }
[[ $count =~ ^[1-9][0-9]?$ ]] || { echo "--desktops takes a number from 1 to 99" >&2; exit 2; }

"$(dirname "$0")/install-deps.sh"
. "$(dirname "$0")/desktop.sh"

work=$(mktemp -d /tmp/nubrel-session.XXXXXX)
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
x_pids=() wm_pids=() server_pids=()

# Each prefix's wineserver first (it ends every Wine process of that prefix),
# then the window managers and displays.
cleanup() {
  set +e
  local k pid stops=()
  for ((k = 0; k < count; k++)); do
    [ -d "$work/$k/prefix" ] || continue
    { WINEPREFIX="$work/$k/prefix" wineserver -k; WINEPREFIX="$work/$k/prefix" wineserver -w; } \
      2>/dev/null &
    stops+=($!)
  done
  for pid in "${stops[@]}"; do wait "$pid"; done
  for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null; done
  for ((k = 0; k < ${#x_pids[@]}; k++)); do
    desktop_wm_pid=${wm_pids[k]} desktop_xvfb_pid=${x_pids[k]}
    desktop_stop
  done
  wait 2>/dev/null
  for ((k = 0; k < count; k++)); do rm -rf "$work/$k" & done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for ((k = 0; k < count; k++)); do
  mkdir "$work/$k"
  desktop_start "$screen" "$work/$k" ||
    { echo "Xvfb did not start" >&2; cat "$work/$k/xvfb.log" >&2; exit 1; }
  x_pids+=("$desktop_xvfb_pid") wm_pids+=("$desktop_wm_pid")
done

# One fresh prefix, made ready for tests; the other desktops get copies of it,
# which takes a second where making one takes twenty.
export WINEPREFIX=$work/0/prefix
desktop_wineboot "$work/0" || { cat "$work/0/wineboot.log" >&2; exit 1; }
# A crash ends the process at once, with Wine's one line about it, instead of
# waiting in winedbg, which outlives the test and keeps the desktop up. With no
# Debugger value Wine still starts winedbg; an empty one starts nothing. Both
# views: a plain "wine reg" runs as a 32-bit program here and sees the 32-bit one only.
for view in 64 32; do
  wine reg add 'HKLM\Software\Microsoft\Windows NT\CurrentVersion\AeDebug' /v Debugger \
    /t REG_SZ /d '' /f /reg:$view >/dev/null
done
wineserver -w
copies=()
for ((k = 1; k < count; k++)); do
  cp -a "$work/0/prefix" "$work/$k/prefix" &
  copies+=($!)
done
for pid in "${copies[@]}"; do wait "$pid"; done

ids=() warm_pids=()
for ((k = 0; k < count; k++)); do
  export DISPLAY=:$(cat "$work/$k/display") WINEPREFIX=$work/$k/prefix
  # A warm wineserver for the whole run makes every Wine process start fast.
  wineserver -p >/dev/null 2>&1 &
  server_pids+=($!)
  # The prefix's own services start with the first process and inherit its
  # output: start them now, so no test's output pipe is held open by them.
  { wine cmd /c exit </dev/null >/dev/null 2>&1 || true; } &
  warm_pids+=($!)
  printf 'export DISPLAY=%q WINEPREFIX=%q\n' "$DISPLAY" "$WINEPREFIX" >"$work/$k.env"
  ids+=("{\"id\": \"$k\", \"slots\": 1}")
done
wait "${warm_pids[@]}"
# The prefixes' gigabytes, just written, go to disk now: else the first flush
# of a test's program waits for all of it.
sync
(IFS=,; echo "{\"version\": {\"major\": 1, \"minor\": 0}, \"local\": [{\"desktops\": [${ids[*]}]}]}") \
  >"$work/resources.json"

. "$work/0.env"
[ "$count" -eq 1 ] || export NUBREL_DESKTOPS=$work
status=0
"$@" || status=$?
exit $status
