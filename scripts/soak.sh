#!/usr/bin/env bash
# Runs the soak (tools/vexasoak) for as long as asked: scripts/soak.sh SECONDS [CLIENTS]
# [more vexasoak options]. Uses the build in $VEXA_BUILD_DIR (default build-test), building
# vexasoak and vexad there first; a worker is killed and another stopped midway (with
# --transfers the master is killed instead). At the end the files are checked by the soak's
# own reader and by tools/soak/crosscheck.py (python3-dbf, dbfread and Perl XBase's
# index_dump, installed by scripts/install-deps.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build-test}
seconds=${1:-600}
clients=${2:-32}
shift $(( $# > 2 ? 2 : $# ))
cmake --build "$build" --target vexasoak vexad -j"${VEXA_JOBS:-3}" >/dev/null
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=0:abort_on_error=1}
# The transfers (and their full-disk phase) kill the master instead, and take neither.
faults=(--kill-worker --stop-holder)
for a in "$@"; do
  case $a in --transfers | --disk-full) faults=() ;; esac
done
exec "$build/tools/vexasoak" --clients "$clients" --seconds "$seconds" "${faults[@]}" \
  --vexad "$build/server/vexad" --crosscheck "$root/tools/soak/crosscheck.py" "$@"
