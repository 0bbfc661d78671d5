#!/usr/bin/env bash
# Foreground typing through the helper on Xvfb, with xev listening: `act` type of a 100-character
# text and a key chord, each timed through the client library. Run on demand:
# bench/typing.sh [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-30}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup typing_bench qel-computer
start_x 1024x768

echo "over $rounds calls each:"
"$build/bench/typing_bench" 1024x768 "$rounds" | sed 's/^/  /'
