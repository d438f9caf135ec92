#!/usr/bin/env bash
# Builds a Release tree in build-bench/ (or $VEXA_BENCH_DIR) with $VEXA_JOBS jobs and runs every benchmark
# program. Each program prints ratios against a baseline measured in the same run; none
# passes or fails. Arguments go to every program (the first is an iteration multiplier,
# e.g. bench/run.sh 0.1 for a quick look). `bench/run.sh --build-only` builds the
# programs and runs none. (The test script builds them in its Release build of everything.)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_SANITIZE=OFF -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" --target vexa_benchmarks -j"${VEXA_JOBS:-$(nproc)}"
if [ "${1:-}" = "--build-only" ]; then
  exit 0
fi
status=0
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  echo "== $(basename "$program")"
  "$program" "$@" || { echo "(failed to run: $(basename "$program"))"; status=1; }
done
exit $status
