#!/usr/bin/env bash
# The idle measurement that docs/idle-cpu.md gives its figures from, from a
# fresh clone: installs what is missing, builds the idle benchmark (the
# application, the simulated host, the empty JUCE window) in the benchmark
# tree, build/bench, configured as the README configures it, and runs it
# under an X server of its own in a private network namespace, the X server
# and every measured program on the CPUs given (all by default).
# The build runs on the CPUs this script was given (taskset), the
# measurement on `cpus`.
#
#   bench/ui/idle_cpu.sh [cpus [rounds [seconds]]]
#   e.g. taskset -c 0-11 bench/ui/idle_cpu.sh 12-14 5 20
set -euo pipefail
cd "$(dirname "$0")/../.."

cpus="${1:-0-$(($(nproc --all) - 1))}"
rounds="${2:-5}"
seconds="${3:-20}"

bash scripts/install-deps.sh
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release
cmake --build build/bench -j "$(nproc)" --target app_idle_cpu
exec taskset -c "$cpus" scripts/xvfb-run.sh build/bench/bench/app_idle_cpu "$rounds" "$seconds" 8
