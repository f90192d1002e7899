#include "schedule/cron_runner.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/logger.h"

namespace tovalo::schedule {

namespace {

// A job is due when its next instant is at most this far ahead.
constexpr absl::Duration kDueTolerance = absl::Nanoseconds(500);

thread_local absl::Time currentDueInstant = absl::InfinitePast();

absl::Time nextWholeSecond(absl::Time t) {
  return absl::FromUnixSeconds(absl::ToUnixSeconds(t)) + absl::Seconds(1);
}

}  // namespace

CronRunner::CronRunner(core::Clock& clock, absl::Duration maxSleep, CronRunnerOptions options)
    : clock_(clock),
      maxSleep_(maxSleep),
      maxRuns_(std::max(options.maxRuns, 1)),
      onSkip_(std::move(options.onSkip)),
      workers_(options.idleLimit, options.startThread ? std::move(options.startThread)
                                                      : WorkerPool::StartDetachedThread) {}

int CronRunner::RunsInFlight() const { return inFlight_->load(); }

CronRunner::~CronRunner() { Stop(); }

absl::Time CronRunner::CurrentDueInstant() { return currentDueInstant; }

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
  // Both counts were raised when the run was handed over; whatever becomes of
  // it, they come down once.
  auto ended = [jobRuns = job.inFlight, allRuns = inFlight_] {
    --*jobRuns;
    --*allRuns;
  };
  job.start = std::make_shared<const WorkerPool::Work>(WorkerPool::Work{
      .run =
          [task = std::move(task), label = job.label, ended](absl::Time due) {
            currentDueInstant = due;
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
            ended();
          },
      .refuse =
          [label = job.label, ended](absl::Time, const Error& error) {
            core::Logf("error: %s: %s", label, error.message());
            ended();
          },
  });

  const int64_t clockId = absl::ToUnixNanos(clock_.Now());
  std::lock_guard<std::mutex> lock(mutex_);
  // Registrations one after another may read the same clock value; each still
  // gets an id of its own.
  const int64_t id = std::max(clockId, lastId_ + 1);
  lastId_ = id;
  job.id = id;
  Job& stored = crons_.emplace(id, std::move(job)).first->second;
  waitingFirst_.push_back(&stored);
  wake_.notify_all();
}

int CronRunner::RemoveCron(std::string_view label) {
  std::lock_guard<std::mutex> lock(mutex_);
  int removed = 0;
  for (auto& [id, job] : crons_) {
    if (job.removed || job.label != label) continue;
    job.removed = true;
    ++removed;
    const Job* gone = &job;
    std::erase_if(nextRunTimes_, [gone](const Scheduled& s) { return s.job == gone; });
    std::erase(waitingFirst_, gone);
    std::erase(unscheduled_, gone);
  }
  return removed;
}

std::vector<std::string> CronRunner::LabelsInFlight() {
  std::set<std::string> labels;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [id, job] : crons_) {
      if (job.inFlight->load() > 0) labels.insert(job.label);
    }
  }
  return {labels.begin(), labels.end()};
}

void CronRunner::Start() {
  std::unique_lock<std::mutex> lock(mutex_);
  if (stopped_ || running_) return;
  running_ = true;
  while (!stopped_) {
    for (Job* job : waitingFirst_) scheduleFirst(*job);
    waitingFirst_.clear();
    startDueJobs();
    if (!unscheduled_.empty() && clock_.Now() >= nextRetry_) retryUnscheduled();

    const absl::Duration sleep = timeToSleep();
    if (sleep > absl::ZeroDuration()) {
      wake_.wait_for(lock, absl::ToChronoNanoseconds(sleep),
                     [&] { return stopped_ || !waitingFirst_.empty(); });
    }
  }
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
  // Starts are handed to the workers in small batches: few hand-overs, and
  // the first jobs of a crowded pass do not wait for the whole pass.
  constexpr size_t kBatch = 32;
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
    startRun(job, due);
    if (batch_.size() == kBatch) workers_.Run(batch_);
  }
  workers_.Run(batch_);
  for (auto& entry : rescheduled_) nextRunTimes_.insert(std::move(entry));
  rescheduled_.clear();
}

void CronRunner::startRun(Job& job, absl::Time due) {
  if (job.maxConcurrentRuns && job.inFlight->load() >= *job.maxConcurrentRuns) {
    skipRun(job, job.inFlight->load());
    return;
  }
  if (inFlight_->load() >= maxRuns_) {
    skipRun(job, inFlight_->load());
    return;
  }
  // Only this loop raises the counts, so a check and its raise cannot be
  // overtaken; runs ending meanwhile only lower them.
  ++*job.inFlight;
  ++*inFlight_;
  batch_.emplace_back(job.start, due);
}

void CronRunner::skipRun(const Job& job, int inProgress) {
  const std::string error = absl::StrFormat("run skipped: %d runs still in progress", inProgress);
  core::LogRun(absl::StrFormat("error: %s: %s", job.label, error),
               core::RunLogFields{.pipeline = job.label, .outcome = "skipped", .error = error});
  if (onSkip_) onSkip_(job.label, inProgress);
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
