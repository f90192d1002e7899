#!/usr/bin/env bash
# Builds the libFuzzer targets (fuzz/*_fuzz.cpp, with AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a while, failing on the first
# crash, leak, sanitizer report, broken property or timeout.
#
#   bash scripts/fuzz.sh [SECONDS_PER_TARGET] [TARGET...]
#
# SECONDS_PER_TARGET defaults to $TOVALO_FUZZ_SECONDS, else 60. Targets are
# named without the _fuzz suffix (json, config, ...); the default is all.
# A longer run, e.g. an hour per target:
#   bash scripts/fuzz.sh 3600
# A target with fuzz/<name>.dict gets those words as a dictionary.
# Each target grows its corpus in build/fuzz/corpus/<name>, seeded from
# fuzz/corpus/<name>; a failing input is saved in build/fuzz/artifacts/<name>/
# and is replayed with: build/fuzz/fuzz/<name>_fuzz <that file>
# TOVALO_FUZZ_SEED fixes libFuzzer's seed and TOVALO_FUZZ_RUNS caps the
# executions per target (CI passes both, so that its short run tries the same
# inputs every time); unset, every run tries new ones for the whole time.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

seconds="${1:-${TOVALO_FUZZ_SECONDS:-60}}"
shift || true
build="${TOVALO_FUZZ_BUILD_DIR:-build/fuzz}"

# The longest input worth trying per target: long enough for every construct
# of its grammar, short enough that the fuzzer spends its time on structure.
max_len_of() {
  case "$1" in
    time_expression | version) echo 256 ;;
    cli | cron) echo 512 ;;
    config) echo 16384 ;;
    *) echo 4096 ;;
  esac
}

cc="${TOVALO_FUZZ_CC:-clang-16}"
cxx="${TOVALO_FUZZ_CXX:-clang++-16}"
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx is missing; run scripts/install-deps.sh" >&2
  exit 1
fi
CC="$cc" CXX="$cxx" cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DTOVALO_FUZZ=ON -DTOVALO_BUILD_TESTS=OFF -DTOVALO_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzz_targets

targets=("$@")
if [ "${#targets[@]}" -eq 0 ]; then
  for source in fuzz/*_fuzz.cpp; do
    name="$(basename "$source" _fuzz.cpp)"
    targets+=("$name")
  done
fi

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:allocator_may_return_null=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

# Each target runs on one core, so as many run at once as there are cores
# (TOVALO_FUZZ_JOBS overrides): the same inputs per target, in less time.
jobs_at_once="${TOVALO_FUZZ_JOBS:-$(nproc)}"

run_target() {
  local name="$1"
  local corpus="$build/corpus/$name"
  local artifacts="$build/artifacts/$name"
  mkdir -p "$corpus" "$artifacts"
  local dict=()
  if [ -f "fuzz/$name.dict" ]; then dict=(-dict="fuzz/$name.dict"); fi
  local seed=()
  if [ -n "${TOVALO_FUZZ_SEED:-}" ]; then seed=(-seed="$TOVALO_FUZZ_SEED"); fi
  if [ -n "${TOVALO_FUZZ_RUNS:-}" ]; then seed+=(-runs="$TOVALO_FUZZ_RUNS"); fi
  local status=0
  "$build/fuzz/${name}_fuzz" "$corpus" "fuzz/corpus/$name" "${dict[@]}" "${seed[@]}" \
    -max_total_time="$seconds" -max_len="$(max_len_of "$name")" -timeout=10 \
    -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$artifacts/" \
    >"$build/$name.log" 2>&1 || status=$?
  echo "$status" >"$build/$name.status"
}

for name in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do wait -n || true; done
  rm -f "$build/$name.status"
  echo "fuzz: $name for ${seconds}s (max_len $(max_len_of "$name"))"
  run_target "$name" &
done
wait

failed=()
for name in "${targets[@]}"; do
  log="$build/$name.log"
  corpus="$build/corpus/$name"
  if [ "$(cat "$build/$name.status" 2>/dev/null || echo missing)" = 0 ]; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz: $name clean, ${runs:-?} executions, corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "fuzz: $name FAILED; the report:" >&2
    grep -v '^#[0-9]' "$log" | tail -60 >&2
    failed+=("$name")
  fi
done

if [ "${#failed[@]}" -gt 0 ]; then
  echo "fuzz: failed: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: every target ran clean"
