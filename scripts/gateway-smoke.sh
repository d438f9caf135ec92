#!/usr/bin/env bash
# The gateways as a build links them outside the sanitizers (the test suite runs the
# sanitizer build's): each answers a hello page from the command line, and where the link
# gave S-Lang's string tables their own section, the tables lie inside it.
#   scripts/gateway-smoke.sh <build dir>
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d /tmp/vexa-gateways.XXXXXX)
trap 'rm -rf "$work"' EXIT
printf 'vexaPuts("hello from " + "the gateway\\n");\n' >"$work/hello.sl"
passed=0
for gateway in vexadcgi vexacgi; do
  program=$build/cgi/$gateway
  [ -x "$program" ] || continue
  if command -v nm >/dev/null; then
    symbols=$(nm "$program")
    start=$(awk '$3 == "vexa_strings_start" { print $1 }' <<<"$symbols")
    if [ -n "$start" ]; then
      end=$(awk '$3 == "vexa_strings_end" { print $1 }' <<<"$symbols")
      table=$(awk '$3 == "String_Hash_Table" { print $1 }' <<<"$symbols")
      if [ -z "$table" ] || (( 0x$table < 0x$start || 0x$table >= 0x$end )); then
        echo "$gateway: S-Lang's string hash table is not in its own section" >&2
        exit 1
      fi
    fi
  fi
  out=$(cd "$work" && env -i PATH="$PATH" VEXACGIDIR="$work" VEXACGILOG="$work/cgi.log" \
    REQUEST_METHOD=GET QUERY_STRING=hello "$program")
  if ! grep -q "hello from the gateway" <<<"$out"; then
    echo "$gateway: no hello page:" >&2
    echo "$out" >&2
    exit 1
  fi
  passed=$((passed + 1))
done
echo "$passed passed, 0 failed"
