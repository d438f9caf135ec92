#!/bin/sh
# Records in a linked gateway how far its zero-filled data must be mapped at start-up: the
# end of S-Lang's string hash table (or of its string cache, where that follows the table),
# as an offset from __bss_start, written into the program's .vexa_zero_extent section (see
# populate_zero_data in cgi_main.cpp). Where the table or the tools cannot be found, the
# program is left as it is (it then maps the whole range). Usage: zero_data_extent.sh PROGRAM
set -u
program=$1
command -v nm >/dev/null 2>&1 && command -v objcopy >/dev/null 2>&1 || exit 0
symbols=$(nm -S --defined-only "$program" 2>/dev/null) || exit 0
start=$(printf '%s\n' "$symbols" | awk '$NF == "__bss_start" { print $1; exit }')
table=$(printf '%s\n' "$symbols" | awk '$NF == "String_Hash_Table" && NF == 4 { print $1, $2; exit }')
[ -n "$start" ] && [ -n "$table" ] || exit 0
set -- $table
extent=$(( 0x$1 + 0x$2 - 0x$start ))
# The cache of short strings that the set-up also fills, where the link put it right after.
cache=$(printf '%s\n' "$symbols" | awk '$NF == "Cached_Strings" && NF == 4 { print $1, $2; exit }')
if [ -n "$cache" ]; then
  set -- $cache
  cache_end=$(( 0x$1 + 0x$2 - 0x$start ))
  [ $(( cache_end - extent )) -gt 0 ] && [ $(( cache_end - extent )) -lt 65536 ] && extent=$cache_end
fi
[ "$extent" -gt 0 ] || exit 0
bytes=$(mktemp) || exit 0
# Eight bytes, least significant first.
i=0
value=$extent
while [ $i -lt 8 ]; do
  printf "\\$(printf '%03o' $(( value & 255 )))" >>"$bytes"
  value=$(( value >> 8 ))
  i=$(( i + 1 ))
done
objcopy --update-section .vexa_zero_extent="$bytes" "$program" 2>/dev/null ||
  echo "zero_data_extent.sh: $program left to map all its zero-filled data" >&2
rm -f "$bytes"
exit 0
