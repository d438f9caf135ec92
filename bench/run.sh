#!/usr/bin/env bash
# Builds a Release tree in build-bench/ (or $VEXA_BENCH_DIR) with $VEXA_JOBS jobs and runs every benchmark
# program. Each program prints ratios against a baseline measured in the same run; none
# passes or fails. Arguments go to every program (the first is an iteration multiplier,
# e.g. bench/run.sh 0.1 for a quick look). `bench/run.sh --build-only` builds the
# programs and runs none. (The test script builds them in its Release build of everything.)
# After the programs it prints one summary table: the ratios of the performance goals as
# the programs printed them, each beside the load average when its program started.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BENCH_DIR:-$root/build-bench}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DVEXA_SANITIZE=OFF -DVEXA_TESTS=OFF >/dev/null
cmake --build "$build" --target vexa_benchmarks -j"${VEXA_JOBS:-$(nproc)}"
if [ "${1:-}" = "--build-only" ]; then
  exit 0
fi
out=$(mktemp -d "${TMPDIR:-/tmp}/vexabench.XXXXXX")
trap 'rm -rf "$out"' EXIT
status=0
for program in "$build"/bench/bench_*; do
  [ -x "$program" ] || continue
  name=$(basename "$program")
  echo "== $name"
  cut -d' ' -f1-3 /proc/loadavg > "$out/$name.load"
  if ! "$program" "$@" 2>&1 | tee "$out/$name.txt"; then
    echo "(failed to run: $name)"
    status=1
  fi
done

# ---- the summary --------------------------------------------------------------------------
# One row per printed line that carries a goal's ratio: the goal, the program, the load
# average when the program started, and the line itself. What a program does not print
# (it is missing, or failed) is left out.
rows() {  # goal, program, extended regular expression of its lines (or an awk program with -a)
  local goal=$1 program=$2 load
  [ -f "$out/$program.txt" ] || return 0
  load=$(cat "$out/$program.load")
  if [ "$3" = "-a" ]; then
    awk "$4" "$out/$program.txt"
  else
    grep -E "$3" "$out/$program.txt" || true
  fi | sed -E 's/^ +//; s/ +/ /g' | while IFS= read -r line; do
    printf '%-22s %-15s %-16s %s\n' "$goal" "$program" "${load:--}" "$line"
  done
}
echo
echo "== summary: the ratios of the performance goals (load average at the end: $(cut -d' ' -f1-3 /proc/loadavg))"
printf '%-22s %-15s %-16s %s\n' "goal" "program" "load average" "figure as printed"
# The engine against SQLite: the lines of the largest table (the last block).
rows "engine vs SQLite" bench_index -a '/records \(~60-byte/ {n++; delete keep; k=0} n && /vs WAL|growth/ {keep[++k]=$0} END {for (i=1;i<=k;i++) print keep[i]}'
rows "seeks at scale" bench_index 'records against'
rows "seeks at scale" bench_scale '^ +seek +large|read calls|seek in CPU time'
rows "worker memory" bench_scale 'random seeks'
rows "worker memory" bench_server '^Private memory'
rows "block cache" bench_scale 'cache on/off'
rows "block cache" bench_engine 'cache on +vs cache off'
rows "request path" bench_server '^via +clients +libvexa|^(tcp|unix) .*%'
rows "commits (use_fsync 1)" bench_tts '^disk:|use_fsync 1, 8 clients \(own tables\), +keys changed|^bound, 8 writers, pausing|^server vs bound, 8 writers pausing, median|^server vs bound with the round trips'
rows "commit floor" bench_tts_path 'vs floor|vs it'
rows "replica shipping" bench_replica '^(live|catch-up),'
rows "transfers" bench_transfer '^acct first / hist first'
rows "log cuts" bench_log_cut 'vs never cut'
exit $status
