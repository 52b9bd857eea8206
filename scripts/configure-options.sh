#!/usr/bin/env bash
# Configures the tree once for every combination of the build options
# (DAVED_BUILD_TESTS, DAVED_BUILD_BENCH, DAVED_BUILD_HOSTSIM, DAVED_BUILD_APP,
# DAVED_FUZZ), configure only, so that an option which leaves a part out can
# never break the configuration (every program's libraries are checked to be
# targets at configure time, so a link that would fail fails here).
# DAVED_FUZZ=ON is configured with clang. Exits non-zero if any combination
# fails, with that combination's output.
#   scripts/configure-options.sh [build-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
root="${1:-build/options}"
mkdir -p "$root"

configure_one() {
  local tests=$1 bench=$2 hostsim=$3 app=$4 fuzz=$5
  local dir="$root/t${tests}b${bench}h${hostsim}a${app}f${fuzz}"
  local compilers=()
  if [ "$fuzz" = ON ]; then
    compilers=(-DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++)
  fi
  if cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Debug -DDAVED_SANITIZER=address "${compilers[@]}" \
    -DDAVED_BUILD_TESTS="$tests" -DDAVED_BUILD_BENCH="$bench" -DDAVED_BUILD_HOSTSIM="$hostsim" \
    -DDAVED_BUILD_APP="$app" -DDAVED_FUZZ="$fuzz" >"$dir.log" 2>&1; then
    echo "configured: TESTS=$tests BENCH=$bench HOSTSIM=$hostsim APP=$app FUZZ=$fuzz"
  else
    echo "FAILED: TESTS=$tests BENCH=$bench HOSTSIM=$hostsim APP=$app FUZZ=$fuzz"
    cat "$dir.log"
    return 1
  fi
}

pids=()
for tests in ON OFF; do
  for bench in ON OFF; do
    for hostsim in ON OFF; do
      for app in ON OFF; do
        for fuzz in ON OFF; do
          configure_one "$tests" "$bench" "$hostsim" "$app" "$fuzz" &
          pids+=($!)
          # A few at a time: the machine may be shared.
          if [ ${#pids[@]} -ge 4 ]; then
            wait "${pids[0]}" || failed=1
            pids=("${pids[@]:1}")
          fi
        done
      done
    done
  done
done
for pid in "${pids[@]}"; do
  wait "$pid" || failed=1
done
if [ "${failed:-0}" = 1 ]; then
  echo "configure-options: some combinations of the build options do not configure" >&2
  exit 1
fi
echo "configure-options: all 32 combinations configure"
