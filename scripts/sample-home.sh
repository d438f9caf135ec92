#!/usr/bin/env bash
# Lays out a sample home directory for vexad: etc/vexa.conf with one alias and access for
# the local user, and a sample table (people.dbf with a memo file and a production index).
#   scripts/sample-home.sh <build dir> <home dir>
set -euo pipefail
build=$1
home=$2
user=$(id -un)
mkdir -p "$home/etc" "$home/log" "$home/data"
if [ ! -f "$home/data/people.dbf" ]; then
  "$build/examples/vexa_sample_table" "$home/data/people.dbf"
fi
if [ ! -f "$home/etc/vexa.conf" ]; then
  cat > "$home/etc/vexa.conf" <<CONF
# Sample configuration of vexad.
log_level = 1
alias = people data/people.dbf
access_allow = $user
create_allow = $user
# Password-less logins over TCP are refused unless trusted here (local sample only).
trust_allow = $user@localhost
CONF
fi
