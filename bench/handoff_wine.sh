#!/usr/bin/env bash
# A hand-off under Wine beside a trivial program: how much a launch that
# only hands its paths to the running window costs, now that the window
# (norvane_window.dll, WebView2Loader.dll) is a DLL that such a launch never
# loads. A stand-in listener on the tests' hand-off port answers "ok" as the
# window does; the program is the Windows suite's copy (norvane_probe.exe,
# which Wine lets hand over unchecked). Prints the mean and the fastest
# launch of each, in milliseconds, for the debug build and a stripped copy. Needs the windows preset built
# (scripts/test-windows) and its Wine prefix.
#   bash bench/handoff_wine.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-20}
probe=build/windows/tests/windows/norvane_probe.exe
[ -f "$probe" ] || { echo "$probe is missing: cmake --build --preset windows" >&2; exit 1; }
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
trap 'kill "${listener:-0}" 2>/dev/null || true; wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

printf 'int main(void) { return 0; }\n' >"$work/trivial.c"
x86_64-w64-mingw32-gcc -O2 -mwindows -o "$work/trivial.exe" "$work/trivial.c"
: >"$work/sent.pdf"

# Takes `runs` hand-offs and answers each as the window does.
python3 - "$((runs * 2))" >"$work/listener.log" 2>&1 <<'PY' &
import json, socket, sys
server = socket.socket()
server.bind(("127.0.0.1", 48741))
server.listen(8)
print("ready", flush=True)
for _ in range(int(sys.argv[1])):
    connection, _ = server.accept()
    data = b""
    while True:
        chunk = connection.recv(65536)
        if not chunk:
            break
        data += chunk
        try:
            json.loads(data)
            break
        except ValueError:
            pass
    connection.sendall(b"ok")
    connection.close()
PY
listener=$!
# A launch before the listener would open the window instead.
until grep -q ready "$work/listener.log" 2>/dev/null; do
  kill -0 "$listener" 2>/dev/null || { cat "$work/listener.log" >&2; exit 1; }
  sleep 0.1
done

# One Wine server for every run, started by the first program.
wine cmd /c exit >/dev/null 2>&1 </dev/null || true
wineserver -p 2>/dev/null || true

# measure NAME COMMAND...: each run's wall time.
measure() {
  local name=$1 total=0 best= t0 t1 ms
  shift
  for _ in $(seq "$runs"); do
    t0=$(date +%s%N)
    wine "$@" >/dev/null 2>&1 </dev/null
    t1=$(date +%s%N)
    ms=$(((t1 - t0) / 1000000))
    total=$((total + ms))
    if [ -z "$best" ] || [ "$ms" -lt "$best" ]; then best=$ms; fi
  done
  echo "$name: mean $((total / runs)) ms, fastest $best ms ($runs runs)"
}
measure "trivial program" "$work/trivial.exe"
measure "hand-off" "$probe" "Z:$work/sent.pdf"
# The debug build carries its debug information; without it, as a release
# ships, the image Wine maps is a fifteenth of the size.
x86_64-w64-mingw32-strip -o "$work/norvane_probe.exe" "$probe"
measure "hand-off, stripped" "$work/norvane_probe.exe" "Z:$work/sent.pdf"
wait "$listener"
listener=
