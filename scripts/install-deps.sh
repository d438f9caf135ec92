#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the benchmarks need.
# Idempotent: does nothing when everything is already there.
set -euo pipefail
packages=(cmake g++ make libgtest-dev libgmock-dev libslang2-dev libncurses-dev libcrypt-dev
          libsqlite3-dev python3-dbf python3-dbfread libdbd-xbase-perl tmux
          lighttpd curl clang libclang-rt-14-dev openssl whois socat systemd chromium
          python3-websocket strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}"
fi
