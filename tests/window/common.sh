# Shared by the window tests; sourced after `set -euo pipefail`, with `bin`
# set to the build folder. Each test defines its own `fail MESSAGE`.

# Re-runs the test in a network namespace of its own when one can be made,
# which keeps the fixed single-instance port and the sign-in listener apart
# from any other window running on the machine. Call: own_network "$0" "$@"
own_network() {
  if [ -z "${NORV_OWN_NETNS:-}" ] && unshare -n true 2>/dev/null; then
    exec env NORV_OWN_NETNS=1 unshare -n "$@"
  fi
  if [ -n "${NORV_OWN_NETNS:-}" ]; then ip link set lo up; fi
}

# start_work: a fresh work folder in `work`; every process added to `pids`
# is stopped and the folder removed when the test ends.
start_work() {
  work=$(mktemp -d)
  pids=()
  trap cleanup EXIT
}
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}

# Under Xvfb there is no GPU: WebKit's compositing would never reach the screen.
export WEBKIT_DISABLE_COMPOSITING_MODE=1

# start_devservice [FLAG...]: the development service on a free port; sets
# `server` (its address) and `control` (its /_dev/ hooks).
start_devservice() {
  "$bin/norvane-devservice" --port 0 --data "$work/service" "$@" > "$work/address" &
  pids+=($!)
  for _ in $(seq 100); do [ "$(wc -l < "$work/address")" -ge 2 ] && break; sleep 0.1; done
  server=$(sed -n 1p "$work/address")
  control=$(sed -n 2p "$work/address")
  [ -n "$server" ] && [ -n "$control" ] || fail "the development service did not start"
}

# start_display: a virtual display on a free number and a private session bus
# beside it; sets and exports DISPLAY and sets `display` to the same.
start_display() {
  exec 5> "$work/display"
  # -noreset: by default the server resets when its last client leaves and
  # refuses connections meanwhile, so a window starting just after a short
  # client (the check below, a helper) could find no display.
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset > "$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 5>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  display=":$(head -n1 "$work/display")"
  export DISPLAY=$display
  # The number comes once the server listens; wait until it answers too.
  for _ in $(seq 100); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  xdpyinfo >/dev/null 2>&1 || fail "Xvfb does not answer on $display"
  start_session_bus
}

# start_session_bus: a private session bus for this test. GTK and WebKit
# publish the window's accessibility tree on it (the accessibility bus is
# started through it), and `a11y` reads that tree; the desktop's own
# notification and inhibit services are out of reach.
start_session_bus() {
  # A runtime folder of its own: the accessibility bus and the keyring put
  # their sockets there, never beside another test's on the same display number.
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -p "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  dbus-daemon --session --fork --nopidfile --print-address=6 --print-pid=7 6> "$work/bus" 7> "$work/bus.pid"
  for _ in $(seq 50); do [ -s "$work/bus" ] && [ -s "$work/bus.pid" ] && break; sleep 0.1; done
  [ -s "$work/bus" ] || fail "no session bus"
  pids+=($(head -n1 "$work/bus.pid"))
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$work/bus")
  export DBUS_SESSION_BUS_ADDRESS
  # Nothing outside the test may answer as the accessibility bus.
  unset AT_SPI_BUS_ADDRESS NO_AT_BRIDGE
  # The session's Secret Service, open without a prompt: a sign-in keeps its
  # token there, as on a desktop (the bus would otherwise start a keyring
  # that asks for a password on the screen).
  start_keyring "$work/keyring" || fail "no keyring daemon"
}
. "$(dirname "${BASH_SOURCE[0]}")/../keyring/keyring.sh"

# a11y STEP ARGS...: one step through the window's accessibility tree
# (tests/window/a11y.py: wait, press, focus, type, text, title, ...).
a11y() {
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/a11y.py" "$@"
}

# wait_window SECONDS: the window titled Norvane, once its page is in the
# accessibility tree; its X id in `win` (for screenshots).
wait_window() {
  a11y wait Norvane --role frame --timeout "$1" || fail "no window appeared"
  a11y wait Norvane --role "document web" --timeout "$1" || fail "the page never loaded"
  win=$(xdotool search --onlyvisible --name 'Norvane$' 2>/dev/null | head -n1 || true)
}

# photo FILE: a picture of the window as it is on the screen.
photo() {
  local w
  w=$(xdotool search --onlyvisible --name 'Norvane$' 2>/dev/null | head -n1 || true)
  [ -n "$w" ] || fail "the window is not visible"
  eval "$(xdotool getwindowgeometry --shell "$w" | grep -E '^(X|Y|WIDTH|HEIGHT)=[0-9]+$')"
  import -display "$display" -window root -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$1"
}

# wait_log PATTERN SECONDS MESSAGE: waits until the window's log (`log`) has
# a line matching PATTERN; fails with MESSAGE after SECONDS.
wait_log() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    grep -q "$1" "$log" 2>/dev/null && return 0
    sleep 0.1
  done
  fail "$3"
}

# wait_workspaces COUNT: the signed-in window has loaded its COUNT workspaces.
wait_workspaces() {
  wait_log "Alanlar yüklendi: $1\$" 120 "the workspace list did not load"
}

# wait_fired COUNT SECONDS: the development service's fault rules fired COUNT
# times in all; false after SECONDS.
wait_fired() {
  local deadline=$((SECONDS + $2))
  while [ $SECONDS -lt $deadline ]; do
    [ "$(curl -fsS "$control/_dev/faults" | python3 -c 'import json,sys; print(sum(r["fired"] for r in json.load(sys.stdin)))')" -ge "$1" ] \
      && return 0
    sleep 0.2
  done
  return 1
}
