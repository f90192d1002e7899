#include "spool/spool.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "absl/strings/str_format.h"
#include "core/logger.h"
#include "pipeline/run.h"
#include "platform/durable_file.h"

namespace tovalo::spool {
namespace {

namespace fs = std::filesystem;

// Room for the " ... (N more bytes)" that a cut adds, so that the cause and
// its suffix together stay within a run line's bound and the suffix is never
// cut off.
constexpr size_t kCutMarkBytes = 40;

// The file in DIR that the process using the spool holds locked.
constexpr std::string_view kLockFile = "lock";

std::string CutCause(std::string_view cause, std::string_view suffix) {
  return pipeline::CutErrorText(cause,
                                pipeline::kMaxErrorTextBytes - suffix.size() - kCutMarkBytes) +
         std::string(suffix);
}

// A run's message handed to the queue while it is written, over the run's
// "sendaroTls" when it has one, as a run without the spool sends it.
Status SendPieces(pipeline::Publisher& queue, const std::shared_ptr<const net::TlsSettings>& tls,
                  const std::string& sendaroUrl, const Value& authData, const std::string& name,
                  const core::MessageWriter& write) {
  return tls ? queue.PublishPiecesOver(tls, sendaroUrl, authData, name, write)
             : queue.PublishPieces(sendaroUrl, authData, name, write);
}

}  // namespace

absl::Duration LongerRetryDelay(absl::Duration delay) {
  return std::min(delay * 2, kLastRetryDelay);
}

absl::Duration JitteredRetryDelay(absl::Duration delay, double share) {
  return delay * (1.0 + 0.2 * std::clamp(share, -1.0, 1.0));
}

// One pipeline's spool and its retry schedule.
struct Spool::PipelineSpool {
  PipelineSpool(std::string pipelineName, std::mutex& spoolMutex)
      : name(std::move(pipelineName)), spoolMutex(spoolMutex) {}

  const std::string name;
  // The spool's mutex_, which guards the delivery state below.
  std::mutex& spoolMutex;

  // Held for each step on the files, never while a message is on its way.
  std::mutex storeMutex;
  // The files, once the folder could be opened, and the messages delivered
  // since the spool was last empty.
  std::optional<PipelineStore> store ABSL_GUARDED_BY(storeMutex);
  uint64_t deliveredSinceEmpty ABSL_GUARDED_BY(storeMutex) = 0;

  // Read without a lock by Figures().
  std::atomic<uint64_t> messages = 0;
  std::atomic<uint64_t> bytes = 0;
  std::atomic<uint64_t> dropped = 0;
  // Its target's `stateful`, as SetTargets last named it.
  std::atomic<bool> stateful = false;

  // A delivery (a run's or a deliverer's) is in progress; the retry
  // schedule; why the last delivery failed.
  bool busy ABSL_GUARDED_BY(spoolMutex) = false;
  bool retryDue ABSL_GUARDED_BY(spoolMutex) = false;
  absl::Time nextRetry ABSL_GUARDED_BY(spoolMutex);
  absl::Duration delay ABSL_GUARDED_BY(spoolMutex) = kFirstRetryDelay;
  std::string lastFailure ABSL_GUARDED_BY(spoolMutex);

