#!/usr/bin/env bash
# Configures and builds into build/ (or $VEXA_BUILD_DIR) with $VEXA_JOBS jobs (default: all cores). Extra arguments go to cmake's configure step.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VEXA_BUILD_DIR:-$root/build}
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=${VEXA_BUILD_TYPE:-RelWithDebInfo} "$@" >/dev/null
cmake --build "$build" -j"${VEXA_JOBS:-$(nproc)}"
