#!/usr/bin/env bash
# Installs what is needed, builds Nubrel and runs it under Wine on the current
# X display. Without a display it runs on a private one, shown in a web browser:
# it prints the address to open, and stops everything it started when Nubrel
# exits or at Ctrl+C, SIGTERM or SIGHUP (which end Nubrel's session as a log-off
# does: the next start offers the drawing back). There Nubrel is kept maximised,
# the screen takes the size of the browser window and follows it, a Nubrel that
# dies is started again (it then offers its drawing back), and the addresses it
# opens show in the page.
#   tools/run.sh [x64|x86]        (the 64-bit build unless told)
# Without a display: NUBREL_SCREEN is the screen's size until the browser asks
# for one (1280x800), NUBREL_PORT the first port tried for the page (6080; the
# next free one when it is taken), NUBREL_END_WAIT the seconds Wine may take to
# end the session when run.sh is told to stop (5). Everything listens on
# 127.0.0.1 only, and only clients with the display's cookie reach it. Wine
# uses $WINEPREFIX, or ~/.wine. Nubrel starts in the prefix's Documents folder
# (else the home), where its save dialog then opens. Wine's own output stays off
# the terminal unless WINEDEBUG asks for some (is set, and not to -all).
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${1:-x64}
case "$preset" in
  x64|x86) ;;
  *) echo "usage: $0 [x64|x86]" >&2; exit 2 ;;
esac
tools/install-deps.sh
# One build of a tree at a time: runs side by side (the tests start several)
# would otherwise configure it at once, and one of them fail.
mkdir -p build
(
  flock 9
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j"$(nproc)" --target nubrel refit
) 9>"build/.run-$preset.lock"
exe=$PWD/build/$preset/nubrel.exe
# Whether the user asked for Wine's messages: a WINEDEBUG that is not -all.
wine_talks=
[ "${WINEDEBUG:--all}" = -all ] || wine_talks=yes
prefix=${WINEPREFIX:-$HOME/.wine}

# The folder Nubrel starts in, which its save dialog opens (it names none of its
# own): the prefix's Documents folder, else the home.
documents() {
  local user
  for user in "${USER:-}" "$(id -un)"; do
    [ -n "$user" ] && [ -d "$prefix/drive_c/users/$user/Documents" ] &&
      { echo "$prefix/drive_c/users/$user/Documents"; return; }
  done
  echo "$HOME"
}

if [ -n "${DISPLAY:-}" ]; then
  cd "$(documents)"
  [ -z "$wine_talks" ] || exec wine "$exe"
  exec wine "$exe" >/dev/null 2>&1
fi

. tools/desktop.sh
. tools/run_end.sh
. tools/run_wine.sh
screen=${NUBREL_SCREEN:-1280x800}
first_port=${NUBREL_PORT:-6080}
novnc=/usr/share/novnc

fail() { echo "$*" >&2; exit 1; }

[[ $first_port =~ ^[0-9]{1,5}$ ]] && [ "$first_port" -ge 1 ] && [ "$first_port" -le 65535 ] ||
  fail "NUBREL_PORT is '$first_port': it must be a port number from 1 to 65535."
for cmd in Xvnc vncpasswd xauth mcookie openbox websockify wine wineserver xdotool setpriv; do
  command -v "$cmd" >/dev/null || fail "$cmd is missing: run tools/install-deps.sh as root."
done
[ -f "$novnc/vnc.html" ] || fail "noVNC is missing ($novnc/vnc.html): run tools/install-deps.sh as root."
# Wine's loader of the build's own kind runs the program in its own process, so
# the shell sees how that process ended: "wine" may start a 64-bit one apart,
# and then reports 0 for a program killed with SIGKILL.
case "$preset" in
  x64) loader=/usr/lib/wine/wine64 ;;
  x86) loader=/usr/lib/wine/wine ;;
