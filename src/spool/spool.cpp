#include "spool/spool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <utility>

#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "core/logger.h"
#include "pipeline/run.h"

namespace tovalo::spool {
namespace {

namespace fs = std::filesystem;

// Room for the " ... (N more bytes)" that a cut adds, so that the cause and
// its suffix together stay within a run line's bound and the suffix is never
// cut off.
constexpr size_t kCutMarkBytes = 40;

std::string CutCause(std::string_view cause, std::string_view suffix) {
  return pipeline::CutErrorText(cause,
                                pipeline::kMaxErrorTextBytes - suffix.size() - kCutMarkBytes) +
         std::string(suffix);
}

}  // namespace

// One pipeline's spool and its retry schedule.
struct Spool::PipelineSpool {
  explicit PipelineSpool(std::string pipelineName) : name(std::move(pipelineName)) {}

  const std::string name;

  // One delivery at a time, so the queue sees the messages in order.
  std::mutex mutex;
  // Guarded by mutex: the files, once the folder could be opened, and the
  // messages delivered since the spool was last empty.
  std::optional<PipelineStore> store;
  uint64_t deliveredSinceEmpty = 0;

  // Read without a lock by Figures().
  std::atomic<uint64_t> messages = 0;
  std::atomic<uint64_t> bytes = 0;
  std::atomic<uint64_t> dropped = 0;

  // Guarded by Spool::mutex_.
  bool retryDue = false;
  absl::Time nextRetry;
  absl::Duration delay = kFirstRetryDelay;

  void CountFiles() {
    messages = store ? store->messages() : 0;
    bytes = store ? store->bytes() : 0;
  }
};

class Spool::SpoolingPublisher final : public pipeline::Publisher {
 public:
  explicit SpoolingPublisher(Spool& spool) : spool_(spool) {}
  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    return spool_.Publish(sendaroUrl, authData, messageType,
                          [message](const core::TextSink& sink) { return sink(message); });
  }
  Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                       const std::string& messageType, const core::MessageWriter& write) override {
    return spool_.Publish(sendaroUrl, authData, messageType, write);
  }

 private:
  Spool& spool_;
};

