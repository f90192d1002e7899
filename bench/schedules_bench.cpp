// Costs of the scheduling loops over whole minutes of wall-clock time:
//   - an idle cron runner holding 1,000 "@every 1h" jobs (processor time);
//   - 1,000 and 10,000 "@every 1s" jobs: how late each start is after its due
//     instant, and the processor time of the loop and of the whole process
//     (one job alone shows the wake-up delays of the machine itself);
//   - a periodic task: idle, and at a 10 ms interval.
// Each case runs once for TOVALO_BENCH_SECONDS seconds (default 60).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "schedule/cron_runner.h"
#include "schedule/task.h"

namespace tovalo::bench {
namespace {

// The system clock, counting its readings.
class CountingClock final : public core::Clock {
 public:
  absl::Time Now() override {
    reads.fetch_add(1, std::memory_order_relaxed);
    return absl::Now();
  }
  std::atomic<int64_t> reads{0};
};

int BenchSeconds() {
  const char* text = std::getenv("TOVALO_BENCH_SECONDS");
  return text != nullptr ? std::max(1, std::atoi(text)) : 60;
}

double ProcessCpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
         (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ThreadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0) return -1;
  timespec ts{};
  clock_gettime(clock, &ts);
  return ts.tv_sec + ts.tv_nsec / 1e9;
}

int ProcessThreads() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Lateness of every start, in nanoseconds, filled from the works' threads.
class Lateness {
 public:
  explicit Lateness(size_t capacity) : samples_(capacity) {}
  void Record() {
    const int64_t late =
        absl::ToInt64Nanoseconds(absl::Now() - schedule::CronRunner::CurrentDueInstant());
    const size_t slot = next_.fetch_add(1, std::memory_order_relaxed);
    if (slot < samples_.size()) samples_[slot] = late;
  }
  size_t Count() const { return std::min(next_.load(), samples_.size()); }
  double PercentileMicros(double p) {
    std::vector<int64_t> sorted(samples_.begin(), samples_.begin() + Count());
    if (sorted.empty()) return 0;
    std::sort(sorted.begin(), sorted.end());
    const size_t index = std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()));
    return sorted[index] / 1e3;
  }

 private:
  std::vector<int64_t> samples_;
  std::atomic<size_t> next_{0};
};

// Runs `jobs` jobs of `pattern` for the bench's duration and reports the
// counters.
void RunCronJobs(benchmark::State& state, const char* pattern) {
  const int jobs = static_cast<int>(state.range(0));
  const int seconds = BenchSeconds();
  for (auto _ : state) {
    Lateness lateness(static_cast<size_t>(jobs) * (seconds + 2));
    CountingClock clock;
    schedule::CronRunner runner(clock);
    for (int i = 0; i < jobs; ++i) {
      if (!runner.AddCron(
              pattern, absl::UTCTimeZone(), [&] { lateness.Record(); }, "bench")) {
        state.SkipWithError("AddCron failed");
        return;
      }
    }
    const double cpuBefore = ProcessCpuSeconds();
    std::thread loop([&] { runner.Start(); });
    // A control beside the runner: how late a plain thread wakes from a 10 ms
    // sleep on this machine at the same time.
    std::atomic<bool> probing{true};
    std::vector<int64_t> probeLateness;
    std::thread probe([&] {
      while (probing) {
        const auto target = std::chrono::steady_clock::now() + std::chrono::milliseconds(10);
        std::this_thread::sleep_until(target);
        probeLateness.push_back((std::chrono::steady_clock::now() - target).count());
      }
    });
    int peakThreads = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peakThreads = std::max(peakThreads, ProcessThreads());
    }
    const double loopCpu = ThreadCpuSeconds(loop);
    const double processCpu = ProcessCpuSeconds() - cpuBefore;
    runner.Stop();
    loop.join();
    probing = false;
    probe.join();
    std::sort(probeLateness.begin(), probeLateness.end());
    auto probeMicros = [&](double p) {
      if (probeLateness.empty()) return 0.0;
      return probeLateness[std::min(probeLateness.size() - 1,
                                    static_cast<size_t>(p * probeLateness.size()))] /
             1e3;
    };

    state.counters["seconds"] = seconds;
    state.counters["loop_cpu_s"] = loopCpu;
    state.counters["process_cpu_s"] = processCpu;  // includes the probe and sampling
    state.counters["clock_reads"] = static_cast<double>(clock.reads.load());
    state.counters["starts"] = static_cast<double>(lateness.Count());
    state.counters["late_p50_us"] = lateness.PercentileMicros(0.50);
    state.counters["late_p99_us"] = lateness.PercentileMicros(0.99);
    state.counters["late_max_us"] = lateness.PercentileMicros(1.0);
    state.counters["peak_threads"] = peakThreads;
    state.counters["probe_p50_us"] = probeMicros(0.50);
    state.counters["probe_p99_us"] = probeMicros(0.99);
    state.counters["probe_max_us"] = probeMicros(1.0);
  }
}

void BM_CronRunnerIdleHourly(benchmark::State& state) { RunCronJobs(state, "@every 1h"); }
BENCHMARK(BM_CronRunnerIdleHourly)
    ->Arg(1000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

void BM_CronRunnerEverySecond(benchmark::State& state) { RunCronJobs(state, "@every 1s"); }
BENCHMARK(BM_CronRunnerEverySecond)
    ->Arg(1)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// A periodic task at the given interval in milliseconds.
void BM_Task(benchmark::State& state) {
  const absl::Duration interval = absl::Milliseconds(state.range(0));
  const int seconds = BenchSeconds();
  for (auto _ : state) {
    std::atomic<int64_t> runs{0};
    schedule::Task task(interval, [&] { ++runs; });
    std::thread loop([&] { task.Start(); });
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double loopCpu = ThreadCpuSeconds(loop);
    task.Stop();
    loop.join();
    state.counters["seconds"] = seconds;
    state.counters["loop_cpu_s"] = loopCpu;
    state.counters["runs"] = static_cast<double>(runs.load());
  }
}
BENCHMARK(BM_Task)
    ->Arg(12 * 3600 * 1000)
    ->Arg(10)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

}  // namespace
}  // namespace tovalo::bench

BENCHMARK_MAIN();
