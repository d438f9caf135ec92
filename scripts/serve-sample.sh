#!/usr/bin/env bash
# Lays out the sample home, starts vexad on it and runs the sample client once.
#   scripts/serve-sample.sh <build dir> <home dir> <tcp port> <ipc key>
# VEXA_SAMPLE names another build of the sample client to run (default: the build's).
# The server keeps running afterwards; its pid is the first number in <home>/etc/vexa.pid.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 home=$2 port=$3 ipc=$4

"$root/scripts/sample-home.sh" "$build" "$home"

pidfile=$home/etc/vexa.pid
if [ -f "$pidfile" ] && kill -0 "$(cut -d, -f1 "$pidfile")" 2>/dev/null; then
  echo "vexad already runs on $home; stopping it first"
  kill "$(cut -d, -f1 "$pidfile")" || true
  for _ in $(seq 1 50); do kill -0 "$(cut -d, -f1 "$pidfile")" 2>/dev/null || break; sleep 0.1; done
fi
rm -f "$pidfile"

# -u: no UNIX-domain socket in /tmp, so several homes can run side by side. The sample
# listens on the loopback address only, unless VEXALISTEN names another.
VEXALISTEN=${VEXALISTEN:-127.0.0.1} "$build/server/vexad" -c"$home" -p"$port" -i"$ipc" -u </dev/null >/dev/null
for _ in $(seq 1 100); do
  [ -s "$pidfile" ] && break
  sleep 0.1
done
if [ ! -s "$pidfile" ]; then
  echo "vexad did not start; see $home/log/vexa.log" >&2
  exit 1
fi
echo "vexad runs: pid $(cut -d, -f1 "$pidfile"), home $home, port $port"
echo
ok=0
for _ in $(seq 1 50); do
  if VEXAHOST=127.0.0.1 VEXAPORT=$port "${VEXA_SAMPLE:-$build/examples/vexa_sample}"; then ok=1; break; fi
  sleep 0.2  # the listener may need a moment after the process file is written
done
[ "$ok" = 1 ]
