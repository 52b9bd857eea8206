#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer (plus ASan and UBSan) and
# runs it on its seed corpus and a working corpus of its own, inside a private
# network namespace (some targets open sockets on loopback):
#   scripts/fuzz.sh <target> [seconds] [libFuzzer options...]
# scripts/fuzz.sh --list names the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
target="${1:?usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...] | --list}"
seconds="${2:-60}"
shift $(($# < 2 ? $# : 2))
# Optimised at -O1, as fuzzing builds are: unoptimised code under the
# sanitizers runs several times slower; assertions stay on (Debug).
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DDAVED_SANITIZER=address -DDAVED_FUZZ=ON -DDAVED_BUILD_TESTS=OFF \
  -DDAVED_BUILD_BENCH=OFF -DDAVED_BUILD_HOSTSIM=ON -DDAVED_BUILD_APP=ON >/dev/null
if [ "$target" = --list ]; then
  ls fuzz/corpus
  exit 0
fi
if [ ! -d "fuzz/corpus/$target" ]; then
  echo "fuzz.sh: no fuzz target $target (scripts/fuzz.sh --list)" >&2
  exit 2
fi
cmake --build build/fuzz -j "$(nproc)" --target "$target"
mkdir -p "build/fuzz/corpus/$target"
scripts/netns-run.sh "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 "$@" \
  "build/fuzz/corpus/$target" "fuzz/corpus/$target"
