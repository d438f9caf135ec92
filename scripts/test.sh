#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UBSan into build-test/ and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
export VEXA_BUILD_DIR=${VEXA_BUILD_DIR:-$root/build-test}
VEXA_BUILD_TYPE=Debug "$root/scripts/build.sh" -DVEXA_SANITIZE=ON -DVEXA_TESTS=ON
cd "$VEXA_BUILD_DIR"
ctest --output-on-failure -j"$(nproc)" --timeout 600
