#!/usr/bin/env bash
# Installs what is missing, builds the test build (AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors) and runs every test.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

bash scripts/install-deps.sh
if [ -f tests/node/package.json ]; then
  (cd tests/node && npm ci --silent --no-audit --no-fund)
fi

# Every C++ file as .clang-format has it: a difference fails the run first.
bash scripts/format.sh --check

build="${TOVALO_TEST_BUILD_DIR:-build/test}"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DTOVALO_SANITIZE=ON -DTOVALO_WERROR=ON -DTOVALO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)"

# A short run of every fuzz target; scripts/fuzz.sh documents the longer one.
# It runs before the tests so that the output ends with ctest's summary.
fuzz_seconds_per_target=45
TOVALO_FUZZ_SEED=1 TOVALO_FUZZ_RUNS=400000 bash scripts/fuzz.sh "$fuzz_seconds_per_target"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir "$build" --output-on-failure -j"$(nproc)"

