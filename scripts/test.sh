#!/usr/bin/env bash
# Installs what is missing and runs every test: builds with AddressSanitizer and UBSan into
# build-test/ and runs the test suite there; builds what scripts/run.sh builds (its own
# configuration, in build-test-run/) and runs the README's main job on it; builds everything
# (tests and benchmarks included) in Release with clang into build-test-release/, so that both
# compilers and every optimisation level users pick compile warning-free, and has its
# gateways answer a hello page (they link differently outside the sanitizers); builds the same
# in Release with GCC (build-test-gcc-release/) and soaks that server past 65,536 records;
# then fuzzes.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export VEXA_BUILD_DIR=${VEXA_BUILD_DIR:-$root/build-test}
VEXA_BUILD_TYPE=Debug "$root/scripts/build.sh" -DVEXA_SANITIZE=ON -DVEXA_TESTS=ON
# The main job as a user runs it: the build of scripts/run.sh, the sample served and read.
run_build=${VEXA_RUN_BUILD_DIR:-$VEXA_BUILD_DIR-run}
VEXA_BUILD_DIR=$run_build "$root/scripts/run.sh" --build-only
echo "== the README's main job on the build of scripts/run.sh"
bash "$root/scripts/sample-smoke.sh" "$run_build"
# Release with clang, everything: the benchmarks are built here but not run (bench/run.sh runs them).
VEXA_BUILD_DIR=${VEXA_RELEASE_BUILD_DIR:-$VEXA_BUILD_DIR-release} VEXA_BUILD_TYPE=Release \
  "$root/scripts/build.sh" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVEXA_SANITIZE=OFF -DVEXA_TESTS=ON
echo "== the gateways of the Release build"
bash "$root/scripts/gateway-smoke.sh" "${VEXA_RELEASE_BUILD_DIR:-$VEXA_BUILD_DIR-release}"
# Release with GCC, tests included, as a user who picks it builds it; then a soak of that
# optimised server past 65,536 records (16 bits of a record number) with a fixed seed.
gcc_build=${VEXA_GCC_RELEASE_BUILD_DIR:-$VEXA_BUILD_DIR-gcc-release}
VEXA_BUILD_DIR=$gcc_build VEXA_BUILD_TYPE=Release "$root/scripts/build.sh" \
  -DCMAKE_C_COMPILER=gcc -DCMAKE_CXX_COMPILER=g++ -DVEXA_SANITIZE=OFF -DVEXA_TESTS=ON
echo "== a soak of the GCC Release build past 65,536 records"
"$gcc_build/tools/vexasoak" --clients 8 --seconds 900 --seed 65537 --records 70000 \
  --vexad "$gcc_build/server/vexad" --crosscheck "$root/tools/soak/crosscheck.py"
cd "$VEXA_BUILD_DIR"
ctest --output-on-failure -j"${VEXA_JOBS:-$(nproc)}" --timeout 600
# What skipped (an optional program or fixture absent), with the reasons the tests gave.
if grep -q ': Skipped$' Testing/Temporary/LastTest.log 2>/dev/null; then
  echo "== skipped test cases, by reason:"
  grep -A1 ': Skipped$' Testing/Temporary/LastTest.log | grep -v -e ': Skipped$' -e '^--$' | sort | uniq -c
fi
# Then every fuzz target for a short, bounded time (VEXA_FUZZ_SECONDS each, 0 skips them);
# fuzz/run.sh skips cleanly when clang or its fuzzer runtime is missing.
fuzz_seconds=${VEXA_FUZZ_SECONDS:-30}
if [ "$fuzz_seconds" -gt 0 ]; then
  VEXA_FUZZ_BUILD_DIR=${VEXA_FUZZ_BUILD_DIR:-$VEXA_BUILD_DIR-fuzz} "$root/fuzz/run.sh" "$fuzz_seconds"
fi
