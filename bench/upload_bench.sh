#!/bin/sh
# Starts the development service in a temporary folder and runs upload_bench
# against it. Usage:
#   bench/upload_bench.sh [build dir] [sizes in MiB, e.g. 64,256,1024] [upload_bench options...]
# e.g. bench/upload_bench.sh build/release 64,256,1024 --rtt 0,20,80 --runs 3 --curl-calls
# With NORV_WINE_BENCH set to the Windows build's upload_bench.exe, that one
# runs next under Wine (the prefix of scripts/test-windows), against the same
# service with the same options: the engine alone, as Windows runs it.
set -eu
build=${1:-build/release}
sizes=${2:-64,256,1024}
[ $# -gt 0 ] && shift
[ $# -gt 0 ] && shift
wine_bench=${NORV_WINE_BENCH:-}
if [ -n "$wine_bench" ] && [ ! -f "$wine_bench" ]; then
  echo "$wine_bench is missing: cmake --build build/windows --target upload_bench" >&2
  exit 2
fi
work=$(mktemp -d)
out="$work/service.out"
"$build/norvane-devservice" --port 0 --data "$work/data" >"$out" 2>"$work/service.err" &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null; rm -rf "$work"' EXIT INT TERM
while [ ! -s "$out" ]; do sleep 0.1; done
url=$(head -n 1 "$out")
token=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' "$url/_dev/token" |
        sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p')
[ -z "$wine_bench" ] || echo "== native ($build)"
"$build/bench/upload_bench" --url "$url" --token "$token" --sizes "$sizes" --dir "$work" \
  --service-data "$work/data" "$@"
if [ -n "$wine_bench" ]; then
  echo "== Windows build under Wine ($wine_bench)"
  WINEPREFIX="$PWD/build/windows/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
    wine "$wine_bench" --url "$url" --token "$token" --sizes "$sizes" --dir "Z:$work" \
    --service-data "Z:$work/data" "$@"
fi
