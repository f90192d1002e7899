#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "core/error.h"
#include "schedule/schedule.h"
#include "schedule/worker_pool.h"

namespace tovalo::schedule {

// Runs registered jobs at the instants their cron patterns name.
//
// Start makes the first computation of every job's next instant and then
// loops until Stop. The loop sleeps until the earliest next instant (or a
// stop, or a run ending while runs wait for a slot), waking at least once
// every `maxSleep` so that a change of the wall clock is noticed. A job is
// due when its next instant minus the current time is at most 500 ns; its
// following instant is computed before its work starts, and the work starts
// on a thread of the workers without the loop waiting for it, so a slow job
// never delays the others and runs of one job may overlap.
//
// Each due instant starts a job's work at most once. A calendar job found due
// late runs once and is then scheduled from the current time; an interval job
// that is late runs once per loop pass until it is back on its grid.
//
// Runs in flight are bounded by the service-wide `maxRuns` of the runner and
// by a job's own `maxConcurrentRuns`.
// - A due run that would pass its job's own bound is skipped at once with the
//   one line
//     error: <label>: run skipped: <n> runs still in progress
//   n being the job's own runs in flight (runs of an earlier registration
//   under the same label included, so a reload cannot pass the bound).
// - A due run that finds the service at `maxRuns` waits for a slot. Waiting
//   runs start as slots free, first come first served: in the order of the
//   instant their job began to wait, then of the job's latest start (the job
//   that ran least recently first), then of registration. A job has at most
//   one run waiting: when its next instant comes while its run still waits,
//   that run is skipped with the line
//     error: <label>: run skipped: no free slot for 5s (128 runs in
//     progress); next run due at 12:00:10
//   (the time the run waited, the runs in flight, and the new instant in the
//   job's zone) and the run of the new instant takes its place in the queue,
//   so a job that waits keeps its turn and no job can starve while others run.
// The job stays scheduled either way.
//
// A run that finds no thread (the system's limit on tasks) logs "error:
// <label>: cannot start a thread: <reason>" and counts as ended.
//
// A job left without a next instant (the computation failed: its time has
// passed for today, or can never come) is logged once, naming its label and
// the error, and its first computation is tried again at each following whole
// second until it yields an instant.
//
// Thread safety: AddCron, RemoveCron, Start and Stop may be called from any
// thread. Start runs on one thread at a time.
// Runs in flight that the service allows at once when nothing else is said.
// Measured (bench/schedules_runs_in_flight.sh, bench/README.md): a run in
// flight waiting on its source holds one thread and three descriptors; at
// 128 the release build sat at 131 threads, 390 descriptors and about 21 MB,
// well below the usual 1,024 descriptors and a task limit of a few hundred.
inline constexpr int kDefaultMaxRuns = 128;

// Why a due run did not start: its job's own runs in flight were at its bound
// ("overlap"), or it waited for a slot of the service until its job's next
// instant came ("no_slot").
// Why a due run did not do its work: its pipeline's runs were at their bound
// (overlap), no slot of the service came free before the next due time
// (no_slot), or, a run of a pipeline with state, there was nothing to ask
// for yet (nothing_to_fetch; the run itself decides that).
enum class SkipReason { kOverlap, kNoSlot, kNothingToFetch };

// "overlap", "no_slot" or "nothing_to_fetch".
[[nodiscard]] std::string_view SkipReasonName(SkipReason reason);

struct CronRunnerOptions {
  // Service-wide bound on runs in flight, at least 1.
  int maxRuns = kDefaultMaxRuns;
  // How long a worker thread waits for more work before it ends.
  absl::Duration idleLimit = absl::Seconds(10);
  // How the workers' threads are started; tests put failures in here.
  std::function<Status(std::function<void()>)> startThread;
  // Told of each skipped run, after its line: the job's label, why, the error
  // text of its line (after "<label>: ") and how long the run had waited.
  // Called on the loop with the runner's lock held: it must be quick and must
  // not call back into the runner.
  std::function<void(const std::string& label, SkipReason reason, const std::string& error,
                     absl::Duration waited)>
      onSkip;
};

class CronRunner {
 public:
  // `clock` (not owned; it outlives the runner) is read for the current
  // instant; `maxSleep` bounds each sleep of the loop (tests pass a short one
  // together with a clock they move by hand).
  explicit CronRunner(core::Clock& clock = core::SystemClock(),
                      absl::Duration maxSleep = absl::Seconds(1), CronRunnerOptions options = {});
  ~CronRunner();  // stops the loop; work already started runs on
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Registers `task` to run by `cronPattern` read in the zone `loc`. `label`
  // names the job in log lines (the pipeline's name); when empty the pattern
  // stands in for it. `maxConcurrentRuns` (at least 1) bounds the job's own
  // runs in flight; without it only the service-wide bound applies. Fails
  // with the pattern's parse or validation error unchanged, registering
  // nothing. Computes no run time: the first one is made by Start, or on the
  // loop's next wake-up when the loop already runs.
  [[nodiscard]] Status AddCron(std::string_view cronPattern, absl::TimeZone loc,
                               std::function<void()> task, std::string label = "",
                               std::optional<int> maxConcurrentRuns = std::nullopt);

