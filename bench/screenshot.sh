#!/usr/bin/env bash
# Full-screen capture on one 1920x1080 virtual screen with realistic content (text windows
# over a photo-like background): the helper's screenshot round trip through the client
# library, scrot, maim, and a raw GetImage floor. Then the helper's peak memory for a
# 3840x2160 capture. Run on demand: bench/screenshot.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
missing=()
for p in scrot maim libxcb1-dev imagemagick; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [[ ${#missing[@]} -gt 0 ]]; then
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
bench_setup screenshot_bench qel-computer
cc -O2 -o "$work/floor" "$root/bench/getimage_floor.c" -lxcb

start_x 1920x1080
/usr/bin/convert -size 1920x1080 plasma:fractal -blur 0x1 "$work/bg.png"
# The photo is a window at the bottom of the stack: a root background set by `display -window
# root` does not survive the first capture.
/usr/bin/display -geometry +0+0 "$work/bg.png" &
pids+=($!)
openbox >/dev/null 2>&1 &
pids+=($!)
for geo in 100x40+20+20 90x35+700+120 80x30+300+500; do
  xterm -geometry "$geo" -e "ls -la /usr/lib/x86_64-linux-gnu | head -200; cat /etc/services; sleep 3600" >/dev/null 2>&1 &
  pids+=($!)
done
for _ in $(seq 200); do
  [[ $(xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x' | wc -l) -ge 3 ]] && break
  sleep 0.05
done
sleep 1  # let the terminals draw their text

read -r helper_ms helper_bytes _ < <("$build/bench/screenshot_bench" "$rounds")
scrot_ms=$(median_of scrot -o "$work/scrot.png")
maim_ms=$(median_of maim "$work/maim.png")
floor_ms=$("$work/floor" "$rounds")
echo "1920x1080, median of $rounds:"
printf '  helper screenshot round trip  %8.2f ms  (reply %d bytes)\n' "$helper_ms" "$helper_bytes"
printf '  scrot                         %8.2f ms  (%.1fx the helper)\n' "$scrot_ms" "$(echo "$scrot_ms / $helper_ms" | bc -l)"
printf '  maim                          %8.2f ms  (%.1fx the helper)\n' "$maim_ms" "$(echo "$maim_ms / $helper_ms" | bc -l)"
printf '  raw GetImage floor (xcb)      %8.2f ms  (helper is %.1fx the floor)\n' "$floor_ms" "$(echo "$helper_ms / $floor_ms" | bc -l)"

start_x 3840x2160
/usr/bin/convert -size 3840x2160 plasma:fractal "$work/bg4k.png"
/usr/bin/display -geometry +0+0 "$work/bg4k.png" &
pids+=($!)
sleep 1
read -r big_ms _ big_peak < <("$build/bench/screenshot_bench" 3)
echo "3840x2160: median $big_ms ms, helper peak resident memory $big_peak"
