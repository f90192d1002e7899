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
// stop), waking at least once every `maxSleep` so that a change of the wall
// clock is noticed. A job is due when its next instant minus the current time
// is at most 500 ns; its following instant is computed before its work starts,
// and the work starts on a thread of its own without the loop waiting for it,
// so a slow job never delays the others and runs of one job may overlap.
//
// Each due instant starts a job's work once. A calendar job found due late
// runs once and is then scheduled from the current time; an interval job that
// is late runs once per loop pass until it is back on its grid.
//
// Runs in flight are bounded where they are started: by the service-wide
// `maxRuns` of the runner and by a job's own `maxConcurrentRuns`. A due run
// that would pass a bound is not started; it logs the one line
//   error: <label>: run skipped: <n> runs still in progress
// where n is the job's own runs in flight when its bound is the one reached,
// and the runs in flight of the whole service when that bound is reached (the
// job's own count may then be 0, which would explain nothing). The job stays
// scheduled; its next due instant is tried afresh. A run that finds no thread
// (the system's limit on tasks) logs "error: <label>: cannot start a thread:
// <reason>" and counts as ended.
//
// A job left without a next instant (the computation failed: its time has
// passed for today, or can never come) is logged once, naming its label and
// the error, and its first computation is tried again at each following whole
// second until it yields an instant.
//
// Thread safety: AddCron, Start and Stop may be called from any thread. Start
// runs on one thread at a time.
// Runs in flight that the service allows at once when nothing else is said.
// Measured (bench/schedules_runs_in_flight.sh, bench/README.md): a run in
// flight waiting on its source holds one thread and three descriptors; at
// 128 the release build sat at 131 threads, 390 descriptors and about 21 MB,
// well below the usual 1,024 descriptors and a task limit of a few hundred.
inline constexpr int kDefaultMaxRuns = 128;

struct CronRunnerOptions {
  // Service-wide bound on runs in flight, at least 1.
  int maxRuns = kDefaultMaxRuns;
  // How long a worker thread waits for more work before it ends.
  absl::Duration idleLimit = absl::Seconds(10);
  // How the workers' threads are started; tests put failures in here.
  std::function<Status(std::function<void()>)> startThread;
  // Told of each skipped run, after its line: the job's label and the runs in
  // flight the line names. Called on the loop with the runner's lock held: it
  // must be quick and must not call back into the runner.
  std::function<void(const std::string& label, int inProgress)> onSkip;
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

  // Unregisters every job labelled `label`: none of them starts another run.
  // Their runs in flight keep running and keep counting towards the
  // service-wide bound until they end. Returns how many jobs were removed.
  int RemoveCron(std::string_view label);

  // Runs in flight at the moment, of the whole service.
  int RunsInFlight() const;

  // The labels of the jobs with runs in flight at the moment (removed jobs
  // included), sorted, each once.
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

 private:
  struct Job {
    int64_t id = 0;
    schedule sched;
    std::string label;
    // Runs the job's work for one due instant; shared with the runs in
    // flight, which may outlive the runner.
    WorkerPool::Callable start;
    // Its runs in flight, shared with them.
    std::shared_ptr<std::atomic<int>> inFlight = std::make_shared<std::atomic<int>>(0);
    std::optional<int> maxConcurrentRuns;
    std::optional<absl::Time> lastDue;  // the instant of its latest start
    bool reported = false;              // its failure to get a next instant was logged
    bool removed = false;               // unregistered; kept for its runs in flight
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
  // Hands the run of `job` due at `due` to the workers, or logs why not.
  void startRun(Job& job, absl::Time due) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void skipRun(const Job& job, int inProgress) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void retryUnscheduled() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void markUnscheduled(Job& job, const Error& error, absl::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  absl::Duration timeToSleep() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  core::Clock& clock_;
  const absl::Duration maxSleep_;
  const int maxRuns_;
  const std::function<void(const std::string&, int)> onSkip_;
  // Runs in flight of the whole service, shared with them: they may outlive
  // the runner.
  const std::shared_ptr<std::atomic<int>> inFlight_ = std::make_shared<std::atomic<int>>(0);
  WorkerPool workers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Every registered job by id; never shrinks (a removed job is only marked,
  // so that the runs it still has in flight can be named).
  std::map<int64_t, Job> crons_ ABSL_GUARDED_BY(mutex_);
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
