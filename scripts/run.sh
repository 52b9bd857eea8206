#!/usr/bin/env bash
# The project's run command: installs what is missing, builds the release
# tree and starts the application against the simulated host (stand-in host
# services and simulated devices) inside a private network namespace.
#
# The application and the simulated host share one private network namespace,
# so the window can only reach an X server through its socket file in
# /tmp/.X11-unix: a display on the local machine (":0", "unix:0"). A TCP
# display, such as ssh's forwarding gives ("localhost:10.0"), is out of
# reach from inside the namespace, and this script says so before building.
set -euo pipefail
cd "$(dirname "$0")/.."

# Prints why the application could not show its window on DISPLAY, or
# nothing when it can.
display_problem() {
  local display="${DISPLAY:-}"
  if [ -z "$display" ]; then
    if [ -n "${WAYLAND_DISPLAY:-}" ]; then
      echo "no X display: DISPLAY is not set (the application needs X; under Wayland, start it from a session with Xwayland)"
    else
      echo "no X display: DISPLAY is not set (start it from a desktop session, or with a display of its own: scripts/xvfb-run.sh scripts/run.sh)"
    fi
    return
  fi
  local host="${display%:*}" number="${display##*:}"
  if [ "$host" = "$display" ] || [ -z "$number" ]; then
    echo "DISPLAY='$display' is not an X display name (expected something like ':0')"
    return
  fi
  if [ -n "$host" ] && [ "$host" != "unix" ]; then
    echo "DISPLAY='$display' is a display over TCP (as ssh forwarding gives), which the application's private network namespace cannot reach; run it on the machine's own desktop, or with a display of its own: scripts/xvfb-run.sh scripts/run.sh"
    return
  fi
  number="${number%%.*}"
  if ! [[ "$number" =~ ^[0-9]+$ ]] || [ ! -S "/tmp/.X11-unix/X$number" ]; then
    echo "DISPLAY='$display' has no socket /tmp/.X11-unix/X$number, which the application's private network namespace needs to reach the X server"
  fi
}

problem="$(display_problem)"
if [ -n "$problem" ]; then
  echo "run: cannot start the application: $problem" >&2
  exit 1
fi

bash scripts/install-deps.sh
# The benchmarks have a tree of their own, build/bench (bench/CMakeLists.txt),
# so this one is built without them and without the tests.
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVED_BUILD_TESTS=OFF -DDAVED_BUILD_BENCH=OFF
# Only the two programs it starts.
cmake --build build/release -j "$(nproc)" --target OrvelaControl daved-hostsim

app="$(find build/release/app -type f -name OrvelaControl -perm -u+x 2>/dev/null | head -n 1 || true)"
if [ -z "$app" ]; then
  echo "run: the desktop application was not built (see the build output above)" >&2
  exit 1
fi
# The simulated host goes when the application ends, however it ends.
exec scripts/netns-run.sh bash -c '
  build/release/hostsim/daved-hostsim --all </dev/null &
  host=$!
  trap "kill \$host 2>/dev/null; wait \$host 2>/dev/null" EXIT
  trap "exit 130" INT
  trap "exit 143" TERM
  "$0"
  ' "$app"
