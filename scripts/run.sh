#!/usr/bin/env bash
# The project's run command: installs what is missing, builds the release
# tree and starts the application against the simulated host (stand-in host
# services and simulated devices) inside a private network namespace.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDAVED_BUILD_TESTS=OFF
cmake --build build/release -j "$(nproc)"

app="$(find build/release/app -type f -name OrvelaControl -perm -u+x 2>/dev/null | head -n 1 || true)"
if [ -z "$app" ]; then
  echo "run: the desktop application is not part of this build yet (see README, Status)" >&2
  exit 1
fi
exec scripts/netns-run.sh bash -c 'build/release/hostsim/daved-hostsim --all & exec "$0"' "$app"
