#!/usr/bin/env bash
# The screenshot scaled to fit a model's size (max_width = max_height = 1568) against the
# full-size capture, alternately in the same run, on a 3840x2160 and a 1920x1080 virtual screen
# with the screenshot benchmark's desktop (terminals over a photo). Run on demand:
# bench/downscale.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
if ! dpkg-query -W -f='${Status}' imagemagick 2>/dev/null | grep -q 'install ok installed'; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends imagemagick </dev/null
fi
bench_setup downscale_bench qel-computer

scene 3840x2160
large=$DISPLAY
scene 1920x1080
small=$DISPLAY
"$build/bench/downscale_bench" "$rounds" 1568 "$large" "$small" >"$work/out"
awk '{v[$1]=$2} END {
  printf "max_width = max_height = %d against the full capture, alternating, %d rounds, load %s\n", v["limit"], v["rounds"], load
  n = split("3840x2160 1920x1080", sizes, " ")
  for (i = 1; i <= n; i++) {
    p = sizes[i] "_"
    printf "  %s: full %8.2f ms, scaled to %s %8.2f ms: %.3fx (median of the rounds %.3fx)\n", sizes[i], v[p "full_ms"], v[p "scaled_size"], v[p "scaled_ms"], v[p "scaled_per_full"], v[p "scaled_per_full_rounds"]
    printf "    base64 PNG %d bytes full, %d scaled\n", v[p "full_base64_bytes"], v[p "scaled_base64_bytes"]
  }
}' load="$(cut -d' ' -f1-3 /proc/loadavg)" "$work/out"
