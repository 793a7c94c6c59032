#!/usr/bin/env bash
# Installs what is missing, builds, and runs the client against the local
# test service.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/install-deps.sh
out=${QOR_BUILD_ROOT:-$root/build}
bash scripts/build.sh "$out/plain" -DCMAKE_BUILD_TYPE=RelWithDebInfo
exec "$out/plain/testing/demo/qor_demo" "$@"
