#!/usr/bin/env bash
# Runs each libFuzzer target for a given time and prints its executions and
# coverage. Usage: bench/fuzz_run.sh SECONDS [target ...] (default: all).
# Builds the fuzz preset first. New inputs go to build/fuzz/corpus/<target>,
# seeded from fuzz/corpus/<target>; a crash is written beside them
# (crash-*), to be minimised and copied into fuzz/corpus/<target> once fixed.
# Two targets run at a time (FUZZ_JOBS to change); run it under nice.
# FUZZ_NO_BUILD=1 runs the targets as they are built. A unit counts as hung
# after FUZZ_TIMEOUT seconds of wall time (default 120: at nice 19 on a busy
# machine a process may wait tens of seconds for a CPU).
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:?usage: bench/fuzz_run.sh SECONDS [target ...]}
shift
targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for d in fuzz/corpus/*/; do targets+=("$(basename "$d")"); done
fi
if [ "${FUZZ_NO_BUILD:-0}" != "1" ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz -j2 --target "${targets[@]/%/_fuzz}" >/dev/null
fi

out=build/fuzz/runs
mkdir -p "$out"
run_one() {
  local t=$1 work=build/fuzz/corpus/$1
  mkdir -p "$work"
  local rc=0
  (cd "$work" && "$OLDPWD/build/fuzz/fuzz/${t}_fuzz" -max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-120}" -rss_limit_mb=2048 \
     -print_final_stats=1 -artifact_prefix="$OLDPWD/$work/" . "$OLDPWD/fuzz/corpus/$t") >"$out/$t.log" 2>&1 || rc=$?
  local execs cov ft corp
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$t.log" | tail -1)
  cov=$(grep -o 'cov: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  ft=$(grep -o 'ft: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  corp=$(grep -o 'corp: [0-9]*' "$out/$t.log" | tail -1 | cut -d' ' -f2)
  printf '%-10s %6ss  executions %12s  coverage %6s  features %6s  corpus %5s  %s\n' "$t" "$seconds" \
    "${execs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$([ $rc -eq 0 ] && echo ok || echo "FAILED (see $out/$t.log)")"
  return $rc
}
jobs_max=${FUZZ_JOBS:-2}
status=0
pids=()
for t in "${targets[@]}"; do
  run_one "$t" &
  pids+=($!)
  if [ "${#pids[@]}" -ge "$jobs_max" ]; then
    wait "${pids[0]}" || status=1
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p" || status=1; done
exit $status