  void CountFiles() ABSL_EXCLUSIVE_LOCKS_REQUIRED(storeMutex) {
    messages = store ? store->messages() : 0;
    bytes = store ? store->bytes() : 0;
  }
};

class Spool::SpoolingPublisher final : public pipeline::Publisher {
 public:
  explicit SpoolingPublisher(Spool& spool) : spool_(spool) {}
  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    return spool_.SendOrKeep(nullptr, sendaroUrl, authData, messageType,
                             [message](const core::TextSink& sink) { return sink(message); });
  }
  Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                       const std::string& messageType, const core::MessageWriter& write) override {
    return spool_.SendOrKeep(nullptr, sendaroUrl, authData, messageType, write);
  }
  Status PublishPiecesOver(const std::shared_ptr<const net::TlsSettings>& tls,
                           const std::string& sendaroUrl, const Value& authData,
                           const std::string& messageType,
                           const core::MessageWriter& write) override {
    return spool_.SendOrKeep(tls, sendaroUrl, authData, messageType, write);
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
  // What the spool writes is the folder owner's, with the folder's mode: a
  // superuser's `once` leaves nothing the service cannot read or remove; any
  // other user cannot give files away, so a folder of another user is refused.
  Ownership ownership;
  if (Result<platform::FileOwner> owner = platform::OwnerOf(options.folder); owner) {
    const uint32_t me = platform::ProcessUser();
    if (me != owner->user && me != 0) {
      return Fail(absl::StrFormat(
          "error opening the spool %s: the folder belongs to user %d and this process runs as "
          "user %d; what it wrote there would not be the folder owner's: run as user %d",
          options.folder, owner->user, me, owner->user));
    }
    if (me != owner->user) ownership.owner = *owner;
    const fs::perms mode = fs::status(options.folder, error).permissions();
    if (!error) {
      ownership.folderMode = mode;
      // Never readable by others: messages carry the sources' data.
      ownership.fileMode = fs::perms::owner_read | fs::perms::owner_write |
                           (mode & (fs::perms::group_read | fs::perms::group_write));
    }
  }
  // One process at a time: two would hand out the same file names.
  Result<platform::FolderLock> lock = platform::FolderLock::Take(options.folder, kLockFile);
  if (!lock) {
    return Fail(
        absl::StrFormat("error opening the spool %s: %s", options.folder, lock.error().message()));
  }
  std::unique_ptr<Spool> spool(new Spool(options, std::move(next)));
  spool->lock_.emplace(std::move(*lock));
  spool->ownership_ = ownership;
  if (ownership.owner)
    (void)platform::GiveTo(options.folder + "/" + std::string(kLockFile), *ownership.owner);
  for (fs::directory_iterator it(options.folder, error), end; !error && it != end;
       it.increment(error)) {
    const std::string folder = it->path().filename().string();
    if (!folder.starts_with("p_") || it->is_symlink() || !it->is_directory()) continue;
    Result<PipelineStore> store = PipelineStore::Open(it->path().string(), ownership);
    if (!store) {
      core::Log(core::LogLevel::kWarn, "spool: " + store.error().message());
      continue;
    }
    std::lock_guard lock(spool->mutex_);
    if (!store->empty()) spool->unclaimed_[folder] = store->messages();
  }
  if (error) {
    return Fail(absl::StrFormat("error opening the spool %s: %s", options.folder, error.message()));
  }
  if (options.retry && options.deliverers > 0) {
    spool->deliverersRunning_ = options.deliverers;
    for (int i = 0; i < options.deliverers; ++i) {
      spool->deliverers_.emplace_back(
          [raw = spool.get(), stop = spool->stopDelivering_.get_token()] {
            raw->DeliverLoop(stop);
          });
    }
  }
  return spool;
}

Spool::Spool(SpoolOptions options, std::shared_ptr<pipeline::Publisher> next)
    : options_(std::move(options)),
      clock_(options_.clock != nullptr ? *options_.clock : core::SystemClock()),
      next_(std::move(next)),
      publisher_(std::make_unique<SpoolingPublisher>(*this)),
      jitter_(std::random_device{}()),
      shareBytes_(options_.maxBytes) {}

Spool::~Spool() { StopRetrying(); }

pipeline::Publisher& Spool::publisher() { return *publisher_; }

void Spool::RequestStopRetrying() {
  stopDelivering_.request_stop();
  // Taken once, so that no deliverer is between its check and its wait.
  { std::lock_guard lock(mutex_); }
  wake_.notify_all();
}

void Spool::StopRetrying() {
  RequestStopRetrying();
  for (std::jthread& deliverer : deliverers_) {
    if (deliverer.joinable()) deliverer.join();
  }
}

Spool::PipelineSpool& Spool::StateOf(const std::string& name) {
  std::lock_guard lock(mutex_);
  std::unique_ptr<PipelineSpool>& state = pipelines_[name];
  if (!state) state = std::make_unique<PipelineSpool>(name, mutex_);
  return *state;
}

