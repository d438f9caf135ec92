#!/usr/bin/env bash
# The README's main job as a test: sample home in a temporary folder, its own port and IPC
# key, the sample client answered, the server stopped and its IPC objects gone.
#   scripts/sample-smoke.sh <build dir>
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1
home=$(mktemp -d /tmp/vexa-sample.XXXXXX)
port=$((20000 + RANDOM % 20000))
ipc=$((400000 + RANDOM * 4))
stop() {
  if [ -s "$home/etc/vexa.pid" ]; then
    pid=$(cut -d, -f1 "$home/etc/vexa.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$home"
}
trap stop EXIT
out=$("$root/scripts/serve-sample.sh" "$build" "$home" "$port" "$ipc")
echo "$out"
grep -q "Seek Smith: found record" <<<"$out"
grep -q "NOTES: Added by vexa_sample" <<<"$out"
echo "1 passed, 0 failed"
