#!/bin/sh
# `norvane send` beside the engine alone and curl, against one development
# service: a file of 1 GiB and 200 files of 64 KiB, and the command's
# start-up to its first request. Usage:
#   bench/cli_bench.sh [build dir] [runs]
# Build first: cmake --build build/release --target norvane norvane_cli upload_bench cli_bench norvane-devservice
set -eu
build=${1:-build/release}
runs=${2:-1}
work=$(mktemp -d)
out="$work/service.out"
"$build/norvane-devservice" --port 0 --data "$work/data" >"$out" 2>"$work/service.err" &
service=$!
trap 'kill $service 2>/dev/null; wait $service 2>/dev/null; rm -rf "$work"' EXIT INT TERM
while [ ! -s "$out" ]; do sleep 0.1; done
url=$(head -n 1 "$out")
token=$(curl -s -X POST -H 'Content-Type: application/json' -d '{}' "$url/_dev/token" |
        sed -n 's/.*"token" *: *"\([^"]*\)".*/\1/p')
echo "== the engine alone and curl (upload_bench)"
"$build/bench/upload_bench" --url "$url" --token "$token" --sizes 1024 --dir "$work" --service-data "$work/data" --runs "$runs"
"$build/bench/upload_bench" --url "$url" --token "$token" --sizes 64 --files 200 --file-kib 64 --dir "$work" \
  --service-data "$work/data" --runs "$runs"
echo "== the command (cli_bench)"
"$build/bench/cli_bench" --program "$build/norvane" --url "$url" --token "$token" --dir "$work" --runs "$runs"
