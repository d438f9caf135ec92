#!/usr/bin/env bash
# The main job on a fresh machine: install what is missing, build, lay out a sample home
# directory, start vexad on it and run the sample client against it.
#
#   bash scripts/run.sh            # home in build/sample-home, TCP port 7979, IPC key 1970
#   VEXA_PORT=8979 VEXA_IPC=2970 bash scripts/run.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
VEXA_TESTS_OPT=${VEXA_TESTS_OPT:-OFF}
"$root/scripts/build.sh" -DVEXA_TESTS="$VEXA_TESTS_OPT"
build=${VEXA_BUILD_DIR:-$root/build}
home=${VEXA_SAMPLE_HOME:-$build/sample-home}
port=${VEXA_PORT:-7979}
ipc=${VEXA_IPC:-1970}

"$root/scripts/sample-home.sh" "$build" "$home"

if [ -f "$home/etc/vexa.pid" ] && kill -0 "$(cut -d, -f1 "$home/etc/vexa.pid")" 2>/dev/null; then
  echo "vexad already runs on $home; stopping it first"
  kill "$(cut -d, -f1 "$home/etc/vexa.pid")" || true
  sleep 1
fi

# -u: no UNIX-domain socket in /tmp, so several homes can run side by side.
"$build/server/vexad" -c"$home" -p"$port" -i"$ipc" -u
for _ in $(seq 1 50); do
  [ -s "$home/etc/vexa.pid" ] && break
  sleep 0.1
done
if [ ! -s "$home/etc/vexa.pid" ]; then
  echo "vexad did not start; see $home/log/vexa.log" >&2
  exit 1
fi
sleep 0.2
echo "vexad runs: pid $(cut -d, -f1 "$home/etc/vexa.pid"), home $home, port $port"
echo
VEXAHOST=127.0.0.1 VEXAPORT=$port "$build/examples/vexa_sample"
echo
echo "The server keeps running. Stop it with:"
echo "  kill \$(cut -d, -f1 $home/etc/vexa.pid)"
