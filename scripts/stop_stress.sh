#!/usr/bin/env bash
# Stops a busy service hundreds of times (1,000 pipelines, most due every
# millisecond) under AddressSanitizer and, with --tsan, under
# ThreadSanitizer; any report, a status other than 0 or a last line other
# than "Tovalo stopped" fails. CI runs a few stops of the same test.
#
#   bash scripts/stop_stress.sh [ROUNDS] [--tsan]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"
rounds="${1:-300}"
export TOVALO_STOP_ROUNDS="$rounds"

if [[ "${2:-}" == "--tsan" ]]; then
  build="${TOVALO_TSAN_BUILD_DIR:-build/tsan}"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVALO_TSAN=ON \
    -DTOVALO_WERROR=ON -DTOVALO_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
else
  build="${TOVALO_ASAN_BUILD_DIR:-build/test}"
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DTOVALO_SANITIZE=ON \
    -DTOVALO_WERROR=ON -DTOVALO_BUILD_BENCH=OFF >/dev/null
fi
cmake --build "$build" -j"${TOVALO_JOBS:-2}" --target tovalo tovalo_short_limits sendaro_receiver \
  integration_test
# The test binary itself rather than ctest, whose per-test limit (300 s) a few
# hundred stops outlast.
"$build/tests/integration_test" --gtest_filter='StopStressTest.*'