  // The same for a pattern parsed and checked before, in its zone (a
  // pipeline's, parsed once when it was built); it cannot fail.
  void AddCron(schedule sched, std::function<void()> task, std::string label,
               std::optional<int> maxConcurrentRuns = std::nullopt);

  // Unregisters every job labelled `label` and frees it: none of them starts
  // another run, and a run of theirs waiting for a slot is dropped. Their
  // runs in flight keep running and keep counting towards the service-wide
  // bound, and towards the bound of a job registered later under the same
  // label, until they end. Returns how many jobs were removed.
  int RemoveCron(std::string_view label);
  // The same for every label of `labels` at once.
  int RemoveCrons(const std::set<std::string, std::less<>>& labels);

  // Runs in flight at the moment, of the whole service.
  int RunsInFlight() const;

  // Due runs waiting for a slot at the moment.
  int RunsWaiting() const;
  // The same, as a function that may be called after the runner is gone
  // (then it reads the count the runner left).
  std::function<int()> WaitingCounter() const;

  // Waits until every run handed to the workers has ended and let go of
  // everything its work held, for at most `timeout`; returns whether that
  // came. The service waits here before the process ends.
  bool AwaitRunsReleased(absl::Duration timeout);

  // The labels with runs in flight at the moment (of removed jobs too),
  // sorted, each once.
  std::vector<std::string> LabelsInFlight();

  // Runs the loop on the calling thread and returns after Stop. Returns at
  // once when Stop was called before, or when another Start is running.
  void Start();

  // Ends the loop and returns once it has left; afterwards the runner starts
  // nothing more. Work already started keeps running and is not waited for.
  // Returns at once when Start is not running; a later Start then returns at
  // once too.
  void Stop();

  // Within a job's work: the instant at which this run was due. Outside any
  // job's work: absl::InfinitePast().
  static absl::Time CurrentDueInstant();

  // Within a job's work: how long this run waited from its due instant until
  // it was started (zero when it started on time). Outside: zero.
  static absl::Duration CurrentWait();

 private:
  struct Job {
    int64_t id = 0;
    schedule sched;
    std::string label;
    // Runs the job's work for one due instant; shared with the runs in
    // flight, which may outlive the runner.
    WorkerPool::Callable start;
    // The runs in flight of its label, shared with them and with the other
    // registrations of the label.
    std::shared_ptr<std::atomic<int>> inFlight;
    std::optional<int> maxConcurrentRuns;
    std::optional<absl::Time> lastDue;  // the instant it was last due
    // When its latest run was handed over; the job that ran least recently
    // goes first among runs that began to wait at the same instant.
    absl::Time lastStart = absl::InfinitePast();
    // The due instant of its run waiting for a slot, if one waits.
    std::optional<absl::Time> waitingDue;
    bool reported = false;  // its failure to get a next instant was logged
  };

