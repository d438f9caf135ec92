#!/usr/bin/env bash
# An application's build of libvexa: installs the client component of a build into a
# temporary prefix, compiles the sample client (examples/sample.c) and a program of error
# texts with only that prefix's header and archive, and runs them against a vexad of its own, as sample-smoke.sh does.
#   scripts/link-smoke.sh <build dir> <C compiler> [extra link flags]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$1 cc=$2 extra=${3:-}
prefix=$(mktemp -d /tmp/vexa-link.XXXXXX)
home=$(mktemp -d /tmp/vexa-sample.XXXXXX)
port=$((20000 + RANDOM % 20000))
ipc=$((400000 + RANDOM * 4))
stop() {
  if [ -s "$home/etc/vexa.pid" ]; then
    pid=$(cut -d, -f1 "$home/etc/vexa.pid")
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  rm -rf "$home" "$prefix"
}
trap stop EXIT
cmake --install "$build" --component client --prefix "$prefix" >/dev/null
# The source is copied away from the tree, so no header of the tree can be found by it.
cp "$root/examples/sample.c" "$prefix/sample.c"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Werror $extra -I"$prefix/include" "$prefix/sample.c" \
  -L"$prefix/lib" -lvexa -lstdc++ -lm -o "$prefix/sample"
# A program that uses error texts and no field call (the first archive order that failed).
cp "$root/client/tests/link_errtext.c" "$prefix/errtext.c"
# shellcheck disable=SC2086
"$cc" -std=c11 -Wall -Werror $extra -I"$prefix/include" "$prefix/errtext.c" \
  -L"$prefix/lib" -lvexa -lstdc++ -lm -o "$prefix/errtext"
"$prefix/errtext"
out=$(VEXA_SAMPLE=$prefix/sample "$root/scripts/serve-sample.sh" "$build" "$home" "$port" "$ipc")
echo "$out"
grep -q "Seek Smith: found record" <<<"$out"
grep -q "NOTES: Added by vexa_sample" <<<"$out"
echo "1 passed, 0 failed"
