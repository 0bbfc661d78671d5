#!/usr/bin/env bash
# Load on a virtual desktop: 64 authenticated connections x 1000 mixed requests (cheap methods,
# window and application listings, display screenshots, clipboard reads) while 2000 peers that
# never authenticate hold connections open. Prints p50/p99 per method, the helper's resident
# memory before, at peak and after, and its threads and descriptors after.
# Run on demand: bench/load.sh [connections] [requests] [idle peers]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=1
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup load_bench qel-computer
start_x 1024x768
openbox >/dev/null 2>&1 &
pids+=($!)
for i in 1 2 3; do
  xterm -title "load $i" >/dev/null 2>&1 &
  pids+=($!)
done
printf 'clipboard text for the load benchmark' >"$work/text"
xclip -quiet -selection clipboard -i "$work/text" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 200); do
  [[ -n $(xclip -o -selection clipboard 2>/dev/null) ]] && break
  sleep 0.05
done
"$build/bench/load_bench" "${1:-64}" "${2:-1000}" "${3:-2000}"
