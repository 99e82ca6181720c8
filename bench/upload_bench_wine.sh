#!/bin/sh
# The upload benchmark natively and under Wine in the same run, against one
# development service: the native build's upload_bench (engine and curl),
# then the Windows build's upload_bench.exe (the engine alone). Usage:
#   bench/upload_bench_wine.sh [native build dir] [sizes in MiB] [upload_bench options...]
# e.g. bench/upload_bench_wine.sh build/release 256,1024 --rtt 0,20
# The Windows build is build/windows (cmake --preset windows, then
# cmake --build build/windows --target upload_bench); its Wine prefix is the
# one scripts/test-windows makes.
set -eu
build=${1:-build/release}
sizes=${2:-256,1024}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
exe=build/windows/upload_bench.exe
[ -f "$exe" ] || { echo "$exe is missing: cmake --build build/windows --target upload_bench" >&2; exit 2; }
export WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work=$(mktemp -d)
out="$work/service.out"
"$build/norvane-devservice" --port 0 --data "$work/data" >"$out" 2>"$work/service.err" &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null; rm -rf "$work"' EXIT INT TERM
while [ ! -s "$out" ]; do sleep 0.1; done
url=$(head -n 1 "$out")
token=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' "$url/_dev/token" |
        sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p')
echo "== native ($build)"
"$build/bench/upload_bench" --url "$url" --token "$token" --sizes "$sizes" --dir "$work" --service-data "$work/data" "$@"
echo "== Windows build under Wine ($exe)"
wine "$exe" --url "$url" --token "$token" --sizes "$sizes" --dir "Z:$work" --service-data "Z:$work/data" "$@"