esac
[ -x "$loader" ] || fail "$loader is missing: run tools/install-deps.sh as root."
wine_dir=${loader%/*}

# Whether anything listens on TCP port $1, on any address.
port_taken() {
  awk -v p="$(printf ':%04X' "$1")" '$4 == "0A" && substr($2, length($2) - 4) == p { f = 1 }
    END { exit !f }' /proc/net/tcp /proc/net/tcp6 2>/dev/null
}

# Whether process $1 itself listens on 127.0.0.1:$2.
listening_as() {
  local inodes
  inodes=$(find "/proc/$1/fd" -lname 'socket:*' -printf '%l\n' 2>/dev/null | tr -dc '0-9\n')
  awk -v want="0100007F:$(printf '%04X' "$2")" -v inodes="$inodes" '
    BEGIN { n = split(inodes, list, "\n"); for (i = 1; i <= n; i++) mine[list[i]] = 1 }
    $2 == want && $4 == "0A" && ($10 in mine) { f = 1 }
    END { exit !f }' /proc/net/tcp
}

run_remove_dead
work=$(mktemp -d "${TMPDIR:-/tmp}/nubrel-run.XXXXXX")
run_lock_hold "$work"
nubrel_pid= refit_pid= x_pid= web_pid= own_server= told_to_stop=

# Closes the window as a user would, so that Nubrel removes its working folder;
# kills it only when it does not go.
stop_nubrel() {
  local win
  if kill -0 "$nubrel_pid" 2>/dev/null; then
    win=$(xdotool search --name '^Nubrel$' 2>/dev/null | head -n 1)
    [ -z "$win" ] || xdotool windowactivate --sync "$win" key --clearmodifiers alt+F4 2>/dev/null
    for _ in $(seq 50); do kill -0 "$nubrel_pid" 2>/dev/null || break; sleep 0.1; done
    kill -- "-$nubrel_pid" 2>/dev/null
  fi
  wait "$nubrel_pid" 2>/dev/null
}

# Stops what started as the leader of its own process group, with what it forked.
stop_group() {
  [ -n "$1" ] || return 0
  kill -- "-$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

cleanup() {
  set +e
  trap '' INT TERM HUP  # a second Ctrl+C must not cut this short
  # Told to stop, Nubrel keeps its drawing for the next start, as at a log-off.
  [ -z "$nubrel_pid" ] || [ -z "$told_to_stop" ] || run_end_session
  [ -z "$nubrel_pid" ] || stop_nubrel
  stop_group "$refit_pid"
  stop_group "$web_pid"
  # Wine's own processes end a few seconds after the last program; the display
  # must outlive them. A server that was running before this run is left alone.
  [ -z "$own_server" ] || timeout 15 wineserver -w 2>/dev/null
  desktop_stop
  stop_group "$x_pid"
  rm -rf "$work"
}
trap cleanup EXIT
trap 'told_to_stop=1; exit 130' INT TERM
trap 'told_to_stop=1; exit 129' HUP

# Random for each run. VNC authentication uses only the first 8 characters.
chars=ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789
password=
for _ in 1 2 3 4 5 6 7 8; do password+=${chars:SRANDOM % ${#chars}:1}; done
# The password and the X cookie go through pipes, never on a command line. The
# cookie's entry names no display, so it serves whichever display Xvnc picks.
(
  umask 077
  printf '%s\n' "$password" | vncpasswd -f >"$work/passwd"
  : >"$work/xauth"
  printf 'ffff 0000  0000  0012 %s 0010 %s\n' \
    "$(printf MIT-MAGIC-COOKIE-1 | od -An -tx1 | tr -d ' \n')" "$(mcookie)" |
    xauth -q -f "$work/xauth" nmerge -
) || fail "Could not write the VNC password and the X cookie into $work."
export XAUTHORITY=$work/xauth

# The X server and the VNC server in one, on the first free display and VNC port.
# Its frame clock sends a change after idle half a frame late (8 ms at its default
# 60 frames a second): 500 cuts a pointer move's way to the page from 11 ms to 3.
# Servers and Nubrel start in process groups of their own (set -m): Ctrl+C at the
# terminal reaches only this script, which then stops them in order, Nubrel first.
vnc_port=
for ((port = 5900; port <= 5999; port++)); do
  port_taken "$port" && continue
  : >"$work/display"
  set -m
  "${with_run[@]}" Xvnc -displayfd 3 -geometry "$screen" -depth 24 -nolisten tcp -auth "$XAUTHORITY" \
    -rfbport "$port" -interface 127.0.0.1 -SecurityTypes VncAuth \
    -rfbauth "$work/passwd" -desktop Nubrel -FrameRate 500 \
    3>"$work/display" </dev/null >"$work/xvnc.log" 2>&1 8>&- &
  x_pid=$!
  set +m
  if desktop_wait_display "$x_pid" "$work/display"; then vnc_port=$port; break; fi
  kill "$x_pid" 2>/dev/null || true
  wait "$x_pid" 2>/dev/null || true
  x_pid=
  # Taken since the look above: try the next one.
  grep -q 'Address already in use' "$work/xvnc.log" || break
done
if [ -z "$vnc_port" ]; then
  why=$(sed -n '/^(EE) Fatal server error:$/d; s/^(EE) \(..*\)$/\1/p' "$work/xvnc.log" | head -n 1)
  fail "Xvnc could not start a $screen screen${why:+: $why}."
fi
export DISPLAY=":$(cat "$work/display")"
desktop_wm_start "$work" "$PWD/tools/page/openbox.xml" 8>&-

# The page's folder: noVNC's, with scripts of Nubrel's own in its page: one shows
# the addresses Nubrel opens, one asks for the page's size again when it is used
# again after another tab took the screen. The addresses come through a file
# named after a token of the run's, which the printed address gives the page; an
# empty index.html keeps the server from listing the folder.
web=$work/web links_token=
for _ in $(seq 16); do links_token+=${chars:SRANDOM % ${#chars}:1}; done
mkdir "$web" "$work/bin"
for entry in "$novnc"/*; do
  [ "${entry##*/}" = vnc.html ] || ln -s "$entry" "$web/"
