#!/usr/bin/env bash
# Builds in release mode and runs every benchmark under bench/ (the tests are
# built too: the server benchmarks use their harness and stand-ins).
#
# The short single-thread benchmarks run VORO_BENCH_REPS times (default 5) and
# print the mean, median, spread and coefficient of variation, so one noisy
# run on a shared machine does not make the figure; the castellan_*
# benchmarks each start the real server and hold their own measured window,
# and run once, as do bench_tarrow_speech_latency (speech in real time through
# the whole network), bench_relay_fanout, which reports the medians of its
# forwarders' turns, and bench_tarrow_engine, which runs the engine in real
# time (VORO_ENGINE_BENCH_SECS per layout, 20 by default), and the two runs of
# the tarrow program, bench_tarrow_memory (TARROW_MEMORY_MINUTES, 30 by
# default) and bench_tarrow_program, and bench_relay_caption_hold (20,000
# caption lines under load, about eight minutes). The log writer's
# start and stop lines are left out.
# Arguments are passed to every benchmark (for instance --benchmark_filter=).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
"$root/scripts/install-deps.sh"
cmake -S "$root" -B "$root/build-release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$root/build-release" -j "$(nproc)"

# The heartbeat load keeps 5000 clients open (LOAD_CLIENTS): it needs a hard
# open-file limit above that, which it raises the soft limit to.
hard_limit=$(ulimit -Hn)
if [[ "$hard_limit" != unlimited ]] && ((hard_limit < 6000)); then
  echo "note: hard open-file limit $hard_limit is below 6000; bench_castellan_load will be skipped" >&2
fi

reps="${VORO_BENCH_REPS:-5}"
log_lines='^(logging thread starting\.\.\.|logging thread exiting|log thread running, let.s close it|joining log thread\.\.\.|log thread joined|all file logs are in .*)$'
start=$SECONDS
for b in "$root"/build-release/bench/*; do
  [[ -x "$b" && -f "$b" ]] || continue
  name=$(basename "$b")
  extra=()
  if [[ "$name" != bench_castellan_* && "$name" != bench_relay_fanout && "$name" != bench_tarrow_speech_latency &&
        "$name" != bench_tarrow_engine && "$name" != bench_tarrow_memory && "$name" != bench_tarrow_program &&
        "$name" != bench_relay_caption_hold ]]; then
    extra=(--benchmark_repetitions="$reps" --benchmark_report_aggregates_only=true)
  fi
  echo "== $name"
  "$b" "${extra[@]}" "$@" 2>&1 | grep -Ev "$log_lines" || true
done
echo "== all benchmarks: $((SECONDS - start)) s on $(nproc) cores"