void Spool::SetTargets(const std::map<std::string, DeliveryTarget>& targets, bool reportOthers) {
  std::vector<PipelineSpool*> found;
  {
    std::lock_guard lock(mutex_);
    targets_ = targets;
    shareBytes_ = options_.maxBytes / std::max<uint64_t>(1, targets.size());
    std::map<std::string, uint64_t> others = unclaimed_;
    // Pipelines of this life that a reload removed or renamed: their
    // messages wait under their old name.
    for (const auto& [name, state] : pipelines_) {
      if (state->messages > 0 && !targets.contains(name)) {
        others[EscapePipelineName(name)] = state->messages;
      }
    }
    for (const auto& [name, target] : targets) {
      others.erase(EscapePipelineName(name));
      std::unique_ptr<PipelineSpool>& state = pipelines_[name];
      const bool waiting =
          unclaimed_.contains(EscapePipelineName(name)) || (state && state->messages > 0);
      if (!state) state = std::make_unique<PipelineSpool>(name, mutex_);
      state->stateful = target.stateful;
      if (waiting) found.push_back(state.get());
    }
    if (reportOthers) {
      for (const auto& [folder, messages] : others) {
        core::LogfAt(core::LogLevel::kWarn,
                     "spool: %s/%s holds %d messages of a pipeline the file does not name; left "
                     "on disk",
                     options_.folder, folder, messages);
      }
    }
    ++changes_;
  }
  wake_.notify_all();
  for (PipelineSpool* state : found) {
    std::lock_guard hold(state->storeMutex);
    if (Status opened = EnsureOpen(*state); !opened) {
      core::LogfAt(core::LogLevel::kWarn, "%s: spool: %s", state->name, opened.error().message());
    }
    if (state->store && !state->store->empty()) Schedule(*state, RetryAt::kNow);
  }
}

std::vector<SpoolFigures> Spool::Figures() const {
  return Figures(std::nullopt, std::numeric_limits<size_t>::max());
}

std::vector<SpoolFigures> Spool::Figures(const std::optional<std::string>& after,
                                         size_t limit) const {
  std::lock_guard lock(mutex_);
  std::vector<SpoolFigures> out;
  for (auto it = after ? pipelines_.upper_bound(*after) : pipelines_.begin();
       it != pipelines_.end() && out.size() < limit; ++it) {
    const PipelineSpool& state = *it->second;
    out.push_back({it->first, state.messages, state.bytes, state.dropped,
                   state.retryDue ? state.nextRetry : absl::InfiniteFuture()});
  }
  return out;
}

Status Spool::EnsureOpen(PipelineSpool& spool) {
  if (spool.store) return {};
  TOVALO_ASSIGN_OR_RETURN(
      PipelineStore store,
      PipelineStore::Open(options_.folder + "/" + EscapePipelineName(spool.name), ownership_));
  spool.store.emplace(std::move(store));
  spool.CountFiles();
  return {};
}

Status Spool::Keep(PipelineSpool& spool, std::string_view message,
                   std::optional<uint64_t> reserved) {
  TOVALO_RETURN_IF_ERROR(EnsureOpen(spool));
  Result<uint64_t> dropped = reserved ? spool.store->AppendReserved(message, shareBytes_, *reserved)
                                      : spool.store->Append(message, shareBytes_);
  spool.CountFiles();
  if (!dropped) return Fail(dropped.error());
  if (*dropped > 0) {
    spool.dropped += *dropped;
    // The state of a stateful pipeline moved when these were kept: no later
    // run asks for their records again.
    core::LogfAt(core::LogLevel::kWarn, "%s: spool full, dropped the %d oldest messages%s",
                 spool.name, *dropped,
                 spool.stateful ? "; their records will not be fetched again (the state moved "
                                  "past them)"
                                : "");
  }
  return {};
}

