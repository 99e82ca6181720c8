#!/usr/bin/env bash
# The window's start-up and memory on Linux, for any build of the program:
#
#   bash bench/window_linux.sh PROGRAM [build-dir] [runs]
#
# PROGRAM is the executable to start (/usr/bin/norvane of the installed
# package, or build/dev/norvane); build-dir gives the development service
# (default build/dev). For each run, under Xvfb with a stored session: the
# time from the launch to the first visible window, and once the account and
# its workspaces are loaded (signed in), the resident set size and the
# proportional set size summed over the window's processes (the program and
# WebKit's processes below it). Prints each run and the medians; asserts
# nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
program=$(realpath "$1")
bin=$(realpath "${2:-build/dev}")
runs=${3:-5}
fail() { echo "window_linux: $*" >&2; exit 1; }
. tests/window/common.sh
own_network "$0" "$@"
start_work
start_devservice
start_display

# pids of `1` and every process below it
tree() {
  local p=$1
  echo "$p"
  for c in $(ps -o pid= --ppid "$p"); do tree "$c"; done
}
# kB of the field (Rss, Pss) over the processes, from smaps_rollup
sum_field() {
  local field=$1 total=0 p v
  shift
  for p in "$@"; do
    v=$(awk -v f="$field:" '$1 == f { print $2 }' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0)
    total=$((total + ${v:-0}))
  done
  echo "$total"
}
median() { sort -n | awk '{ a[NR] = $1 } END { print a[int((NR + 1) / 2)] }'; }

echo "program: $program"
: > "$work/starts"; : > "$work/rss"; : > "$work/pss"
for run in $(seq "$runs"); do
  home=$work/home-$run
  mkdir -p "$home/.norv-desktop"
  curl -fsS -X POST -H 'Content-Type: application/json' -d '{"workspaces":["ws-main"]}' "$control/_dev/token" |
    python3 -c 'import json,sys; sys.stdout.write(json.load(sys.stdin)["token"])' > "$home/.norv-desktop/session.bin"
  started=$(date +%s%N)
  HOME=$home NORV_SERVER_URL=$server "$program" > "$work/window.out" 2>&1 &
  window=$!
  until xdotool search --onlyvisible --name 'Norvane$' > /dev/null 2>&1; do
    kill -0 "$window" 2>/dev/null || fail "the program ended: $(cat "$work/window.out")"
    sleep 0.01
  done
  shown=$(( ($(date +%s%N) - started) / 1000000 ))
  for _ in $(seq 600); do grep -q 'Alanlar yüklendi' "$home/.norv-desktop/desktop.log" 2>/dev/null && break; sleep 0.1; done
  grep -q 'Alanlar yüklendi' "$home/.norv-desktop/desktop.log" || fail "never signed in"
  sleep 2  # let the page settle after its last snapshot
  mapfile -t procs < <(tree "$window")
  rss=$(sum_field Rss "${procs[@]}")
  pss=$(sum_field Pss "${procs[@]}")
  echo "run $run: window after $shown ms; signed in: ${#procs[@]} processes, RSS $((rss / 1024)) MiB, PSS $((pss / 1024)) MiB"
  echo "$shown" >> "$work/starts"; echo "$rss" >> "$work/rss"; echo "$pss" >> "$work/pss"
  kill "$window"
  wait "$window" 2>/dev/null || true
done
echo "median: window after $(median < "$work/starts") ms, RSS $(( $(median < "$work/rss") / 1024 )) MiB," \
  "PSS $(( $(median < "$work/pss") / 1024 )) MiB"
