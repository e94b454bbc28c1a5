# Sourced by the shell end-to-end scripts: waiting on what a started program writes.

# wait_for FILE PATTERN [COUNT]: waits up to 20 s until FILE has COUNT (default 1) lines
# matching PATTERN (a grep pattern); on a timeout says so with the file's last lines and
# fails.
wait_for() {
  local file="$1" pattern="$2" count="${3:-1}"
  for _ in $(seq 1 400); do
    [[ -f "$file" ]] && (( $(grep -c -- "$pattern" "$file" || true) >= count )) && return 0
    sleep 0.05
  done
  echo "timed out waiting for '$pattern' (x$count) in $file" >&2
  tail -20 "$file" >&2 2>/dev/null || true
  return 1
}

# dashboard_port LOG [COUNT]: waits until the bot's log LOG says the dashboard is ready
# (COUNT times, default 1: once per start) and prints the port of the newest start.
dashboard_port() {
  wait_for "$1" 'dashboard ready at' "${2:-1}" || return 1
  grep -o 'ready at http://[0-9.]*:[0-9]*' "$1" | tail -1 | sed 's/.*://'
}

# wait_for_window CLOSE_WINDOW TITLE: waits up to 30 s (a loaded machine builds a web view
# slowly) until the close_window program (--find-only) finds a window titled TITLE; on a
# timeout says so and fails.
wait_for_window() {
  local close_window="$1" title="$2"
  for _ in $(seq 1 300); do
    "$close_window" "$title" --find-only && return 0
    sleep 0.1
  done
  echo "no window titled '$title'"
  return 1
}

# wait_ended PID SECONDS: waits up to SECONDS until process PID has ended; fails if it
# still runs then.
wait_ended() {
  local pid="$1"
  for _ in $(seq 1 $(( $2 * 10 ))); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  ! kill -0 "$pid" 2>/dev/null
}

# start_xvfb DIR GEOMETRY: starts a virtual X display (screen GEOMETRY, e.g. 1280x900x24)
# whose log goes to DIR/xvfb.log, exports DISPLAY for it and sets xvfb_pid. The
# server names its display once it accepts connections; on a loaded machine its start
# (keymap compilation included) can take several seconds, so this waits up to 60 s, and
# fails with the server's own log when it ended or stayed silent.
start_xvfb() {
  local dir="$1" geometry="$2"
  # -noreset: by default the server resets when its last client leaves, and a program
  # started just then (the next window of a script) can find no display to connect to.
  Xvfb -displayfd 3 -screen 0 "$geometry" -nolisten tcp -noreset 3>"$dir/xvfb.display" >"$dir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 1 600); do
    [[ -s "$dir/xvfb.display" ]] && break
    kill -0 "$xvfb_pid" 2>/dev/null || break
    sleep 0.1
  done
  if [[ ! -s "$dir/xvfb.display" ]]; then
    echo "Xvfb named no display (it ended, or 60 s passed); its log:" >&2
    cat "$dir/xvfb.log" >&2
    kill "$xvfb_pid" 2>/dev/null || true
    return 1
  fi
  DISPLAY=":$(tr -d '\n' <"$dir/xvfb.display")"
  export DISPLAY
}
