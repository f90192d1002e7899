#include "schedule/cron_runner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/logger.h"

namespace tovalo::schedule {

namespace {

// Starts are handed to the workers in small batches: few hand-overs, and the
// first jobs of a crowded pass do not wait for the whole pass.
constexpr size_t kBatch = 32;

// A job is due when its next instant is at most this far ahead.
constexpr absl::Duration kDueTolerance = absl::Nanoseconds(500);

thread_local absl::Time currentDueInstant = absl::InfinitePast();
thread_local absl::Duration currentWait = absl::ZeroDuration();
// Set on the loop's thread while it holds the runner's lock: a run refused
// there (no thread) must not take the lock again to wake the loop.
thread_local bool onLoop = false;

absl::Time nextWholeSecond(absl::Time t) {
  return absl::FromUnixSeconds(absl::ToUnixSeconds(t)) + absl::Seconds(1);
}

}  // namespace

std::string_view SkipReasonName(SkipReason reason) {
  switch (reason) {
    case SkipReason::kOverlap:
      return "overlap";
    case SkipReason::kNoSlot:
      return "no_slot";
    case SkipReason::kNothingToFetch:
      return "nothing_to_fetch";
  }
  return "overlap";
}

CronRunner::CronRunner(core::Clock& clock, absl::Duration maxSleep, CronRunnerOptions options)
    : clock_(clock),
      maxSleep_(maxSleep),
      maxRuns_(std::max(options.maxRuns, 1)),
      onSkip_(std::move(options.onSkip)),
      workers_(options.idleLimit, options.startThread ? std::move(options.startThread)
                                                      : WorkerPool::StartDetachedThread) {}

int CronRunner::RunsInFlight() const { return shared_->inFlight.load(); }

int CronRunner::RunsWaiting() const { return shared_->waiting.load(); }

std::function<int()> CronRunner::WaitingCounter() const {
  return [shared = shared_] { return shared->waiting.load(); };
}

bool CronRunner::AwaitRunsReleased(absl::Duration timeout) {
  return workers_.AwaitCallsDone(timeout);
}

CronRunner::~CronRunner() { Stop(); }

absl::Time CronRunner::CurrentDueInstant() { return currentDueInstant; }

absl::Duration CronRunner::CurrentWait() { return currentWait; }

std::shared_ptr<std::atomic<int>> CronRunner::countOf(const std::string& label) {
  std::weak_ptr<std::atomic<int>>& known = countsByLabel_[label];
  std::shared_ptr<std::atomic<int>> count = known.lock();
  if (!count) {
    count = std::make_shared<std::atomic<int>>(0);
    known = count;
  }
  return count;
}

Status CronRunner::AddCron(std::string_view cronPattern, absl::TimeZone loc,
                           std::function<void()> task, std::string label,
                           std::optional<int> maxConcurrentRuns) {
  schedule sched;
  TOVALO_RETURN_IF_ERROR(sched.initialize(cronPattern, loc));
  AddCron(std::move(sched), std::move(task),
          label.empty() ? std::string(cronPattern) : std::move(label), maxConcurrentRuns);
  return {};
}

void CronRunner::AddCron(schedule sched, std::function<void()> task, std::string label,
                         std::optional<int> maxConcurrentRuns) {
  Job job;
  job.sched = std::move(sched);
  job.label = std::move(label);
  if (maxConcurrentRuns) job.maxConcurrentRuns = std::max(*maxConcurrentRuns, 1);

  const int64_t clockId = absl::ToUnixNanos(clock_.Now());
  std::lock_guard<std::mutex> lock(mutex_);
  job.inFlight = countOf(job.label);
  // Both counts were raised when the run was handed over; whatever becomes of
  // it, they come down once. Runs ending while others wait for a slot wake
  // the loop.
  auto ended = [labelRuns = job.inFlight, shared = shared_] {
    --*labelRuns;
    --shared->inFlight;
    if (shared->waiting.load() > 0) {
      // Taken and let go before the notice, so that the loop is either
      // waiting already or has yet to look at the counts.
      if (!onLoop) {
        std::lock_guard<std::mutex> wakeLock(shared->mutex);
      }
      shared->wake.notify_all();
    }
  };
  job.start = std::make_shared<const WorkerPool::Work>(WorkerPool::Work{
      .run =
          [task = std::move(task), label = job.label, ended](const WorkerPool::Handover& handover) {
            currentDueInstant = handover.due;
            currentWait = std::max(handover.at - handover.due, absl::ZeroDuration());
            // A failure that escapes the work ends this run only, never the
            // service.
            try {
              task();
            } catch (const std::exception& e) {
              core::Logf("error: %s: %s", label, e.what());
            } catch (...) {
              core::Logf("error: %s: unknown failure", label);
            }
            currentDueInstant = absl::InfinitePast();
            currentWait = absl::ZeroDuration();
          },
      .refuse =
          [label = job.label, ended](const WorkerPool::Handover&, const Error& error) {
            core::Logf("error: %s: %s", label, error.message());
            ended();
          },
      // Told once the thread is free again, so that a run waiting for the
      // slot goes to this thread rather than a new one.
      .done = [ended](const WorkerPool::Handover&) { ended(); },
  });

  // Registrations one after another may read the same clock value; each still
  // gets an id of its own.
  const int64_t id = std::max(clockId, lastId_ + 1);
  lastId_ = id;
  job.id = id;
  Job& stored = crons_.emplace(id, std::move(job)).first->second;
  waitingFirst_.push_back(&stored);
  wake_.notify_all();
}

int CronRunner::RemoveCron(std::string_view label) { return RemoveCrons({std::string(label)}); }

int CronRunner::RemoveCrons(const std::set<std::string, std::less<>>& labels) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One pass over each structure, whatever the number of labels: a reload
  // that changes thousands of pipelines stays as quick as one that changes a
  // few.
  std::set<const Job*> gone;
  for (const auto& [id, job] : crons_) {
    if (labels.contains(job.label)) gone.insert(&job);
  }
  if (gone.empty()) return 0;
  std::erase_if(nextRunTimes_, [&](const Scheduled& s) { return gone.contains(s.job); });
  std::erase_if(waiting_, [&](const Waiting& w) { return gone.contains(w.job); });
  std::erase_if(waitingFirst_, [&](const Job* job) { return gone.contains(job); });
  std::erase_if(unscheduled_, [&](const Job* job) { return gone.contains(job); });
  std::erase_if(crons_, [&](const auto& entry) { return gone.contains(&entry.second); });
  shared_->waiting = static_cast<int>(waiting_.size());
  // Counts of labels gone whose runs have all ended are dropped now and then,
  // so that names removed by reloads do not pile up.
  if (countsByLabel_.size() > 2 * crons_.size() + 64) {
    std::erase_if(countsByLabel_, [](const auto& entry) { return entry.second.expired(); });
  }
  return static_cast<int>(gone.size());
}