Status Spool::SendOrKeep(const std::shared_ptr<const net::TlsSettings>& tls,
                         const std::string& sendaroUrl, const Value& authData,
                         const std::string& name, const core::MessageWriter& write) {
  PipelineSpool& spool = StateOf(name);
  if (!options_.retry) return SendOrKeepAndDeliver(spool, tls, sendaroUrl, authData, write);

  // Whether the message may go straight to the queue: nothing waits before
  // it and no delivery is in progress. Its place in the order is reserved,
  // in case it has to be kept after all.
  bool direct = false;
  std::optional<uint64_t> reserved;
  std::string waitingFor;
  {
    std::lock_guard hold(spool.storeMutex);
    // A folder that cannot be opened holds nothing to deliver first.
    const bool opened = static_cast<bool>(EnsureOpen(spool));
    std::lock_guard lock(mutex_);
    if (!spool.busy && (!opened || spool.store->empty())) {
      spool.busy = true;
      direct = true;
      if (opened) reserved = spool.store->Reserve();
    } else if (spool.busy) {
      waitingFor = "spool: a delivery of this pipeline's messages is in progress";
    } else if (!spool.lastFailure.empty()) {
      waitingFor = spool.lastFailure;
    } else {
      waitingFor =
          absl::StrFormat("spool: %d earlier messages wait for delivery", spool.store->messages());
    }
  }

  if (direct) {
    // The common case: the message goes out while it is written.
    Status sent = SendPieces(*next_, tls, sendaroUrl, authData, name, write);
    if (sent) {
      {
        std::lock_guard lock(mutex_);
        spool.busy = false;
        // Runs that came meanwhile left their messages behind this one.
        if (spool.messages > 0) ScheduleLocked(spool, RetryAt::kNow);
      }
      wake_.notify_all();
      return sent;
    }
    // Only a message that must be kept is ever held whole.
    Result<std::string> message = pipeline::GatherMessage(write);
    Status kept = Fail("");
    {
      std::lock_guard hold(spool.storeMutex);
      kept = message ? Keep(spool, *message, reserved) : Fail(message.error());
    }
    {
      std::lock_guard lock(mutex_);
      spool.busy = false;
      spool.lastFailure = sent.error().message();
      ScheduleLocked(spool, RetryAt::kFirstDelay);
    }
    wake_.notify_all();
    if (!kept) {
      return Fail(
          CutCause(sent.error().message() + "; spool: " + kept.error().message(), kLostSuffix));
    }
    return Fail(CutCause(sent.error().message(), kKeptSuffix));
  }

  // Behind the messages already waiting, so the queue sees them in the order
  // the runs produced them; a deliverer takes it from there.
  Result<std::string> message = pipeline::GatherMessage(write);
  Status kept = Fail("");
  {
    std::lock_guard hold(spool.storeMutex);
    kept = message ? Keep(spool, *message, std::nullopt) : Fail(message.error());
  }
  if (!kept) return Fail(CutCause("spool: " + kept.error().message(), kLostSuffix));
  {
    std::lock_guard lock(mutex_);
    // A busy deliverer goes on to the end; a running back-off stays as it is.
    if (!spool.busy && !spool.retryDue) ScheduleLocked(spool, RetryAt::kNow);
  }
  wake_.notify_all();
  return Fail(CutCause(waitingFor, kKeptSuffix));
}

Status Spool::SendOrKeepAndDeliver(PipelineSpool& spool,
                                   const std::shared_ptr<const net::TlsSettings>& tls,
                                   const std::string& sendaroUrl, const Value& authData,
                                   const core::MessageWriter& write) {
  bool waiting = false;
  {
    std::lock_guard hold(spool.storeMutex);
    // A folder that cannot be opened holds nothing to deliver first.
    waiting = EnsureOpen(spool) && !spool.store->empty();
  }
  const auto keep = [&](std::string_view message) {
    std::lock_guard hold(spool.storeMutex);
    return Keep(spool, message, std::nullopt);
  };
  if (!waiting) {
    Status sent = SendPieces(*next_, tls, sendaroUrl, authData, spool.name, write);
    if (sent) return sent;
    Result<std::string> message = pipeline::GatherMessage(write);
    Status kept = message ? keep(*message) : Fail(message.error());
    if (!kept) {
      return Fail(
          CutCause(sent.error().message() + "; spool: " + kept.error().message(), kLostSuffix));
    }
    return Fail(CutCause(sent.error().message(), kKeptSuffix));
  }
  Result<std::string> message = pipeline::GatherMessage(write);
  Status kept = message ? keep(*message) : Fail(message.error());
  if (message) std::string().swap(*message);  // on disk now: not held while the spool drains
  Status drained = Drain(spool, tls, sendaroUrl, authData, std::stop_token());
  if (!kept) return Fail(CutCause("spool: " + kept.error().message(), kLostSuffix));
  if (drained) return drained;
  return Fail(CutCause(drained.error().message(), kKeptSuffix));
}

Status Spool::Drain(PipelineSpool& spool, const std::shared_ptr<const net::TlsSettings>& tls,
                    const std::string& sendaroUrl, const Value& authData, std::stop_token stop) {
  const std::string damagedFolder = options_.folder + "/" + std::string(kDamagedFolderName);
  for (;;) {
    if (stop.stop_requested()) return Fail("the service is stopping");
    std::optional<std::string> oldest;
    uint64_t sequence = 0;
    {
      std::lock_guard hold(spool.storeMutex);
      TOVALO_RETURN_IF_ERROR(EnsureOpen(spool));
      std::vector<std::string> damaged;
      Result<std::optional<std::string>> read = spool.store->ReadOldest(damagedFolder, damaged);
      for (const std::string& line : damaged) {
        core::LogfAt(core::LogLevel::kWarn, "%s: spool: %s", spool.name, line);
      }
      spool.CountFiles();
      if (!read) return Fail(read.error());
      if (!*read) {
        if (spool.deliveredSinceEmpty > 0) {
          core::LogfAt(core::LogLevel::kInfo, "%s: spool delivered, %d messages", spool.name,
                       spool.deliveredSinceEmpty);
        }
        spool.deliveredSinceEmpty = 0;
        return {};
      }
      oldest = std::move(*read);
      sequence = spool.store->OldestSequence();
    }
    TOVALO_RETURN_IF_ERROR(
        tls ? next_->PublishUnlessStoppedOver(tls, sendaroUrl, authData, spool.name, *oldest, stop)
            : next_->PublishUnlessStopped(sendaroUrl, authData, spool.name, *oldest, stop));
    oldest.reset();
    // Removed only once the queue took it: a crash before this line delivers
    // the message again, never loses it.
    std::lock_guard hold(spool.storeMutex);
    Status removed = spool.store->Remove(sequence);
    spool.CountFiles();
    if (!removed) return Fail(removed.error());
    ++spool.deliveredSinceEmpty;
  }
}