Result<std::unique_ptr<Spool>> Spool::Open(const SpoolOptions& options,
                                           std::shared_ptr<pipeline::Publisher> next) {
  std::error_code error;
  fs::create_directories(options.folder, error);
  if (error || !fs::is_directory(options.folder, error)) {
    return Fail(absl::StrFormat("error opening the spool %s: %s", options.folder,
                                error ? error.message() : "not a folder"));
  }
  std::unique_ptr<Spool> spool(new Spool(options, std::move(next)));
  for (fs::directory_iterator it(options.folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string folder = it->path().filename().string();
    if (!folder.starts_with("p_") || !it->is_directory()) continue;
    Result<PipelineStore> store = PipelineStore::Open(it->path().string());
    if (!store) {
      core::Log("spool: " + store.error().message());
      continue;
    }
    if (!store->empty()) spool->unclaimed_[folder] = store->messages();
  }
  if (error) {
    return Fail(absl::StrFormat("error opening the spool %s: %s", options.folder, error.message()));
  }
  if (options.retry) {
    spool->retrying_ = true;
    spool->retryThread_ =
        std::jthread([raw = spool.get()](std::stop_token stop) { raw->RetryLoop(stop); });
  }
  return spool;
}

Spool::Spool(SpoolOptions options, std::shared_ptr<pipeline::Publisher> next)
    : options_(std::move(options)),
      next_(std::move(next)),
      publisher_(std::make_unique<SpoolingPublisher>(*this)),
      jitter_(std::random_device{}()),
      shareBytes_(options_.maxBytes) {}

Spool::~Spool() { StopRetrying(); }

pipeline::Publisher& Spool::publisher() { return *publisher_; }

void Spool::RequestStopRetrying() { retryThread_.request_stop(); }

void Spool::StopRetrying() {
  if (!retryThread_.joinable()) return;
  retryThread_.request_stop();
  retryThread_.join();
}

Spool::PipelineSpool& Spool::StateOf(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<PipelineSpool>& state = pipelines_[name];
  if (!state) state = std::make_unique<PipelineSpool>(name);
  return *state;
}

void Spool::SetTargets(const std::map<std::string, DeliveryTarget>& targets, bool reportOthers) {
  std::vector<PipelineSpool*> found;
  {
    std::lock_guard lock(mutex_);
    targets_ = targets;
    shareBytes_ = options_.maxBytes / std::max<uint64_t>(1, targets.size());
    std::map<std::string, uint64_t> others = unclaimed_;
    for (const auto& [name, target] : targets) {
      others.erase(EscapePipelineName(name));
      std::unique_ptr<PipelineSpool>& state = pipelines_[name];
      const bool waiting =
          unclaimed_.contains(EscapePipelineName(name)) || (state && state->messages > 0);
      if (!state) state = std::make_unique<PipelineSpool>(name);
      if (waiting) found.push_back(state.get());
    }
    if (reportOthers) {
      for (const auto& [folder, messages] : others) {
        core::Logf(
            "spool: %s/%s holds %d messages of a pipeline the file does not name; left "
            "on disk",
            options_.folder, folder, messages);
      }
    }
    ++changes_;
  }
  wake_.notify_all();
  for (PipelineSpool* state : found) {
    std::lock_guard hold(state->mutex);
    if (Status opened = EnsureOpen(*state); !opened) {
      core::Logf("%s: spool: %s", state->name, opened.error().message());
    }
    if (state->store && !state->store->empty()) Schedule(*state, RetryAt::kNow);
  }
}

std::vector<SpoolFigures> Spool::Figures() const {
  std::lock_guard lock(mutex_);
  std::vector<SpoolFigures> out;
  for (const auto& [name, state] : pipelines_) {
    out.push_back({name, state->messages, state->bytes, state->dropped});
  }
  return out;
}

Status Spool::EnsureOpen(PipelineSpool& spool) {
  if (spool.store) return {};
  TOVALO_ASSIGN_OR_RETURN(PipelineStore store, PipelineStore::Open(options_.folder + "/" +
                                                                   EscapePipelineName(spool.name)));
  spool.store.emplace(std::move(store));
  spool.CountFiles();
  return {};
}

Status Spool::Keep(PipelineSpool& spool, std::string_view message) {
  TOVALO_RETURN_IF_ERROR(EnsureOpen(spool));
  Result<uint64_t> dropped = spool.store->Append(message, shareBytes_);
  spool.CountFiles();
  if (!dropped) return Fail(dropped.error());
  if (*dropped > 0) {
    spool.dropped += *dropped;
    core::Logf("%s: spool full, dropped the %d oldest messages", spool.name, *dropped);
  }
  return {};
}

Status Spool::Publish(const std::string& sendaroUrl, const Value& authData, const std::string& name,
                      const core::MessageWriter& write) {
  PipelineSpool& spool = StateOf(name);
  std::lock_guard hold(spool.mutex);
  // A folder that cannot be opened holds nothing to deliver first.
  const bool waiting = EnsureOpen(spool) && !spool.store->empty();
  if (!waiting) {
    // The common case: the message goes out while it is written.
    Status sent = next_->PublishPieces(sendaroUrl, authData, name, write);
    if (sent) return sent;
    // Only a message that must be kept is ever held whole.
    Result<std::string> message = pipeline::GatherMessage(write);
    Status kept = message ? Keep(spool, *message) : Fail(message.error());
    if (!kept) {
      return Fail(
          CutCause(sent.error().message() + "; spool: " + kept.error().message(), kLostSuffix));
    }
    Schedule(spool, RetryAt::kFirstDelay);
    return Fail(CutCause(sent.error().message(), kKeptSuffix));
  }
  // Behind the messages already waiting, so the queue sees them in the order
  // the runs produced them.
  Result<std::string> message = pipeline::GatherMessage(write);
  Status kept = message ? Keep(spool, *message) : Fail(message.error());
  if (message) std::string().swap(*message);  // on disk now: not held while the spool drains
  if (!kept) {
    (void)Drain(spool, sendaroUrl, authData, std::stop_token());
    return Fail(CutCause("spool: " + kept.error().message(), kLostSuffix));
  }
  Status drained = Drain(spool, sendaroUrl, authData, std::stop_token());
  if (drained) return drained;
  Schedule(spool, RetryAt::kFirstDelay);
  return Fail(CutCause(drained.error().message(), kKeptSuffix));
}

Status Spool::Drain(PipelineSpool& spool, const std::string& sendaroUrl, const Value& authData,
                    std::stop_token stop) {
  const std::string damagedFolder = options_.folder + "/" + std::string(kDamagedFolderName);
  for (;;) {
    if (stop.stop_requested()) return Fail("the service is stopping");
    std::vector<std::string> damaged;
    Result<std::optional<std::string>> oldest = spool.store->ReadOldest(damagedFolder, damaged);
    for (const std::string& line : damaged) core::Logf("%s: spool: %s", spool.name, line);
    spool.CountFiles();
    if (!oldest) return Fail(oldest.error());
    if (!*oldest) break;
    TOVALO_RETURN_IF_ERROR(next_->Publish(sendaroUrl, authData, spool.name, **oldest));
    // Removed only once the queue took it: a crash before this line delivers
    // the message again, never loses it.
    Status removed = spool.store->RemoveOldest();
    spool.CountFiles();
    if (!removed) return Fail(removed.error());
    ++spool.deliveredSinceEmpty;
  }
  if (spool.deliveredSinceEmpty > 0) {
    core::Logf("%s: spool delivered, %d messages", spool.name, spool.deliveredSinceEmpty);
  }
  spool.deliveredSinceEmpty = 0;
  Unschedule(spool);
  return {};
}

void Spool::Schedule(PipelineSpool& spool, RetryAt at) {
  if (!options_.retry) return;
  {
    std::lock_guard lock(mutex_);
    const absl::Time now = absl::Now();
    switch (at) {
      case RetryAt::kNow:
        spool.delay = kFirstRetryDelay;
        spool.nextRetry = now;
        break;
      case RetryAt::kFirstDelay:
        // A run that failed again leaves a running back-off as it is.
        if (spool.retryDue) return;
        spool.delay = kFirstRetryDelay;
        break;
      case RetryAt::kLongerDelay:
        spool.delay = std::min(spool.delay * 2, kLastRetryDelay);
        break;
    }
    if (at != RetryAt::kNow) {
      // Up to 20% either way, so that pipelines failing together do not
      // retry together.
      spool.nextRetry =
          now + spool.delay * std::uniform_real_distribution<double>(0.8, 1.2)(jitter_);
    }
    spool.retryDue = true;
    ++changes_;
  }
  wake_.notify_all();
}

void Spool::Unschedule(PipelineSpool& spool) {
  std::lock_guard lock(mutex_);
  spool.retryDue = false;
  spool.delay = kFirstRetryDelay;
}

void Spool::RetryLoop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const absl::Time now = absl::Now();
    absl::Time earliest = absl::InfiniteFuture();
    std::vector<PipelineSpool*> due;
    for (const auto& [name, state] : pipelines_) {
      if (!state->retryDue || !targets_.contains(name)) continue;
      if (state->nextRetry <= now) {
        due.push_back(state.get());
      } else {
        earliest = std::min(earliest, state->nextRetry);
      }
    }
    if (due.empty()) {
      const uint64_t seen = changes_;
      const auto changed = [this, seen] { return changes_ != seen; };
      if (earliest == absl::InfiniteFuture()) {
        wake_.wait(lock, stop, changed);
      } else {
        wake_.wait_until(lock, stop, absl::ToChronoTime(earliest), changed);
      }
      continue;
    }
    lock.unlock();
    for (PipelineSpool* state : due) {
      if (stop.stop_requested()) break;
      RetryOne(*state, stop);
    }
    lock.lock();
  }
  retrying_ = false;
}

void Spool::RetryOne(PipelineSpool& spool, std::stop_token stop) {
  std::optional<DeliveryTarget> target;
  {
    std::lock_guard lock(mutex_);
    // The target as the current file gives it: a reload may have changed it.
    if (auto it = targets_.find(spool.name); it != targets_.end()) target = it->second;
  }
  if (!target) return;
  std::lock_guard hold(spool.mutex);
  if (!spool.store || spool.store->empty()) {
    Unschedule(spool);
    return;
  }
  Status drained = Drain(spool, target->sendaroUrl, target->authData, stop);
  if (drained || stop.stop_requested()) return;
  core::Logf("%s: spool retry failed: %s", spool.name,
             CutCause(drained.error().message(), absl::StrFormat(" (%d messages kept in the spool)",
                                                                 spool.store->messages())));
  Schedule(spool, RetryAt::kLongerDelay);
}

}  // namespace tovalo::spool