std::vector<std::string> CronRunner::LabelsInFlight() {
  std::vector<std::string> labels;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [label, known] : countsByLabel_) {
    std::shared_ptr<std::atomic<int>> count = known.lock();
    if (count && count->load() > 0) labels.push_back(label);
  }
  return labels;
}

void CronRunner::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || running_) return;
  running_ = true;
  onLoop = true;
  // A run can start when one waits and a slot is free.
  const auto startable = [&] { return !waiting_.empty() && shared_->inFlight.load() < maxRuns_; };
  while (!stopped_) {
    for (Job* job : waitingFirst_) scheduleFirst(*job);
    waitingFirst_.clear();
    startDueJobs();
    if (!unscheduled_.empty() && clock_.Now() >= nextRetry_) retryUnscheduled();
    if (startable()) {
      startWaiting(clock_.Now());
      workers_.Run(batch_);
    }

    const absl::Duration sleep = timeToSleep();
    if (sleep > absl::ZeroDuration()) {
      onLoop = false;
      wake_.wait_for(lock, absl::ToChronoNanoseconds(sleep),
                     [&] { return stopped_ || !waitingFirst_.empty() || startable(); });
      onLoop = true;
    }
  }
  onLoop = false;
  running_ = false;
  wake_.notify_all();
}

void CronRunner::Stop() {
  stopped_ = true;
  std::unique_lock<std::mutex> lock(mutex_);
  wake_.notify_all();
  wake_.wait(lock, [&] { return !running_; });
}

void CronRunner::scheduleFirst(Job& job) {
  const absl::Time now = clock_.Now();
  auto next = job.sched.getNextTimestamp(std::nullopt, now);
  if (!next) {
    markUnscheduled(job, next.error(), now);
    return;
  }
  nextRunTimes_.insert({*next, &job});
  job.reported = false;
}

