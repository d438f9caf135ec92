#!/usr/bin/env bash
# Builds the libFuzzer targets with clang into build-fuzz/ (or $VEXA_FUZZ_BUILD_DIR) and runs
# each for SECONDS (default 30), one after the other, starting from the seed corpus in
# fuzz/corpus/<target>/. New inputs go to <build>/corpus/<target>/, crashes to
# <build>/artifacts/. Prints the executions per target; exits non-zero when a target failed.
#
#   fuzz/run.sh [SECONDS] [TARGET...]     e.g. fuzz/run.sh 600 regex table
#
# Skips (status 0) when clang or its fuzzer runtime is missing.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
shift || true
build=${VEXA_FUZZ_BUILD_DIR:-$root/build-fuzz}

if ! command -v clang >/dev/null || ! command -v clang++ >/dev/null; then
  echo "fuzz: clang is not installed; skipped"
  exit 0
fi
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address,undefined "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  echo "fuzz: clang has no libFuzzer runtime (libclang-rt-dev); skipped"
  exit 0
fi

cmake -S "$root" -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVEXA_FUZZ=ON -DVEXA_SANITIZE=OFF -DVEXA_WERROR=OFF >/dev/null
jobs=${VEXA_FUZZ_JOBS:-$(( $(nproc) < 4 ? $(nproc) : 4 ))}
cmake --build "$build" -j"$jobs" --target fuzz_targets >/dev/null

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for exe in "$build"/fuzz/fuzz_*; do
    [ -x "$exe" ] && targets+=("$(basename "$exe" | sed 's/^fuzz_//')")
  done
fi

tmp_root=$(mktemp -d "${TMPDIR:-/tmp}/vexafuzz-run.XXXXXX")
trap 'rm -rf "$probe" "$tmp_root"' EXIT
mkdir -p "$build/artifacts"
status=0
printf '%-10s %12s %8s  %s\n' target executions seconds result
for t in "${targets[@]}"; do
  exe="$build/fuzz/fuzz_$t"
  if [ ! -x "$exe" ]; then
    echo "fuzz: no target $t"
    status=1
    continue
  fi
  work="$build/corpus/$t"
  mkdir -p "$work"
  seeds=()
  [ -d "$root/fuzz/corpus/$t" ] && seeds+=("$root/fuzz/corpus/$t")
  dict=()
  [ -f "$root/fuzz/$t.dict" ] && dict+=("-dict=$root/fuzz/$t.dict")
  log="$build/artifacts/$t.log"
  result=ok
  # Every target runs in its own scratch directory (and home, for the server targets).
  if ! (cd "$tmp_root" && VEXA_FUZZ_TMP="$tmp_root" \
        ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
        UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
        "$exe" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2560 -max_len=65536 \
          -print_final_stats=1 -artifact_prefix="$build/artifacts/$t-" "${dict[@]}" \
          "$work" "${seeds[@]}" >"$log" 2>&1); then
    result="FAILED (see $log)"
    status=1
  fi
  execs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' | tail -1)
  printf '%-10s %12s %8s  %s\n' "$t" "${execs:-?}" "$seconds" "$result"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$log" | head -5 || true
  fi
done
exit $status
