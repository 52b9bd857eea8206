#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer (plus ASan and UBSan) and
# runs one of them: scripts/fuzz.sh <target> [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
target="${1:?usage: scripts/fuzz.sh <target> [seconds]}"
seconds="${2:-60}"
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DDAVED_SANITIZER=address \
  -DDAVED_FUZZ=ON -DDAVED_BUILD_APP=ON -DDAVED_BUILD_BENCH=OFF -DDAVED_BUILD_HOSTSIM=OFF
cmake --build build/fuzz -j "$(nproc)" --target "$target"
mkdir -p "build/fuzz/corpus/$target"
"build/fuzz/fuzz/$target" -max_total_time="$seconds" "build/fuzz/corpus/$target" "fuzz/corpus/$target"