void Spool::Schedule(PipelineSpool& spool, RetryAt at) {
  {
    std::lock_guard lock(mutex_);
    ScheduleLocked(spool, at);
  }
  wake_.notify_all();
}

void Spool::ScheduleLocked(PipelineSpool& spool, RetryAt at) {
  if (!options_.retry) return;
  const absl::Time now = clock_.Now();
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
      spool.delay = LongerRetryDelay(spool.delay);
      break;
  }
  if (at != RetryAt::kNow) {
    spool.nextRetry = now + JitteredRetryDelay(spool.delay, std::uniform_real_distribution<double>(
                                                                -1, 1)(jitter_));
  }
  spool.retryDue = true;
  ++changes_;
  // The caller's notify, or the next wait's check, wakes a deliverer.
}

Spool::PipelineSpool* Spool::TakeDueLocked(absl::Time now, absl::Time& earliest) {
  earliest = absl::InfiniteFuture();
  PipelineSpool* due = nullptr;
  for (const auto& [name, state] : pipelines_) {
    if (!state->retryDue || state->busy || !targets_.contains(name)) continue;
    if (state->nextRetry <= now) {
      if (due == nullptr || state->nextRetry < due->nextRetry) due = state.get();
    } else {
      earliest = std::min(earliest, state->nextRetry);
    }
  }
  if (due != nullptr) {
    due->busy = true;
    due->retryDue = false;
  }
  return due;
}

void Spool::DeliverLoop(std::stop_token stop) {
  std::unique_lock lock(mutex_);
  while (!stop.stop_requested()) {
    const absl::Time now = clock_.Now();
    absl::Time earliest;
    PipelineSpool* due = TakeDueLocked(now, earliest);
    if (due == nullptr) {
      const uint64_t seen = changes_;
      const auto changed = [this, seen] { return changes_ != seen; };
      if (earliest == absl::InfiniteFuture()) {
        wake_.wait(lock, stop, changed);
      } else {
        // A span of the spool's clock, waited on the monotonic one.
        wake_.wait_for(lock, stop, absl::ToChronoNanoseconds(earliest - now), changed);
      }
      continue;
    }
    // The target as the current file gives it: a reload may have changed it.
    const DeliveryTarget target = targets_.at(due->name);
    lock.unlock();
    DeliverOne(*due, target, stop);
    lock.lock();
  }
  --deliverersRunning_;
}

void Spool::DeliverDue() {
  for (;;) {
    PipelineSpool* due = nullptr;
    DeliveryTarget target;
    {
      std::lock_guard lock(mutex_);
      absl::Time earliest;
      due = TakeDueLocked(clock_.Now(), earliest);
      if (due == nullptr) return;
      target = targets_.at(due->name);
    }
    DeliverOne(*due, target, stopDelivering_.get_token());
  }
}

void Spool::DeliverOne(PipelineSpool& spool, const DeliveryTarget& target, std::stop_token stop) {
  Status drained = Drain(spool, target.sendaroTls, target.sendaroUrl, target.authData, stop);
  std::lock_guard lock(mutex_);
  spool.busy = false;
  if (stop.stop_requested()) return;  // the messages stay for a later start
  if (drained) {
    spool.lastFailure.clear();
    spool.delay = kFirstRetryDelay;
    // A run may have added a message after the last look.
    if (spool.messages > 0) ScheduleLocked(spool, RetryAt::kNow);
    return;
  }
  spool.lastFailure = drained.error().message();
  core::LogfAt(
      core::LogLevel::kWarn, "%s: spool retry failed: %s", spool.name,
      CutCause(drained.error().message(),
               absl::StrFormat(" (%d messages kept in the spool)", spool.messages.load())));
  ScheduleLocked(spool, RetryAt::kLongerDelay);
}

}  // namespace tovalo::spool
