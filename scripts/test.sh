#!/usr/bin/env bash
# Builds and runs every test: the normal build of the programs and
# benchmarks, then every test under AddressSanitizer and
# UndefinedBehaviorSanitizer (clang, with the fuzz targets in the same tree),
# the concurrency tests under ThreadSanitizer, then short runs of those fuzz
# targets.
# Usage: scripts/test.sh [--quick]   (--quick: the normal build and every
# test in it, nothing else); VORO_JOBS=N builds with N jobs (default: every
# core) and runs the tests in as many slots as N cores give.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

# Each phase's wall time, printed at the end (also when a phase fails), so a
# slow phase shows in every log.
phase_names=() phase_secs=()
phase_name="" phase_start=0
phase() {
  local now=${EPOCHREALTIME/[.,]/}
  if [[ -n "$phase_name" ]]; then
    phase_names+=("$phase_name") phase_secs+=($(((now - phase_start + 500000) / 1000000)))
  fi
  phase_name=$1 phase_start=$now
  [[ -n "$phase_name" ]] && echo "== $phase_name"
  return 0
}
phase_report() {
  local rc=$?
  phase ""
  echo "== wall time per phase"
  local i total=0
  for i in "${!phase_names[@]}"; do
    printf '%6ds  %s\n' "${phase_secs[$i]}" "${phase_names[$i]}"
    total=$((total + phase_secs[i]))
  done
  printf '%6ds  total%s\n' "$total" "$( ((rc == 0)) || echo " (failed: exit $rc)")"
}
trap phase_report EXIT

phase "dependencies"
"$root/scripts/install-deps.sh"

# VORO_JOBS: the build's parallel jobs (every core when unset); the tests'
# slots follow it.
jobs=${VORO_JOBS:-$(nproc)}
[[ "$jobs" =~ ^[1-9][0-9]*$ ]] || { echo "VORO_JOBS must be a number of jobs above 0, not '$jobs'" >&2; exit 2; }
# ctest's slots are half cores: each test declares how many it keeps busy
# (PROCESSORS, from the table in tests/CMakeLists.txt; most take two), so
# the tests that mostly wait run two to a core and the CPU-bound ones one.
# A quarter more slots than the cores hold: the figures are averages, and
# the waits leave room. On two cores the sanitizer tests took 447 s two to
# a core regardless, with a tenth of them at 1.85 times their time alone or
# slower and log-ins timing out; 544 s at two slots a core; 474 s at two
# and a half, nine tests in ten within 1.2 times their time alone.
test_jobs=$((jobs * 5 / 2))
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths relative to the clone, and no working folder in the hash, so that a
# clone in another folder reuses the objects of an earlier one.
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
# The test programs share a precompiled header, which ccache caches only
# when told that its defines and time stamps do not change the result. With
# clang the header's compile leaves a digest of its inputs beside it, the
# same in every clone, and ccache hashes that instead of the header.
export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
export CCACHE_PCH_EXTSUM=1
export CTEST_OUTPUT_ON_FAILURE=1

# Runs ctest in a tree. Sanitizer reports go to files of their own and are
# printed when a test fails: many tests capture standard error, or start
# servers whose standard error they read, and a report written there is lost.
run_ctest() {
  local dir=$1; shift
  local reports="$dir/sanitizer-reports"
  rm -rf "$reports" && mkdir -p "$reports"
  local to_file="log_path=$reports/report"
  local rc=0
  (cd "$dir" && ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}$to_file" \
    UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}$to_file" \
    TSAN_OPTIONS="${TSAN_OPTIONS:+$TSAN_OPTIONS:}$to_file" \
    ctest --output-on-failure -j "$test_jobs" --timeout 600 "$@") || rc=$?
  if ((rc != 0)) && compgen -G "$reports/report*" >/dev/null; then
    local f
    for f in "$reports"/report*; do
      echo "== sanitizer report $(basename "$f")"
      head -c 20000 "$f"
    done
  fi
  return $rc
}

# build_tree LABEL DIR "TARGET..." CMAKE_ARG...: configures a tree and
# builds the named targets in it, as one phase.
build_tree() {
  local label=$1 dir=$2 targets
  read -ra targets <<<"$3"
  shift 3
  phase "$label: configure and build"
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs" --target "${targets[@]}"
}

build_and_test() {
  local label=$1 dir=$2; shift 2
  build_tree "$label" "$dir" all "$@"
  phase "$label: tests"
  run_ctest "$dir"
}

# Line tables only (-g1): stacks and sanitizer reports keep their lines, and
# the tree builds in about a fifth less time than with full debug info (the
# test programs, heavy with Asio and websocketpp templates, gain the most).
# The test code itself is compiled without optimisation, which takes about
# two fifths off a typical test source's compile; the product it tests keeps
# -O2.
ci_flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG"
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DVORO_TEST_CXX_FLAGS=-O0)
if [[ "${1:-}" == "--quick" ]]; then
  build_and_test "normal" "$root/build" "${ci_flags[@]}"
  exit 0
fi

# The full run builds the plain tree's programs, libraries and benchmarks
# (gcc, as shipped) and runs every test in the sanitizer trees: one more
# pass over the same tests without the sanitizers cost a third of the run,
# most of it compiling the test programs a second time. The tests that the
# sanitizer trees run smaller (marked PLAIN) run here at full size.
build_tree "normal" "$root/build" "product_and_benchmarks plain_tests" "${ci_flags[@]}"
phase "normal: full-size tests"
run_ctest "$root/build" -L '^plain$'

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# One clang tree for the tests under AddressSanitizer and
# UndefinedBehaviorSanitizer and for the fuzz targets: its objects carry
# libFuzzer's coverage hooks, only the fuzz mains link libFuzzer. The
# compilers are named, not taken from CC and CXX: those count only in a new
# tree, and a tree left from an earlier gcc configuration must change over.
# The mass rejoin test with half its clients (it runs whole in the plain tree).
VORO_FAULT_CLIENTS=100 build_and_test "asan+ubsan" "$root/build-asan" \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=Debug -DVORO_SANITIZE=ON -DVORO_FUZZ=ON -DVORO_BENCH=OFF

# The tests whose subject is concurrency (marked TSAN where they are
# declared), once more under ThreadSanitizer; only they and what they link
# are built. With clang, as for the other sanitizers: it compiles these
# sources in about a quarter less time than gcc.
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/tsan.supp"
build_tree "tsan" "$root/build-tsan" tsan_tests "${ci_flags[@]}" -DVORO_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DVORO_BENCH=OFF
phase "tsan: tests"
run_ctest "$root/build-tsan" -L '^tsan$'

phase "short fuzz runs"
# The targets built with the sanitizer tree, run in it.
VORO_FUZZ_DIR="$root/build-asan" "$root/scripts/fuzz.sh" "${VORO_FUZZ_SECONDS:-15}"
phase ""
