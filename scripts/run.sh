#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, lay out a sample home
# directory, start vexad on it and run the sample client against it.
#
#   bash scripts/run.sh            # home in build/sample-home, TCP port 7979, IPC key 1970
#   VEXA_PORT=8979 VEXA_IPC=2970 bash scripts/run.sh
#   bash scripts/run.sh --build-only   # only the build (the test script checks it this way)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" -DVEXA_TESTS=OFF
if [ "${1:-}" = "--build-only" ]; then
  exit 0
fi
build=${VEXA_BUILD_DIR:-$root/build}
home=${VEXA_SAMPLE_HOME:-$build/sample-home}

"$root/scripts/serve-sample.sh" "$build" "$home" "${VEXA_PORT:-7979}" "${VEXA_IPC:-1970}"
echo
echo "The server keeps running. Stop it with:"
echo "  kill \$(cut -d, -f1 $home/etc/vexa.pid)"
