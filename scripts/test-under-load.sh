#!/usr/bin/env bash
# Shows that the test command passes on a busy machine: makes a fresh clone
# of the current commit in a temporary folder, loads every core with a CPU
# worker of stress-ng (the test run's own jobs then bring the machine to
# about twice its cores), and runs scripts/test.sh there N times in a row.
# Prints each run's result, its time and the load average seen during it;
# stops at the first failure and exits non-zero. The load and the clone go
# when it ends, however it ends; a failed run's log is kept and named.
#
#   scripts/test-under-load.sh [runs]        runs: default 5
#
# Only committed work is tried: the clone is of HEAD.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-5}"
if ! [[ "$runs" =~ ^[1-9][0-9]*$ ]]; then
  echo "test-under-load: usage: test-under-load.sh [runs]" >&2
  exit 2
fi

bash scripts/install-deps.sh

commit="$(git rev-parse HEAD)"
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "test-under-load: the work tree has uncommitted changes; only $commit is tried"
fi
work="$(mktemp -d "${TMPDIR:-/tmp}/daved-load.XXXXXX")"
load_pid=""
sampler_pid=""
cleanup() {
  for pid in "$load_pid" "$sampler_pid"; do
    if [ -n "$pid" ]; then
      kill "$pid" 2>/dev/null || true
      wait "$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

git clone --quiet --no-hardlinks "$PWD" "$work/src"
git -C "$work/src" checkout --quiet --detach "$commit"

cores="$(nproc)"
# The load ends by itself too, should this script be killed outright.
stress-ng --cpu "$cores" --timeout "$((runs * 3))h" --quiet &
load_pid=$!
# The one-minute load average, every ten seconds.
(
  while :; do
    echo "$(date +%s) $(cut -d' ' -f1 /proc/loadavg)"
    sleep 10
  done
) >"$work/load" &
sampler_pid=$!

echo "test-under-load: $commit, $runs runs of scripts/test.sh on $cores cores under stress-ng --cpu $cores"
for run in $(seq 1 "$runs"); do
  start="$(date +%s)"
  status=0
  (cd "$work/src" && bash scripts/test.sh) >"$work/run-$run.log" 2>&1 || status=$?
  end="$(date +%s)"
  load="$(awk -v s="$start" -v e="$end" '$1 >= s && $1 <= e { n++; t += $2; if ($2 > m) m = $2 }
          END { if (n) printf "mean %.1f, max %.1f", t / n, m; else printf "not sampled" }' "$work/load")"
  if [ "$status" -eq 0 ]; then
    echo "run $run/$runs: passed in $((end - start)) s (load average $load)"
  else
    echo "run $run/$runs: FAILED (exit status $status) after $((end - start)) s (load average $load)"
    grep -E '\(Failed\)|\(Timeout\)|\(Subprocess aborted\)|\*\*\*Failed|\*\*\*Timeout|Error [0-9]' \
      "$work/run-$run.log" | head -40 || true
    kept="$(mktemp "${TMPDIR:-/tmp}/test-under-load-run-$run.XXXXXX.log")"
    cp "$work/run-$run.log" "$kept"
    echo "test-under-load: the run's log is $kept"
    exit 1
  fi
done
echo "test-under-load: $runs runs in a row passed"
