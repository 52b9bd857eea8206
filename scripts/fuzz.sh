#!/usr/bin/env bash
# Builds fuzz targets with clang and libFuzzer (plus ASan and UBSan) in
# build/fuzz and runs them, each inside a private network namespace of its
# own (some targets open sockets on loopback):
#
#   scripts/fuzz.sh <target> [seconds] [libFuzzer options...]
#       one target on its seed corpus and a working corpus of its own
#       (build/fuzz/corpus/<target>), for the given seconds (60)
#   scripts/fuzz.sh --all [seconds]
#       every target over its seed corpus and then fuzzing for the given
#       seconds (5) from an empty working corpus, several at once; fails when
#       a target does not build, a seed or a new input fails, or the tree's
#       fuzz targets are not the listed ones. scripts/test.sh runs this.
#   scripts/fuzz.sh --list
#       names the targets (one seed corpus each under fuzz/corpus/).
#   scripts/fuzz.sh --help
#       this text.
#
# The stack's own output (its log lines on the standard streams) is dropped
# while fuzzing, as millions of malformed inputs write hundreds of megabytes
# of them; libFuzzer's and the sanitizers' reports are kept. DAVED_FUZZ_LOG=1
# keeps the stack's output too, and so does the libFuzzer option
# -close_fd_mask=0 for one target. A failing input replayed by hand
# (build/fuzz/fuzz/<target> <input>) shows everything.
#
# The build uses CMAKE_BUILD_PARALLEL_LEVEL jobs when set, else one a core.
set -euo pipefail
cd "$(dirname "$0")/.."
target="${1:?usage: scripts/fuzz.sh <target> [seconds] [libFuzzer options...] | --all [seconds] | --list | --help}"
if [ "$target" = --help ] || [ "$target" = -h ]; then
  sed -n '2,/^[^#]/s/^# \{0,1\}//p' "$0"
  exit 0
fi
if [ "$target" = --list ]; then
  ls fuzz/corpus
  exit 0
fi
if [ "$target" != --all ] && [ ! -d "fuzz/corpus/$target" ]; then
  echo "fuzz.sh: no fuzz target $target (scripts/fuzz.sh --list)" >&2
  exit 2
fi
if [ "$target" = --all ]; then
  seconds="${2:-5}"
else
  seconds="${2:-60}"
fi
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz.sh: seconds must be a whole number, not '$seconds'" >&2
  exit 2
fi
shift $(($# < 2 ? $# : 2))
bash scripts/install-deps.sh
# Optimised at -O1, as fuzzing builds are: unoptimised code under the
# sanitizers runs several times slower; assertions stay on (Debug).
CC=clang CXX=clang++ cmake -S . -B build/fuzz -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
  -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DDAVED_SANITIZER=address -DDAVED_FUZZ=ON -DDAVED_BUILD_TESTS=OFF \
  -DDAVED_BUILD_BENCH=OFF -DDAVED_BUILD_HOSTSIM=ON -DDAVED_BUILD_APP=ON >/dev/null

build_jobs="${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"
# Closing the target's standard output and error leaves libFuzzer and the
# sanitizers writing to a copy of standard error of their own.
quiet=(-close_fd_mask=3)
if [ "${DAVED_FUZZ_LOG:-0}" = 1 ]; then
  quiet=()
fi

if [ "$target" != --all ]; then
  cmake --build build/fuzz -j "$build_jobs" --target "$target"
  mkdir -p "build/fuzz/corpus/$target"
  exec scripts/netns-run.sh "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
    "${quiet[@]}" "$@" "build/fuzz/corpus/$target" "fuzz/corpus/$target"
fi

mapfile -t targets < <(ls fuzz/corpus)
# A target without a seed corpus, or a corpus without its target, would
# leave a parser out of the run unseen.
if [ -f build/fuzz/fuzz/Makefile ]; then
  defined="$(make --no-print-directory -C build/fuzz/fuzz help | sed -n 's/^\.\.\. \([A-Za-z0-9_]*\)$/\1/p' |
    grep -vxE 'clean|depend|edit_cache|install|list_install_components|rebuild_cache' | sort)"
  if [ "$defined" != "$(printf '%s\n' "${targets[@]}" | sort)" ]; then
    echo "fuzz.sh: the fuzz targets of the tree and the seed corpora of fuzz/corpus differ:" >&2
    diff <(echo "$defined") <(printf '%s\n' "${targets[@]}" | sort) >&2 || true
    exit 1
  fi
fi
cmake --build build/fuzz -j "$build_jobs" --target "${targets[@]}"

runs="build/fuzz/all"
rm -rf "$runs"
mkdir -p "$runs"
# One target: its seeds first (a failing seed ends the run at once), then
# fuzzing from an empty working corpus; a hang counts as a failure after 60 s.
run_one() {
  local t="$1" seconds="$2" runs="$3"
  shift 3
  mkdir -p "$runs/$t.corpus" "$runs/$t.artifacts"
  if scripts/netns-run.sh "build/fuzz/fuzz/$t" -max_total_time="$seconds" -timeout=60 -print_final_stats=1 \
    -artifact_prefix="$runs/$t.artifacts/" "$@" "$runs/$t.corpus" "fuzz/corpus/$t" >"$runs/$t.log" 2>&1; then
    echo "fuzz.sh: $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$runs/$t.log" | grep -o '[0-9]*$') runs, passed"
  else
    # One write, so that the logs of targets failing at once do not interleave.
    local why
    why="$(grep -m1 -A24 -E 'ERROR:|runtime error:|deadly signal|SUMMARY:' "$runs/$t.log" || tail -n 25 "$runs/$t.log")"
    printf '%s\n' "fuzz.sh: $t: FAILED (log $runs/$t.log)" "$why"
    return 1
  fi
}
export -f run_one
jobs="$(nproc)"
jobs=$((jobs > 1 ? jobs / 2 : 1))
if printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$@"' _ {} "$seconds" "$runs" "${quiet[@]}"; then
  echo "fuzz.sh: all ${#targets[@]} targets passed (${seconds} s of fuzzing each)"
else
  echo "fuzz.sh: a fuzz target failed (above)" >&2
  exit 1
fi
