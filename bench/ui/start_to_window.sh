#!/usr/bin/env bash
# Process start to the main window being mapped, over N runs (default 10).
# Run inside scripts/xvfb-run.sh, with the tree that holds the application:
#   scripts/xvfb-run.sh bench/ui/start_to_window.sh build/bench [N]
set -u
app="$(find "$1" -path '*OrvelaControl_artefacts*' -name OrvelaControl -type f | head -1)"
runs="${2:-10}"
[ -x "$app" ] || { echo "no OrvelaControl under $1" >&2; exit 1; }
for _ in $(seq "$runs"); do
  start=$(date +%s%N)
  "$app" >/dev/null 2>&1 &
  pid=$!
  until xdotool search --onlyvisible --name '^OrvelaControl$' >/dev/null 2>&1; do sleep 0.005; done
  echo $((($(date +%s%N) - start) / 1000000))
  kill "$pid"; wait "$pid" 2>/dev/null
done | sort -n | awk '{a[NR]=$1} END {printf "start to window mapped: median %d ms, min %d ms, max %d ms (%d runs)\n", a[int((NR+1)/2)], a[1], a[NR], NR}'
