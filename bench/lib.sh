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
