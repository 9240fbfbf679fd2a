#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds
# (default 300). The test command runs them briefly; run this for longer runs.
# VORO_FUZZ_DIR names a tree already configured with clang and -DVORO_FUZZ=ON
# (the test command's sanitizer tree) to build and run the targets in; without
# it they get a tree of their own, build-fuzz.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-300}
dir="${VORO_FUZZ_DIR:-$root/build-fuzz}"

if [[ -z "${VORO_FUZZ_DIR:-}" ]]; then
  CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORO_FUZZ=ON >/dev/null
fi
# Only the fuzz targets and what they link.
mapfile -t fuzz_targets < <(ninja -C "$dir" -t targets all | sed -n 's/^\(fuzz_[A-Za-z0-9_]*\): .*/\1/p' | sort -u)
# VORO_JOBS: parallel jobs of the build and of the runs (every core when unset).
jobs=${VORO_JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "VORO_JOBS must be a number of jobs above 0, not '$jobs'" >&2; exit 2; }
cmake --build "$dir" -j "$jobs" --target "${fuzz_targets[@]}"

shopt -s nullglob
targets=("$dir"/fuzz/*)
if ((${#targets[@]} == 0)); then
  echo "no fuzz targets"
  exit 0
fi
# As many targets at a time as jobs: each run is one process.
failed=()
run_one() {
  local t=$1 name
  name=$(basename "$t")
  local corpus="$dir/corpus/$name" seeds="$root/fuzz/seeds/$name"
  mkdir -p "$corpus"
  local args=("$corpus")
  [[ -d "$seeds" ]] && args+=("$seeds")
  "$t" -max_total_time="$seconds" -print_final_stats=0 -artifact_prefix="$dir/$name-" -error_exitcode=77 \
    "${args[@]}" >"$dir/$name.log" 2>&1
}
declare -A running=()
# Waits for one run to end; records its target when it failed.
reap_one() {
  local pid rc=0
  wait -n -p pid "${!running[@]}" || rc=$?
  ((rc == 0)) || failed+=("${running[$pid]}")
  unset "running[$pid]"
}
for t in "${targets[@]}"; do
  [[ -x "$t" && -f "$t" ]] || continue
  while ((${#running[@]} >= jobs)); do reap_one; done
  echo "fuzzing $(basename "$t") for ${seconds}s"
  run_one "$t" &
  running[$!]=$(basename "$t")
done
while ((${#running[@]} > 0)); do reap_one; done
if ((${#failed[@]} > 0)); then
  for name in "${failed[@]}"; do
    echo "fuzz target $name failed:"
    tail -50 "$dir/$name.log"
  done
  exit 1
fi
echo "fuzz runs clean"
