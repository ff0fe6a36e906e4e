# Sourced by run.sh without a display: the prefix's Wine programs, run with
# their output in the run's log, found by pid, and the death of their server
# noticed. Uses run.sh's log, wine_talks, wine_dir, prefix, nubrel_pid, refit_pid
# and own_server; sets watched and server_died.

# run_wine COMMAND...: the command in this (sub)shell's place, its output to the log.
run_wine() {
  if [ -n "$wine_talks" ]; then exec "$@" > >(tee -a "$log") 2> >(tee -a "$log" >&2); fi
  exec "$@" >>"$log" 2>&1
}

# Whether process $1 runs: a zombie does not (where init reaps none, they stay).
running() {
  local stat
  { read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  [[ ${stat##*) } != Z* ]]
}

# Process ids of the Wine processes of this run's prefix and server: those that run
# a file of Wine's folder matching $1 ('*' for all, 'wineserver*'), with the
# prefix in their environment, and the temporary folder that Wine looks for the
# prefix's server under.
wine_pids() {
  local want envs pid
  envs=$(find /proc -mindepth 2 -maxdepth 2 -name exe -lname "$wine_dir/$1" \
    -printf '%h/environ\n' 2>/dev/null) || true
  for want in "WINEPREFIX=$prefix" ${TMPDIR:+"TMPDIR=$TMPDIR"}; do
    [ -z "$envs" ] || envs=$(xargs grep -lzxF -- "$want" 2>/dev/null <<<"$envs") || true
  done
  for pid in $envs; do pid=${pid#/proc/}; echo "${pid%/environ}"; done
}

# The prefix's running server (not a "wineserver -w" or "-k" that asks it), if found.
prefix_server() {
  local pid
  for pid in $(wine_pids 'wineserver*'); do
    if running "$pid" && ! grep -qzxE -- '--?[wk].*' "/proc/$pid/cmdline" 2>/dev/null; then
      echo "$pid"
      break
    fi
  done
  return 0
}

# Waits while Nubrel runs. When the prefix's Wine server dies under it (the OOM
# killer, kill -9), Wine's processes of the prefix, Nubrel and refit among them,
# stay blocked for ever, or end by themselves with 0 (one in the middle of a
# call to the server), as after Nubrel's own exit: what is left is killed, and
# server_died set. refit, started again before Nubrel, brings up a fresh server.
wait_nubrel() {
  local looks=20
  watched= server_died=
  while kill -0 "$nubrel_pid" 2>/dev/null; do
    # Looked for in the first seconds only: a server not found by then (one that
    # was up before this run, without the prefix in its environment) is not watched.
    if [ -z "$watched" ] && [ "$looks" -gt 0 ]; then
      watched=$(prefix_server)
      looks=$((looks - 1))
    fi
    if [ -n "$watched" ] && ! running "$watched"; then
      end_dead_server
      return
    fi
    sleep 0.5 &
    wait $!
  done
}

# After an end with 0: whether it was the server's death. After Nubrel's own exit
# the server stays, as refit and Wine's own processes are its clients still; a
# dead one is gone within a moment of Nubrel's end.
server_died_too() {
  [ -n "$watched" ] || return 0
  for _ in $(seq 20); do
    if ! running "$watched"; then
      end_dead_server
      return 0
    fi
    sleep 0.1
  done
}

end_dead_server() {
  kill -KILL ${nubrel_pid:+"$nubrel_pid"} ${refit_pid:+"$refit_pid"} $(wine_pids '*') 2>/dev/null || true
  wait "$refit_pid" 2>/dev/null || true
  refit_pid= own_server=1 server_died=1
}
