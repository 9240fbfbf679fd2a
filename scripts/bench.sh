#!/usr/bin/env bash
# Builds in release mode and runs every benchmark under bench/ (the tests are
# built too: the server benchmarks use their harness and stand-ins).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-release" -j "$(nproc)"
for b in "$root"/build-release/bench/*; do
  [[ -x "$b" && -f "$b" ]] || continue
  echo "== $(basename "$b")"
  "$b" "$@"
done
