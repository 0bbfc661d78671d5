# Shared by the benchmark scripts: sourced after `root` and `rounds` are set. Builds the named
# targets in build-bench, makes $work, and cleans up the servers it started on exit.
# usage: bench_setup TARGET...
bench_setup() {
  "$root/scripts/install-deps"
  build=$root/build-bench
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DQEL_BUILD_BENCH=ON \
    -DQEL_BUILD_TESTS=OFF >/dev/null
  local t=()
  for target in "$@"; do t+=(--target "$target"); done
  cmake --build "$build" "${t[@]}" >/dev/null
  work=$(mktemp -d)
  pids=()
  trap bench_cleanup EXIT
}

bench_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}

# start_x WxH: an Xvfb on a display number it picks itself or, when QEL_BENCH_DISPLAY is set,
# on that number and the ones after it for later servers; sets DISPLAY. -noreset: without it the
# server resets when its last client leaves, and a client connecting just then is refused.
x_started=0
start_x() {
  rm -f "$work/display"
  local at=()
  [[ -n "${QEL_BENCH_DISPLAY:-}" ]] && at=(":$((QEL_BENCH_DISPLAY + x_started))")
  x_started=$((x_started + 1))
  Xvfb "${at[@]}" -displayfd 3 -nolisten tcp -noreset -screen 0 "$1x24" 3>"$work/display" 2>/dev/null &
  pids+=($!)
  for _ in $(seq 400); do [[ -s "$work/display" ]] && break; sleep 0.05; done
  export DISPLAY=:$(head -n 1 "$work/display") XAUTHORITY=/nonexistent
  unset WAYLAND_DISPLAY XDG_SESSION_TYPE
}

# median_of CMD...: runs it $rounds times, prints the median in milliseconds.
median_of() {
  local t=()
  for _ in $(seq "$rounds"); do
    local s e
    s=$(date +%s%N)
    "$@" >/dev/null 2>&1
    e=$(date +%s%N)
    t+=($(((e - s) / 1000)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{a[NR]=$1} END {printf "%.2f\n", a[int((NR+1)/2)]/1000}'
}

# The benchmarks' desktop, for the scripts that capture it (needs imagemagick, openbox, xterm).
clients() { xprop -root _NET_CLIENT_LIST 2>/dev/null | grep -o '0x' | wc -l; }
# scene WxH: the photo as a window at the bottom of the stack (a root background set by
# `display -window root` does not survive the first capture), then three terminals over it in
# each 1920x1080 tile of the screen, so that a larger screen shows more of the same desktop
# rather than a different mix of text and photo. The photo's seed is fixed, for runs to compare.
scene() {
  start_x "$1"
  /usr/bin/convert -seed 7 -size "$1" plasma:fractal -blur 0x1 "$work/bg.png"
  openbox >/dev/null 2>&1 &
  pids+=($!)
  /usr/bin/display -geometry +0+0 "$work/bg.png" &
  pids+=($!)
  for _ in $(seq 400); do [[ $(clients) -ge 1 ]] && break; sleep 0.05; done
  if [[ $(clients) -lt 1 ]]; then
    echo "the background photo did not appear on $DISPLAY" >&2
    exit 1
  fi
  local w=${1%x*} h=${1#*x} terms=0
  for ((ty = 0; ty + 1080 <= h; ty += 1080)); do
    for ((tx = 0; tx + 1920 <= w; tx += 1920)); do
      for geo in 100x40+20+20 90x35+700+120 80x30+300+500; do
        IFS=x+ read -r cols lines gx gy <<<"$geo"
        xterm -geometry "${cols}x${lines}+$((tx + gx))+$((ty + gy))" \
          -e "ls -la /usr/lib/x86_64-linux-gnu | head -200; cat /etc/services; sleep 3600" >/dev/null 2>&1 &
        pids+=($!)
        terms=$((terms + 1))
      done
    done
  done
  for _ in $(seq 200); do [[ $(clients) -ge $((terms + 1)) ]] && break; sleep 0.05; done
  sleep 1  # let the terminals draw their text
}
