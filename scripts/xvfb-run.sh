#!/usr/bin/env bash
# Runs a command with an X display of its own: a private Xvfb (1280 x 1024,
# 24-bit) on the first free display number, DISPLAY set, a temporary HOME,
# and the server stopped when the command ends. The GUI tests run under it.
# It first enters a private network namespace of its own (scripts/netns-run.sh),
# so the server's sockets are private and nothing leaves the machine.
#
#   scripts/xvfb-run.sh <program> [args...]
set -u

if [ $# -eq 0 ]; then
  echo "xvfb-run: usage: xvfb-run.sh <program> [args...]" >&2
  exit 2
fi
if [ -z "${DAVED_IN_NETNS:-}" ]; then
  exec "$(dirname "$0")/netns-run.sh" "$0" "$@"
fi

workdir="$(mktemp -d /tmp/xvfb-run.XXXXXX)"
cleanup() {
  if [ -n "${xvfb_pid:-}" ]; then
    kill "$xvfb_pid" 2>/dev/null
    wait "$xvfb_pid" 2>/dev/null
  fi
  rm -rf "$workdir"
}
trap cleanup EXIT

# Every test runs in a namespace of its own, where the first free display
# would always be :0; Xvfb names its compiled keymap after the display, in a
# folder all servers share, so servers starting at once would overwrite each
# other's keymap. Each gets a display number of its own, and a failed start
# is tried again on another.
display=""
for attempt in 1 2 3 4 5; do
  : >"$workdir/display"
  exec 3>"$workdir/display"
  Xvfb ":$(((($$ + attempt * 7919) % 30000) + 100))" -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset >"$workdir/xvfb.log" 2>&1 &
  xvfb_pid=$!
  exec 3>&-
  # A busy machine may take seconds to start it; one that fails exits.
  for _ in $(seq 1 600); do
    display="$(tr -d '[:space:]' <"$workdir/display" 2>/dev/null)"
    [ -n "$display" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
      break
    fi
    sleep 0.05
  done
  [ -n "$display" ] && break
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
  xvfb_pid=""
  sleep "0.$((RANDOM % 5 + 1))"
done
if [ -z "$display" ]; then
  echo "xvfb-run: Xvfb did not start: $(cat "$workdir/xvfb.log")" >&2
  exit 1
fi

mkdir -p "$workdir/home"
export DISPLAY=":$display" HOME="$workdir/home"
"$@"
exit $?
