#!/usr/bin/env bash
# Clipboard reads of texts owned by xclip (1 KiB, and 1 MiB - 1 byte, just below the size at
# which xclip switches to INCR): the helper's read through the client library against
# `xclip -o` of the same text, one of each per round. Run on demand: bench/clipboard.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup clipboard_bench qel-computer
start_x 1024x768

echo "median of $rounds reads:"
for size in 1024 1048575; do
  # Printable text; truncated from a file, since a pipe into head would end base64 with SIGPIPE.
  head -c "$size" /dev/urandom | base64 -w 0 >"$work/b64"
  head -c "$size" "$work/b64" >"$work/text"
  xclip -quiet -selection clipboard -i "$work/text" >/dev/null 2>&1 &
  xpid=$!
  pids+=($xpid)
  for _ in $(seq 200); do
    [[ $(xclip -o -selection clipboard 2>/dev/null | wc -c) -eq $size ]] && break
    sleep 0.05
  done
  read -r helper_ms length xclip_ms slowest fastest < <("$build/bench/clipboard_bench" "$rounds")
  [[ $length -eq $size ]] || { echo "helper read $length bytes, not $size" >&2; exit 1; }
  printf '  %8d bytes  helper %8.2f ms (%.2f to %.2f)  xclip -o %8.2f ms  (helper %.2fx xclip)\n' \
    "$size" "$helper_ms" "$fastest" "$slowest" "$xclip_ms" "$(echo "$helper_ms / $xclip_ms" | bc -l)"
  kill "$xpid" 2>/dev/null || true
  wait "$xpid" 2>/dev/null || true
done
