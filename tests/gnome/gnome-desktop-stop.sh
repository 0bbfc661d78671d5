#!/bin/bash
# Ends what gnome-desktop.sh DIR started, by the pids in DIR/pids, newest first: SIGTERM, then
# SIGKILL after 3 s (gnome-shell sometimes ignores SIGTERM when headless). Waits for each to go.
D=$1
gone() { [ ! -e "/proc/$1" ] || [ "$(awk '{print $3}' "/proc/$1/stat" 2>/dev/null)" = Z ]; }
[ -f "$D/pids" ] || exit 0
for p in $(tac "$D/pids"); do
  kill "$p" 2>/dev/null || continue
  for _ in $(seq 60); do gone "$p" && break; sleep 0.05; done
  gone "$p" || { kill -9 "$p" 2>/dev/null; for _ in $(seq 60); do gone "$p" && break; sleep 0.05; done; }
done
exit 0
