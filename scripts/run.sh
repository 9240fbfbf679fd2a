#!/usr/bin/env bash
# Builds the system and runs it on local defaults.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build" -G Ninja >/dev/null
cmake --build "$root/build" -j "$(nproc)"
echo "built; the servers are not in place yet"
