# Sourced by run.sh without a display: how a run ends when it is told to stop
# (Ctrl+C, SIGTERM, SIGHUP), and what is left of one killed outright (SIGKILL).
# Uses run.sh's loader, log and nubrel_pid.

# Put before a command that must not outlive this script even when it is killed
# outright: the kernel then sends the command SIGTERM (the parent-death signal).
with_run=(setpriv --pdeathsig TERM)
# The same for a Wine program, which is killed: a kill leaves Nubrel's drawing for
# the next start, where SIGTERM would let Wine end it in its own way.
wine_with_run=(setpriv --pdeathsig KILL)

# A run holds the lock of its folder's file "lock" for its whole life (fd 8, which
# what it starts does not get), and writes its process id there once it holds it:
# a folder whose lock is free and whose file is not empty is a dead run's.

# run_lock_hold DIR: takes DIR's lock for the rest of this script's life.
run_lock_hold() {
  exec 8>"$1/lock"
  flock -n 8 && echo "$$" >&8
}

# run_remove_dead: removes the folders that runs killed outright left in the
# temporary folder, only this user's of run.sh's own kind with a free lock. Such a
# run's drawing is not there but in the Wine prefix, for the next start to offer.
run_remove_dead() {
  local dir
  for dir in "${TMPDIR:-/tmp}"/nubrel-run.??????; do
    [ -d "$dir" ] && [ ! -L "$dir" ] && [ -O "$dir" ] && [ -s "$dir/lock" ] || continue
    { flock -n 9 && rm -rf "$dir"; } 9<"$dir/lock" 2>/dev/null || true
  done
}

# run_end_session: ends the session of the prefix's programs as a log-off does:
# Nubrel gets WM_ENDSESSION, keeps its working files for the next start, and Wine
# ends it. Where Wine does not answer in time, Nubrel is killed all the same: a
# kill keeps its drawing too, offered as after a crash, where closing it would
# remove it.
run_end_session() {
  if timeout -k 1 "${NUBREL_END_WAIT:-5}" "$loader" wineboot --end-session </dev/null >>"$log" 2>&1 8>&-; then
    for _ in $(seq 50); do kill -0 "$nubrel_pid" 2>/dev/null || break; sleep 0.1; done
  fi
  # Its files are kept by now: a kill takes nothing from them.
  kill -KILL -- "-$nubrel_pid" 2>/dev/null
  wait "$nubrel_pid" 2>/dev/null
  nubrel_pid=
}
