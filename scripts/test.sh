#!/usr/bin/env bash
# Builds and runs every test: the normal build, then the same tests under
# AddressSanitizer and UndefinedBehaviorSanitizer, the concurrency tests under
# ThreadSanitizer, then short fuzz runs.
# Usage: scripts/test.sh [--quick]   (--quick: normal build only)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

"$root/scripts/install-deps.sh"

jobs=$(nproc)
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
export CTEST_OUTPUT_ON_FAILURE=1

build_and_test() {
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
  # The tests start their own servers; run a few at a time.
  (cd "$dir" && ctest --output-on-failure -j "$jobs" --timeout 600)
}

echo "== build and test"
build_and_test "$root/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo

if [[ "${1:-}" == "--quick" ]]; then
  exit 0
fi

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The mass rejoin test with half its clients: the sanitizers slow every one of them.
VORO_FAULT_CLIENTS=100 build_and_test "$root/build-asan" -DCMAKE_BUILD_TYPE=Debug -DVORO_SANITIZE=ON -DVORO_BENCH=OFF

# The tests whose subject is concurrency, once more under ThreadSanitizer.
tsan_tests=(test_castellan_workers test_castellan_session_workers test_server_net_wake test_castellan_net_queue test_castellan_net_cluster test_media_audio_interfaces
  test_ferryman_poster test_api_server_link test_track_level test_drover_socket test_media_playout
  test_api_connection_teardown test_server_log test_server_log_limit test_castellan_login_verifier test_castellan_login_decrypter
  test_castellan_db_eventlog test_api_encoder_audio_threads test_castellan_heartbeat test_castellan_links)
echo "== concurrency tests with ThreadSanitizer"
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORO_TSAN=ON \
  -DVORO_BENCH=OFF >/dev/null
cmake --build "$root/build-tsan" -j "$jobs" --target "${tsan_tests[@]}"
(cd "$root/build-tsan" && ctest --output-on-failure -j "$jobs" --timeout 600 \
  -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")

echo "== short fuzz runs"
"$root/scripts/fuzz.sh" "${VORO_FUZZ_SECONDS:-15}"