done
sed 's|</body>|<script src="nubrel-links.js"></script>\n<script type="module" src="nubrel-size.js"></script>\n</body>|' \
  "$novnc/vnc.html" >"$web/vnc.html"
grep -q nubrel-links.js "$web/vnc.html" || fail "noVNC's page $novnc/vnc.html has no </body>."
ln -s "$PWD/tools/page/links.js" "$web/nubrel-links.js"
ln -s "$PWD/tools/page/size.js" "$web/nubrel-size.js"
: >"$web/index.html"
links=$web/opened-$links_token.txt
: >"$links"
# What Wine runs for an address (winebrowser's first choices) is the page's.
ln -s "$PWD/tools/page/browser.sh" "$work/bin/xdg-open"
ln -s "$PWD/tools/page/browser.sh" "$work/bin/xdg-email"

last_port=$((first_port + 99 > 65535 ? 65535 : first_port + 99))
web_port=
for ((port = first_port; port <= last_port; port++)); do
  port_taken "$port" && continue
  set -m
  "${with_run[@]}" websockify --web "$web" "127.0.0.1:$port" "127.0.0.1:$vnc_port" \
    </dev/null >"$work/websockify.log" 2>&1 8>&- &
  web_pid=$!
  set +m
  for _ in $(seq 100); do
    listening_as "$web_pid" "$port" && break
    kill -0 "$web_pid" 2>/dev/null || break
    sleep 0.05
  done
  if listening_as "$web_pid" "$port"; then web_port=$port; break; fi
  # Taken since the look above: try the next one.
  grep -q 'Address already in use' "$work/websockify.log" ||
    fail "websockify did not start: $(tail -n 1 "$work/websockify.log")"
  wait "$web_pid" 2>/dev/null || true
  web_pid=
