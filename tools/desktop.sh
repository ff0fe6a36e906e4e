# Sourced by session.sh and run.sh: a private X display (Xvfb on a free display
# number) with the openbox window manager, and a fresh Wine prefix.
# Each process starts in a process group of its own, so a Ctrl+C at the terminal
# reaches only the script, which then stops them by process id in its own order.

desktop_xvfb_pid= desktop_wm_pid=

# desktop_start SCREEN DIR: Xvfb with one SCREEN (WxH) screen, then openbox;
# exports DISPLAY. Logs go to DIR. Fails, with Xvfb's log in DIR/xvfb.log,
# when Xvfb gives no display.
desktop_start() {
  local screen=$1 dir=$2
  set -m
  Xvfb -displayfd 3 -screen 0 "${screen}x24" -nolisten tcp 3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
  desktop_xvfb_pid=$!
  set +m
  for _ in $(seq 100); do
    [ -s "$dir/display" ] && break
    kill -0 "$desktop_xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$dir/display" ] || return 1
  export DISPLAY=":$(cat "$dir/display")"
  set -m
  openbox --sm-disable >"$dir/openbox.log" 2>&1 &
  desktop_wm_pid=$!
  set +m
}

# The first error line of Xvfb's log, for a one-line report.
desktop_xvfb_error() {
  sed -n 's/^(EE) \(..*\)$/\1/p' "$1/xvfb.log" | head -n 1
}

# desktop_stop: the window manager, then the display.
desktop_stop() {
  local pid
  for pid in "$desktop_wm_pid" "$desktop_xvfb_pid"; do
    [ -n "$pid" ] || continue
    kill "$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
  done
  desktop_wm_pid= desktop_xvfb_pid=
}

# desktop_wineboot DIR: makes the prefix named by WINEPREFIX. Mono and Gecko are
# left out: Nubrel needs neither, and their installers would ask questions.
desktop_wineboot() {
  WINEDLLOVERRIDES="mscoree,mshtml=" wineboot -i >"$1/wineboot.log" 2>&1
}
