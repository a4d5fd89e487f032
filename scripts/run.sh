#!/usr/bin/env bash
# Builds tovel.shell and runs it; arguments are passed to the program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bash "$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVEL_TESTS=OFF
cmake --build "$root/build" -j "$(nproc)"
exec "$root/build/bin/tovel.shell" "$@"
