#!/usr/bin/env bash
# Builds the concurrency tests with ThreadSanitizer (a build directory of its
# own, short request and queue limits) and runs them: the cron runner, the
# worker pool, the periodic task, and in-process pipeline runs with many
# pipelines at once and overlapping runs of one, and stops of a busy service
# (the built binary). Any data race fails the run.
#
#   bash scripts/tsan.sh
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$root"

build="${TOVALO_TSAN_BUILD_DIR:-build/tsan}"
targets=(integration_concurrency_test schedule_cron_runner_test schedule_worker_pool_test schedule_task_test
  metrics_server_test metrics_registry_test spool_spool_test integration_stop_stress_test)
# -Wno-tsan: g++ warns that the fences inside Asio are not modelled by the
# sanitizer. Every run drives its own io_context on its own thread; what Asio
# hands between threads (its resolver's work) goes through mutexes, which the
# sanitizer does see.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTOVALO_TSAN=ON \
  -DTOVALO_WERROR=ON -DTOVALO_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS=-Wno-tsan >/dev/null
cmake --build "$build" -j"$(nproc)" --target tovalo tovalo_short_limits sendaro_receiver "${targets[@]}"

# halt_on_error: the first race fails the test that met it.
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
ctest --test-dir "$build" --output-on-failure -j2 \
  -R "^(ConcurrencyTest|CronRunnerTest|LoggedRunnerTest|BoundedRunnerTest|RunnerTest|WorkerPoolTest|TaskTest|ServerTest|EndpointTest|RegistryTest|SpoolTest|StopStressTest)\\."
