#!/usr/bin/env bash
# Observation of GTK3 windows of about 190 and about 2000 elements through the helper against a
# pyatspi walk of the same fields, a fresh application per run. Run on demand:
#   bench/atspi.sh [runs] [bench|app]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-15}
# shellcheck source=bench/lib.sh
. "$root/bench/lib.sh"
bench_setup atspi_bench qel-computer
"$build/bench/atspi_bench" "$rounds" ${2:+"$2"}
