#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan into build-test/ and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export VEXA_BUILD_DIR=${VEXA_BUILD_DIR:-$root/build-test}
VEXA_BUILD_TYPE=Debug "$root/scripts/build.sh" -DVEXA_SANITIZE=ON -DVEXA_TESTS=ON
# The benchmarks are built (Release, as bench/run.sh builds them) but not run.
VEXA_BENCH_DIR=${VEXA_BENCH_DIR:-$VEXA_BUILD_DIR-bench} bash "$root/bench/run.sh" --build-only
cd "$VEXA_BUILD_DIR"
ctest --output-on-failure -j"${VEXA_JOBS:-$(nproc)}" --timeout 600
# Then every fuzz target for a short, bounded time (VEXA_FUZZ_SECONDS each, 0 skips them);
# fuzz/run.sh skips cleanly when clang or its fuzzer runtime is missing.
fuzz_seconds=${VEXA_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  VEXA_FUZZ_BUILD_DIR=${VEXA_FUZZ_BUILD_DIR:-$VEXA_BUILD_DIR-fuzz} "$root/fuzz/run.sh" "$fuzz_seconds"
fi
