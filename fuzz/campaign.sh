#!/usr/bin/env bash
# Long runs of the fuzz targets, two at a time at low priority: each until it has executed RUNS
# inputs or SECONDS have passed, whichever comes first. Corpora grow in build-fuzz/campaign;
# each target's figures are printed at the end.
# usage: fuzz/campaign.sh [SECONDS] [RUNS] [TARGET...]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-900}
runs=${2:-10000000}
shift 2 || true
build=$("$root/scripts/build" fuzz fuzz_targets | tail -n 1)
targets=("$@")
if [[ ${#targets[@]} -eq 0 ]]; then
  mapfile -t targets < <(cd "$root/fuzz" && ls fuzz_*.cc | sed 's/\.cc$//')
fi
out=$build/campaign
mkdir -p "$out"
one() {
  local t=$1
  mkdir -p "$out/$t.corpus" "$out/$t.findings"
  nice -n 15 "$build/fuzz/$t" "$out/$t.corpus" "$root/fuzz/corpus/$t" -runs="$runs" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$t.findings/" >"$out/$t.log" 2>&1 || echo "$t: FINDING, see $out/$t.log"
}
for ((i = 0; i < ${#targets[@]}; i += 2)); do
  one "${targets[i]}" &
  [[ $((i + 1)) -lt ${#targets[@]} ]] && one "${targets[i + 1]}" &
  wait
done
printf '%-22s %12s %8s %10s\n' target executions seconds exec/s
for t in "${targets[@]}"; do
  runs_done=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" | awk '{print $2}')
  secs=$(grep -o 'Done [0-9]* runs in [0-9]* second' "$out/$t.log" | awk '{print $5}')
  printf '%-22s %12s %8s %10s\n' "$t" "${runs_done:-?}" "${secs:-?}" \
    "$(grep -o 'stat::average_exec_per_sec: [0-9]*' "$out/$t.log" | awk '{print $2}')"
done
