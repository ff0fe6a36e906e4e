# Sourced by session.sh and run.sh: a private X display (Xvfb on a free display
# number) with the openbox window manager, and a fresh Wine prefix. run.sh
# brings its own display and starts only the window manager here.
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
  desktop_wait_display "$desktop_xvfb_pid" "$dir/display" || return 1
  export DISPLAY=":$(cat "$dir/display")"
  desktop_wm_start "$dir"
}

# desktop_wait_display PID FILE: waits up to 10 s for the X server PID, started
# with -displayfd, to write its display number into FILE; fails when it does not.
desktop_wait_display() {
  for _ in $(seq 100); do
    [ -s "$2" ] && return 0
    kill -0 "$1" 2>/dev/null || break
    sleep 0.1
  done
  [ -s "$2" ]
}

# desktop_wm_start DIR [CONFIG]: openbox on $DISPLAY, its log in DIR; with
# CONFIG, that rc.xml instead of the user's or the system's.
desktop_wm_start() {
  set -m
  openbox --sm-disable ${2:+--config-file "$2"} >"$1/openbox.log" 2>&1 &
  desktop_wm_pid=$!
  set +m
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
