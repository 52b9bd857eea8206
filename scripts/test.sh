#!/usr/bin/env bash
# The project's test command: installs what is missing, builds the test tree
# (Debug, AddressSanitizer + UndefinedBehaviorSanitizer) and runs every test;
# then builds the thread-sanitizer tree for the modules that own threads and
# runs their tests; last it builds every fuzz target with clang and runs each
# for a few seconds. First every combination of the build options is
# configured (configure only). Exits non-zero on any failure.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs="$(nproc)"

bash scripts/configure-options.sh build/options

cmake -S . -B build/test -DCMAKE_BUILD_TYPE=Debug -DDAVED_SANITIZER=address
cmake --build build/test -j "$jobs"
ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/test --output-on-failure -j "$jobs"

cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DDAVED_SANITIZER=thread -DDAVED_TSAN_ONLY=ON \
  -DDAVED_BUILD_APP=ON -DDAVED_BUILD_BENCH=OFF
cmake --build build/tsan -j "$jobs"
# ThreadSanitizer needs a fixed address-space layout on kernels with high
# mmap randomisation; setarch -R is inherited by every test.
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  setarch "$(uname -m)" -R ctest --test-dir build/tsan --output-on-failure -j "$jobs" -L tsan

# The fuzz targets, built with clang and libFuzzer as scripts/fuzz.sh builds
# them, each run over its seed corpus and then fuzzed for a few seconds, in
# private namespaces: a change that breaks the fuzz build or lets a target
# fail stops here.
bash scripts/fuzz.sh --all 5
