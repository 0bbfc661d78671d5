#!/usr/bin/env bash
# Long runs of the fuzz targets, two at a time at low priority: each until it has executed RUNS
# inputs or spent SECONDS of processor time, whichever comes first. Processor time rather than
# the clock, so that a run shares the machine without fuzzing less (never pause one: libFuzzer
# times each input by the clock).
# Corpora grow in build-fuzz/campaign; each target's figures are printed at the end.
# usage: fuzz/campaign.sh [SECONDS] [RUNS] [TARGET...]; FUZZ_TIMEOUT bounds one input (10 s)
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
    -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$out/$t.findings/" >"$out/$t.log" 2>&1 &
  local pid=$! tick
  tick=$(getconf CLK_TCK)
  # SIGUSR1 asks libFuzzer to stop after the current input and print its figures.
  while kill -0 "$pid" 2>/dev/null; do
    local cpu
    cpu=$(awk -v t="$tick" '{print int(($14 + $15) / t)}' "/proc/$pid/stat" 2>/dev/null || echo 0)
    echo "$cpu" >"$out/$t.cpu"
    if ((cpu >= seconds)); then kill -USR1 "$pid" 2>/dev/null || true; break; fi
    sleep 2
  done
  wait "$pid" || echo "$t: FINDING, see $out/$t.log"
}
# Two at a time from a queue: a target that ends early (window_id takes a minute) hands its core
# to the next one at once.
running=0
for t in "${targets[@]}"; do
  if ((running >= 2)); then
    wait -n || true
    running=$((running - 1))
  fi
  one "$t" &
  running=$((running + 1))
done
wait
printf '%-22s %12s %12s %8s\n' target executions cpu-seconds findings
for t in "${targets[@]}"; do
  runs_done=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$out/$t.log" | awk '{print $2}' || true)
  printf '%-22s %12s %12s %8s\n' "$t" "${runs_done:-?}" "$(cat "$out/$t.cpu" 2>/dev/null || echo '?')" \
    "$(find "$out/$t.findings" -type f | wc -l)"
done
