#!/usr/bin/env bash
# Full-screen capture on a 1920x1080 virtual screen with realistic content (text windows over a
# photo-like background), then on a 3840x2160 one: the helper's screenshot round trip through
# the client library, a bare GetImage of ours on one open connection, and scrot, one of each
# per round (medians); then every stage of the round trip on its own, the PNG sizes, the first
# capture's time and the helper's peak memory above its resting size; last, both screens
# captured in alternation, for how the cost grows with the screen. Run on demand:
# bench/screenshot.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
missing=()
for p in scrot imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
bench_setup screenshot_bench scale_bench qel-computer

report() {  # report FILE: the figures and the ratios the goals are stated in
  awk '{v[$1]=$2} END {
    printf "  %s, %d rounds, load %s\n", v["size"], v["rounds"], load
    printf "  helper round trip %8.2f ms   first capture %.2f ms (%.2fx)\n", v["helper_ms"], v["first_ms"], v["first_ms"]/v["helper_ms"]
    printf "  bare GetImage     %8.2f ms   helper is %.2fx the GetImage\n", v["floor_ms"], v["helper_ms"]/v["floor_ms"]
    if (v["scrot_ms"] > 0) printf "  scrot             %8.2f ms   %.2fx the helper\n", v["scrot_ms"], v["scrot_ms"]/v["helper_ms"]
    if (v["scrot_png_bytes"] > 0) printf "  PNG %d bytes, scrot'"'"'s %d (%.3fx)\n", v["png_bytes"], v["scrot_png_bytes"], v["png_bytes"]/v["scrot_png_bytes"]
    split(v["size"], wh, "x"); raw = wh[1] * wh[2] * 4 / 1024
    printf "  helper page faults: first capture %d, steady %d a capture\n", v["first_faults"], v["steady_faults"]
    printf "  peak memory above rest %d kB = %.2fx the raw frame\n", v["peak_extra_kb"], v["peak_extra_kb"]/raw
    printf "  stages, one thread unless said:\n"
    for (k in v) if (k ~ /^stage_/) printf "    %-28s %8.2f ms\n", substr(k, 7), v[k]
  }' load="$(cut -d' ' -f1-3 /proc/loadavg)" "$1"
}

scene 1920x1080
small=$DISPLAY
"$build/bench/screenshot_bench" "$rounds" >"$work/1080"
echo "1920x1080:"
report "$work/1080"

scene 3840x2160
large=$DISPLAY
"$build/bench/screenshot_bench" "$(((rounds + 2) / 3))" >"$work/2160"
echo "3840x2160:"
report "$work/2160"
awk 'FNR==1 {f++} $1=="helper_ms" {m[f]=$2} END {printf "steady 4K capture is %.2fx a 1080p one (the runs above, one after the other)\n", m[2]/m[1]}' "$work/1080" "$work/2160"

# The same two screens, both still up, captured in alternation: a slow spell of the machine
# then falls on both sizes alike instead of on one run.
"$build/bench/scale_bench" "$rounds" "$small" "$large" >"$work/scale"
awk '{v[$1]=$2} END {
  printf "1920x1080 and 3840x2160 in alternation, %d rounds:\n", v["rounds"]
  printf "  steady capture %8.2f ms and %8.2f ms: 4K is %.2fx (median of the rounds: %.2fx)\n", v["small_steady_ms"], v["large_steady_ms"], v["large_steady_ms"]/v["small_steady_ms"], v["steady_large_per_small"]
  printf "  first capture  %8.2f ms and %8.2f ms: %.2fx and %.2fx a steady one (rounds: %.2fx, %.2fx)\n", v["small_first_ms"], v["large_first_ms"], v["small_first_ms"]/v["small_steady_ms"], v["large_first_ms"]/v["large_steady_ms"], v["small_first_per_steady"], v["large_first_per_steady"]
  printf "  bare GetImage  %8.2f ms and %8.2f ms: 4K is %.2fx\n", v["small_floor_ms"], v["large_floor_ms"], v["large_floor_ms"]/v["small_floor_ms"]
}' "$work/scale"
