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

# start_display: a virtual display on a free number; sets and exports DISPLAY
# and sets `display` to the same.
start_display() {
  exec 5> "$work/display"
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp > "$work/xvfb.log" 2>&1 &
  pids+=($!)
  exec 5>&-
  for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.1; done
  [ -s "$work/display" ] || fail "Xvfb did not start"
  display=":$(head -n1 "$work/display")"
  export DISPLAY=$display
}

# wait_window SECONDS: the id of the window titled Norvane, in `win`.
wait_window() {
  local deadline=$((SECONDS + $1))
  win=""
  while [ $SECONDS -lt $deadline ]; do
    win=$(xdotool search --name '^Norvane$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && return 0
    sleep 0.1
  done
  fail "no window appeared"
}
