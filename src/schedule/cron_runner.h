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

#include "absl/time/clock.h"
#include "absl/time/time.h"
#include "core/error.h"
#include "schedule/schedule.h"
#include "schedule/worker_pool.h"

namespace tovalo::utils {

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
// A job left without a next instant (the computation failed: its time has
// passed for today, or can never come) is logged once, naming its label and
// the error, and its first computation is tried again at each following whole
// second until it yields an instant.
//
// Thread safety: AddCron, Start and Stop may be called from any thread. Start
// runs on one thread at a time.
class CronRunner {
 public:
  // The clock that says what time it is now.
  using NowFunction = std::function<absl::Time()>;

  // `now` is read for the current instant; `maxSleep` bounds each sleep of the
  // loop (tests pass a short one together with a clock they move by hand).
  explicit CronRunner(NowFunction now = absl::Now, absl::Duration maxSleep = absl::Seconds(1));
  ~CronRunner();  // stops the loop; work already started runs on
  CronRunner(const CronRunner&) = delete;
  CronRunner& operator=(const CronRunner&) = delete;

  // Registers `task` to run by `cronPattern` read in the zone `loc`. `label`
  // names the job in log lines (the pipeline's name); when empty the pattern
  // stands in for it. Fails with the pattern's parse or validation error
  // unchanged, registering nothing. Computes no run time: the first one is
  // made by Start, or on the loop's next wake-up when the loop already runs.
  [[nodiscard]] Status AddCron(std::string_view cronPattern, absl::TimeZone loc,
                               std::function<void()> task, std::string label = "");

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
    std::optional<absl::Time> lastDue;  // the instant of its latest start
    bool reported = false;              // its failure to get a next instant was logged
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
  void scheduleFirst(Job& job);
  void startDueJobs();
  void retryUnscheduled();
  void markUnscheduled(Job& job, const Error& error, absl::Time now);
  absl::Duration timeToSleep();

  const NowFunction now_;
  const absl::Duration maxSleep_;
  WorkerPool workers_;

  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::map<int64_t, Job> crons_;  // every registered job by id; never shrinks
  // Next instants of the scheduled jobs, earliest first.
  std::set<Scheduled> nextRunTimes_;
  // Scratch of each pass, kept to spare allocations.
  std::vector<decltype(nextRunTimes_)::node_type> rescheduled_;
  std::vector<WorkerPool::Call> batch_;
  std::vector<Job*> waitingFirst_;  // registered, first computation not made yet
  std::vector<Job*> unscheduled_;   // first computation to be tried again
  absl::Time nextRetry_ = absl::InfiniteFuture();
  int64_t lastId_ = 0;
  bool running_ = false;
  // Set by Stop before it takes mutex_, so that a loop busy catching up sees
  // it between two starts.
  std::atomic<bool> stopped_{false};
};

}  // namespace tovalo::utils
