#!/usr/bin/env bash
# scripts/run.sh refuses, plainly and before it installs or builds anything,
# a display its private network namespace cannot reach.
#   run_display_test.sh <source tree>
set -u
fail() { echo "run_display_test: $*" >&2; exit 1; }
# DISPLAY value | words the refusal must hold
cases=(
  "|DISPLAY is not set"
  "localhost:10.0|over TCP"
  "build-host.example:0.0|over TCP"
  "127.0.0.1:0|over TCP"
  ":4242|no socket /tmp/.X11-unix/X4242"
  "unix:4242|no socket /tmp/.X11-unix/X4242"
  "nonsense|not an X display name"
)
for c in "${cases[@]}"; do
  display="${c%%|*}" words="${c#*|}"
  out="$(env -u WAYLAND_DISPLAY DISPLAY="$display" bash "$1/scripts/run.sh" 2>&1)"
  rc=$?
  [ "$rc" -ne 0 ] || fail "DISPLAY='$display': exit status 0"
  case "$out" in
    "run: cannot start the application: "*"$words"*) ;;
    *) fail "DISPLAY='$display': unexpected output: $out" ;;
  esac
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "DISPLAY='$display': did more than refuse: $out"
done