  // A run waiting for a slot, in the order runs leave the queue.
  struct Waiting {
    absl::Time since;  // when its job began to wait
    absl::Time lastStart;
    Job* job;
    friend bool operator<(const Waiting& a, const Waiting& b) {
      if (a.since != b.since) return a.since < b.since;
      if (a.lastStart != b.lastStart) return a.lastStart < b.lastStart;
      return a.job->id < b.job->id;
    }
  };

  // What the runs in flight share with the runner: they may outlive it.
  struct Shared {
    std::mutex mutex;
    // Wakes the loop: a registration, a stop, or a run ending while runs wait.
    std::condition_variable wake;
    std::atomic<int> inFlight{0};  // runs in flight of the whole service
    std::atomic<int> waiting{0};   // runs waiting for a slot
  };

  // A job's next instant; equal instants go by registration.
  struct Scheduled {
    absl::Time next;
    Job* job;
    friend bool operator<(const Scheduled& a, const Scheduled& b) {
      return a.next != b.next ? a.next < b.next : a.job->id < b.job->id;
    }
  };

  // Members below run on the loop with mutex_ held.
  void scheduleFirst(Job& job) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void startDueJobs() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Queues the run of `job` due at `due`, or logs why not.
  void offerRun(Job& job, absl::Time due) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // Hands waiting runs to the workers while slots are free.
  void startWaiting(absl::Time now) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void skipRun(const Job& job, SkipReason reason, const std::string& error, absl::Duration waited)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The runs-in-flight count shared by the registrations of `label`.
  std::shared_ptr<std::atomic<int>> countOf(const std::string& label)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void retryUnscheduled() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void markUnscheduled(Job& job, const Error& error, absl::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Duration timeToSleep() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  core::Clock& clock_;
  const absl::Duration maxSleep_;
  const int maxRuns_;
  const decltype(CronRunnerOptions::onSkip) onSkip_;
  const std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
  WorkerPool workers_;

  std::mutex& mutex_ = shared_->mutex;
  std::condition_variable& wake_ = shared_->wake;
  // Every registered job by id. A removed job is forgotten at once: its runs
  // in flight hold what they need, and its label's count names them.
  std::map<int64_t, Job> crons_ ABSL_GUARDED_BY(mutex_);
  // The runs-in-flight count of each label while a job of it is registered
  // or runs of it are in flight; a new registration of a label shares it.
  std::map<std::string, std::weak_ptr<std::atomic<int>>, std::less<>> countsByLabel_
      ABSL_GUARDED_BY(mutex_);
  // Runs waiting for a slot, first to start first.
  std::set<Waiting> waiting_ ABSL_GUARDED_BY(mutex_);
  // Next instants of the scheduled jobs, earliest first.
  std::set<Scheduled> nextRunTimes_ ABSL_GUARDED_BY(mutex_);
  // Scratch of each pass, kept to spare allocations.
  std::vector<std::set<Scheduled>::node_type> rescheduled_ ABSL_GUARDED_BY(mutex_);
  std::vector<WorkerPool::Call> batch_ ABSL_GUARDED_BY(mutex_);
  // Registered, first computation not made yet.
  std::vector<Job*> waitingFirst_ ABSL_GUARDED_BY(mutex_);
  // First computation to be tried again.
  std::vector<Job*> unscheduled_ ABSL_GUARDED_BY(mutex_);
  absl::Time nextRetry_ ABSL_GUARDED_BY(mutex_) = absl::InfiniteFuture();
  int64_t lastId_ ABSL_GUARDED_BY(mutex_) = 0;
  bool running_ ABSL_GUARDED_BY(mutex_) = false;
  // Set by Stop before it takes mutex_, so that a loop busy catching up sees
  // it between two starts.
  std::atomic<bool> stopped_{false};
};

}  // namespace tovalo::schedule