done
[ -n "$web_port" ] || fail "No free port from $first_port to $last_port: set NUBREL_PORT to another one."

export WINEDEBUG=${WINEDEBUG:--all}
# Named in every Wine process's environment, so that those of the prefix can be
# found (see wine_pids).
export WINEPREFIX=$prefix
# With no wineserver up for the prefix, "wineserver -w" returns at once: the one
# Nubrel starts is then this run's to wait for at the end.
timeout 1 wineserver -w >/dev/null 2>&1 && own_server=1
if [ ! -f "$prefix/system.reg" ]; then
  echo "Making the Wine prefix $prefix (once, about 10 seconds)" >&2
  desktop_wineboot "$work" 8>&- || fail "wineboot could not make the Wine prefix $prefix: $(tail -n 1 "$work/wineboot.log")"
  # Its registry reaches the disk only when its server saves it (every 30 s, or
  # at its exit): a server killed before then would leave a prefix without it
  # for good, whose drives then have no serial number.
  timeout 60 wineserver -w >/dev/null 2>&1 || true
fi
# Wine's own lines (a save dialog's first look at drive Z:, a crash) go to a log
# of the run's, which also tells a crash; to the terminal too when asked for.
log=$work/wine.log
: >"$log"
# refit keeps Nubrel maximised to the screen: at its first show, when the
# browser window grows, and after a minimise or a restore.
start_refit() {
  set -m
  (run_wine "${wine_with_run[@]}" "$loader" "$PWD/build/$preset/refit.exe") </dev/null 8>&- &
  refit_pid=$!
  set +m
}

[ "$web_port" = "$first_port" ] || echo "Port $first_port is taken: using $web_port." >&2
echo "Open http://127.0.0.1:$web_port/vnc.html?autoconnect=1&resize=remote&password=$password&links=$links_token"
docs=$(documents)
# Nubrel's own exits give 0 (its message loop ends with WM_QUIT's 0). A death is
# an end by a signal (the shell's 128+N: kill -9 gives 137) or by a Windows
# exception, which Wine reports on its "Unhandled" line; Nubrel then starts again
# on the same display, the page still showing it, and offers the drawing back.
deaths=()  # the times of the last minute's deaths, in $SECONDS
while :; do
  [ -n "$refit_pid" ] || start_refit
  mark=$(wc -l <"$log")
  set -m
  (cd "$docs" && export NUBREL_LINKS=$links PATH=$work/bin:$PATH && run_wine "${wine_with_run[@]}" "$loader" "$exe") </dev/null 8>&- &
  nubrel_pid=$!
  set +m
  status=0
  # Both without the shell's "Killed" line, which it prints at the next wait after
  # a death it reaped.
  wait_nubrel 2>/dev/null
  wait "$nubrel_pid" 2>/dev/null || status=$?
  nubrel_pid=
  [ "$status" -ne 0 ] || server_died_too
  if [ -n "$server_died" ]; then
    why="its Wine server died"
  elif [ "$status" -gt 128 ]; then
    why="killed by signal $(kill -l "$((status - 128))" 2>/dev/null || echo "$((status - 128))")"
  elif [ "$status" -ne 0 ] && tail -n "+$((mark + 1))" "$log" | grep '^wine: Unhandled' >/dev/null; then
    why="crashed"
  else
    exit "$status"
  fi
  recent=()
  for t in "${deaths[@]}" "$SECONDS"; do [ "$t" -lt $((SECONDS - 60)) ] || recent+=("$t"); done
  deaths=("${recent[@]}")
  [ "${#deaths[@]}" -lt 3 ] || fail "Nubrel ended unexpectedly three times within a minute ($why): run.sh stops."
  echo "Nubrel ended unexpectedly ($why): starting it again." >&2
done