void CronRunner::startDueJobs() {
  // Jobs still due after their start wait for the next pass, so that one pass
  // starts each job at most once.
  rescheduled_.clear();
  while (!nextRunTimes_.empty() && !stopped_) {
    const absl::Time due = nextRunTimes_.begin()->next;
    const absl::Time now = clock_.Now();
    if (due - now > kDueTolerance) break;
    auto entry = nextRunTimes_.extract(nextRunTimes_.begin());
    Job& job = *entry.value().job;

    // Computed as if the run were just after its instant: a job found due a
    // little early must not be given the same instant again.
    const absl::Time after = std::max(now, due + absl::Nanoseconds(1));
    auto next = job.sched.getNextTimestamp(due, after);
    if (next) {
      entry.value().next = *next;
      rescheduled_.push_back(std::move(entry));
    } else {
      markUnscheduled(job, next.error(), after);
    }
    job.lastDue = due;
    offerRun(job, due);
    startWaiting(now);
    if (batch_.size() >= kBatch) workers_.Run(batch_);
  }
  workers_.Run(batch_);
  for (auto& entry : rescheduled_) nextRunTimes_.insert(std::move(entry));
  rescheduled_.clear();
}

void CronRunner::offerRun(Job& job, absl::Time due) {
  if (job.waitingDue) {
    // Its earlier run found no slot before this instant came: that run is
    // skipped, and this one takes its place in the queue.
    const absl::Duration waited = due - *job.waitingDue;
    job.waitingDue = due;
    const std::string error = absl::StrFormat(
        "run skipped: no free slot for %s (%d runs in progress); next run due at %s",
        absl::FormatDuration(waited), shared_->inFlight.load(),
        absl::FormatTime("%H:%M:%S", due, job.sched.loc));
    skipRun(job, SkipReason::kNoSlot, error, waited);
    return;
  }
  if (job.maxConcurrentRuns && job.inFlight->load() >= *job.maxConcurrentRuns) {
    skipRun(job, SkipReason::kOverlap,
            absl::StrFormat("run skipped: %d runs still in progress", job.inFlight->load()),
            absl::ZeroDuration());
    return;
  }
  job.waitingDue = due;
  waiting_.insert({due, job.lastStart, &job});
  shared_->waiting = static_cast<int>(waiting_.size());
}

void CronRunner::startWaiting(absl::Time now) {
  // Only this loop raises the counts, so a check and its raise cannot be
  // overtaken; runs ending meanwhile only lower them.
  while (!waiting_.empty() && shared_->inFlight.load() < maxRuns_) {
    Job& job = *waiting_.extract(waiting_.begin()).value().job;
    const absl::Time due = *job.waitingDue;
    job.waitingDue.reset();
    job.lastStart = now;
    ++*job.inFlight;
    ++shared_->inFlight;
    batch_.emplace_back(job.start, WorkerPool::Handover{.due = due, .at = now});
    if (batch_.size() >= kBatch) workers_.Run(batch_);
  }
  shared_->waiting = static_cast<int>(waiting_.size());
}

void CronRunner::skipRun(const Job& job, SkipReason reason, const std::string& error,
                         absl::Duration waited) {
  core::LogRun(absl::StrFormat("error: %s: %s", job.label, error),
               core::RunLogFields{.pipeline = job.label,
                                  .outcome = "skipped",
                                  .waitMs = absl::ToInt64Milliseconds(waited),
                                  .error = error});
  if (onSkip_) onSkip_(job.label, reason, error, waited);
}

void CronRunner::retryUnscheduled() {
  std::vector<Job*> failed;
  for (Job* job : std::exchange(unscheduled_, {})) {
    const absl::Time now = clock_.Now();
    auto next = job->sched.getNextTimestamp(std::nullopt, now);
    // An instant that already had its start (the clock was set back) does
    // not get another.
    if (next && (!job->lastDue || *next > *job->lastDue)) {
      nextRunTimes_.insert({*next, job});
      job->reported = false;
    } else {
      failed.push_back(job);
    }
  }
  unscheduled_ = std::move(failed);
  nextRetry_ = unscheduled_.empty() ? absl::InfiniteFuture() : nextWholeSecond(clock_.Now());
}

void CronRunner::markUnscheduled(Job& job, const Error& error, absl::Time now) {
  if (!job.reported) {
    core::Logf("error: %s: no next run time, trying again each second: %s", job.label,
               error.message());
    job.reported = true;
  }
  unscheduled_.push_back(&job);
  nextRetry_ = std::min(nextRetry_, nextWholeSecond(now));
}

absl::Duration CronRunner::timeToSleep() {
  const absl::Time now = clock_.Now();
  absl::Time wakeAt = now + maxSleep_;
  if (!nextRunTimes_.empty())
    wakeAt = std::min(wakeAt, nextRunTimes_.begin()->next - kDueTolerance);
  if (!unscheduled_.empty()) wakeAt = std::min(wakeAt, nextRetry_);
  return wakeAt - now;
}

}  // namespace tovalo::schedule
