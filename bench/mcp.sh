#!/usr/bin/env bash
# The MCP server's own cost over the helper: one helper started with `qel-computer-ctl start` on
# a 1920x1080 Xvfb with openbox and an xterm, reached in alternation through qel-computer-mcp
# attached to it and directly through the client library (as the ctl calls it), for a full-size
# screenshot and a key chord; medians of each and of the per-round differences. Run on demand:
# bench/mcp.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-50}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup mcp_bench qel-computer qel-computer-ctl qel-computer-mcp
start_x 1920x1080
openbox >/dev/null 2>&1 &
pids+=($!)
xterm -geometry 100x40+20+20 -e "ls -la /usr/lib/x86_64-linux-gnu | head -200; sleep 3600" >/dev/null 2>&1 &
pids+=($!)
"$build/app/qel-computer-ctl" --identity-file "$work/launch.json" start >/dev/null
stop() { "$build/app/qel-computer-ctl" --identity-file "$work/launch.json" stop >/dev/null || true; }
trap 'stop; bench_cleanup' EXIT
"$build/bench/mcp_bench" "$work/launch.json" "$rounds" >"$work/out" 2>"$work/err" || {
  cat "$work/err" >&2
  exit 1
}
awk '{v[$1]=$2} END {
  printf "MCP server over the client library, same helper, %d rounds in alternation (load %s):\n", v["rounds"], load
  printf "  screenshot 1920x1080  direct %7.2f ms  MCP %7.2f ms  overhead %.2f ms (goal < 2)\n", v["screenshot_direct_ms"], v["screenshot_mcp_ms"], v["screenshot_overhead_ms"]
  printf "  key shift             direct %7.2f ms  MCP %7.2f ms  overhead %.2f ms (goal < 2)\n", v["key_direct_ms"], v["key_mcp_ms"], v["key_overhead_ms"]
}' load="$(cut -d' ' -f1-3 /proc/loadavg)" "$work/out"
