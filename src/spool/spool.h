#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "core/error.h"
#include "core/text_sink.h"
#include "core/value.h"
#include "net/tls_settings.h"
#include "pipeline/environment.h"
#include "platform/durable_file.h"
#include "platform/folder_lock.h"
#include "spool/spool_store.h"

// A durable spool in front of the queue: a message that could not be
// delivered is kept on disk and delivered later, in the order its runs
// produced it, at least once.
namespace tovalo::spool {

// The default bound of the whole spool: 1 GiB.
inline constexpr uint64_t kDefaultMaxBytes = uint64_t{1} << 30;

// The retry delays between runs: from the first, doubling up to the last.
inline constexpr absl::Duration kFirstRetryDelay = absl::Seconds(1);
inline constexpr absl::Duration kLastRetryDelay = absl::Minutes(5);

// What the error of a run says about its message.
inline constexpr std::string_view kKeptSuffix = " (message kept in the spool)";
inline constexpr std::string_view kLostSuffix = " (message lost: the spool could not keep it)";

// How many threads deliver the spooled messages by default.
inline constexpr int kDefaultDeliverers = 4;

struct SpoolOptions {
  std::string folder;                    // DIR; made when missing (not its parents)
  uint64_t maxBytes = kDefaultMaxBytes;  // the whole spool's bound
  bool retry = true;                     // retry between runs (see Spool)
  // The threads that retry; 0 leaves the retries to DeliverDue (a test that
  // moves the clock by hand).
  int deliverers = kDefaultDeliverers;
  // The time the retry schedule reads; nullptr: core::SystemClock(). Must
  // outlive the spool.
  core::Clock* clock = nullptr;
};

// Where a pipeline's messages go, from its current configuration. Held in
// memory only: nothing of it is written to the spool's files.
struct DeliveryTarget {
  std::string sendaroUrl;
  Value authData;  // a secret: never on disk, never in a line
  // The pipeline has state: a message kept for it already moved the state
  // past its records, so dropping it loses them for good, and the drop line
  // says so.
  bool stateful = false;
  // The pipeline's "sendaroTls", as the file loaded it (with the TLS context
  // its runs' connections share); nullptr: the defaults.
  std::shared_ptr<const net::TlsSettings> sendaroTls;
};

// The figures of one pipeline's spool.
struct SpoolFigures {
  std::string pipeline;
  uint64_t messages = 0;  // waiting on disk
  uint64_t bytes = 0;     // their files' bytes on disk
  uint64_t dropped = 0;   // dropped for room since the start
  // When the next retry is due; InfiniteFuture when none is scheduled.
  absl::Time nextRetry = absl::InfiniteFuture();
};

// How long a pipeline waits after a failed retry: twice `delay`, at most
// kLastRetryDelay.
[[nodiscard]] absl::Duration LongerRetryDelay(absl::Duration delay);
// `delay` moved by `share` of 20% of it (`share` from -1 to 1, clamped), so
// that pipelines failing together do not retry together.
[[nodiscard]] absl::Duration JitteredRetryDelay(absl::Duration delay, double share);

// Spool
//
// Opened over a folder DIR: DIR/<EscapePipelineName(name)>/ per pipeline,
// DIR/damaged/ for files found damaged. `publisher()` is the spool's
// Publisher: a run hands its message there instead of to the queue.
//
// Per pipeline (the message type is the pipeline's name), one delivery at a
// time, in order:
//  - nothing waiting and no delivery in progress: the message is sent while
//    it is written (PublishPieces); when that fails it is written, whole, to
//    the spool in the place it had (before any message added meanwhile) and
//    the run fails with "<cause> (message kept in the spool)";
//  - otherwise the message is added at the end of the spool, durably, and
//    the run ends at once, failing with "<why it waits> (message kept in the
//    spool)": a run never waits for a delivery of other messages, so a
//    receiver that hangs cannot pile runs up.
// When the spool cannot store a message (a full disk, a read-only folder) the
// run fails with "<cause> (message lost: the spool could not keep it)".
//
// With `retry`, `deliverers` threads deliver what waits, oldest first, each
// message removed only after the queue took it; a pipeline is delivered by
// one of them at a time. After a failure its next attempt waits a delay from
// 1 s doubling to 5 min, each with up to 20% of jitter either way; they sleep
// while nothing is due. Without `retry` (a single run), a run that finds
// messages waiting delivers them itself before returning.
//
// Each bound is a share of `maxBytes`: the whole divided by the number of
// pipelines SetTargets named (at least 1); a message that would pass its
// pipeline's share drops that pipeline's oldest messages first, with the line
// "<name>: spool full, dropped the N oldest messages" (for a pipeline with
// state, followed by "; their records will not be fetched again (the state
// moved past them)").
//
// Thread-safe. The Publisher given outlives the spool.
class Spool {
 public:
  // Makes DIR when missing, takes the hold on it (one process at a time: see
  // platform::FolderLock), removes the leftovers of writes a crash cut short
  // and lists the messages already there. Fails when DIR cannot be made or
  // read, or with "error opening the spool DIR: in use by pid <pid>
  // <command>" when another process holds it. `next` is the queue.
  [[nodiscard]] static Result<std::unique_ptr<Spool>> Open(
      const SpoolOptions& options, std::shared_ptr<pipeline::Publisher> next);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  // The Publisher that runs hand their messages to. Valid while the spool
  // lives.
  pipeline::Publisher& publisher();

  // The pipelines of the current file and where their messages go; called at
  // start and after each reload. Spooled messages of these pipelines are
  // retried (the first attempt at once), each delivery by its pipeline's
  // target as the latest call gave it; a folder with messages of a
  // pipeline not named here is left on disk, with one line when
  // `reportOthers`.
  void SetTargets(const std::map<std::string, DeliveryTarget>& targets, bool reportOthers);

  // Stops the deliverers and returns at once: they start no further
  // delivery, and one in flight is broken off (its message stays, to be
  // delivered by a later start).
  void RequestStopRetrying();
  // True until every deliverer has ended (false without them).
  [[nodiscard]] bool Retrying() const { return deliverersRunning_ > 0; }
  // Stops the deliverers and waits for them to end. Runs still deliver
  // through publisher().
  void StopRetrying();

  // Delivers, on the calling thread and one after another, the messages of
  // every pipeline whose retry is due by the clock: one pass of what the
  // deliverer threads do, for a spool opened with `deliverers` 0.
  void DeliverDue();

  // The figures of every pipeline whose spool was opened, by name.
  [[nodiscard]] std::vector<SpoolFigures> Figures() const;
  // The same for at most `limit` of them, those that come first after the
  // name `after` (from the first one without it): for a reader that takes
  // them a part at a time, never holding all of them.
  [[nodiscard]] std::vector<SpoolFigures> Figures(const std::optional<std::string>& after,
                                                  size_t limit) const;

  // How many threads deliver the spooled messages by default.
  static constexpr int kDeliverers = kDefaultDeliverers;

 private:
  class SpoolingPublisher;
  struct PipelineSpool;
  enum class RetryAt { kNow, kFirstDelay, kLongerDelay };

  Spool(SpoolOptions options, std::shared_ptr<pipeline::Publisher> next);
  // The state of the pipeline `name`, created on first use.
  PipelineSpool& StateOf(const std::string& name);
  // The spool's side of a run's publishing: the message goes straight to the
  // queue when nothing of its pipeline waits, else it is kept behind what
  // waits (see the class comment). `write` writes the message (see
  // MessageWriter).
  // `tls` is the run's "sendaroTls" (nullptr: the defaults).
  Status SendOrKeep(const std::shared_ptr<const net::TlsSettings>& tls,
                    const std::string& sendaroUrl, const Value& authData, const std::string& name,
                    const core::MessageWriter& write);
  // SendOrKeep for a single run without deliverers: the message is kept
  // behind what waits, and the run delivers them all itself.
  Status SendOrKeepAndDeliver(PipelineSpool& spool,
                              const std::shared_ptr<const net::TlsSettings>& tls,
                              const std::string& sendaroUrl, const Value& authData,
                              const core::MessageWriter& write);
  // The caller holds spool.storeMutex for each of these.
  Status EnsureOpen(PipelineSpool& spool);
  Status Keep(PipelineSpool& spool, std::string_view message, std::optional<uint64_t> reserved);
  // Delivers `spool`'s messages oldest first, up to the first failure or
  // `stop`; says when the spool is empty again. Takes spool.storeMutex for
  // each step on disk only, so runs add messages meanwhile.
  Status Drain(PipelineSpool& spool, const std::shared_ptr<const net::TlsSettings>& tls,
               const std::string& sendaroUrl, const Value& authData, std::stop_token stop);
  void Schedule(PipelineSpool& spool, RetryAt at);
  void ScheduleLocked(PipelineSpool& spool, RetryAt at) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  // The pipeline whose retry is due at `now`, the earliest first, marked
  // busy; nullptr when none is, with `earliest` set to the next due instant.
  PipelineSpool* TakeDueLocked(absl::Time now, absl::Time& earliest)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);
  void DeliverLoop(std::stop_token stop);
  void DeliverOne(PipelineSpool& spool, const DeliveryTarget& target, std::stop_token stop);

  const SpoolOptions options_;
  core::Clock& clock_;
  const std::shared_ptr<pipeline::Publisher> next_;
  std::unique_ptr<SpoolingPublisher> publisher_;

  // Taken after a pipeline's storeMutex, never before it.
  mutable std::mutex mutex_;
  // Every pipeline's state (the entries never move or go).
  std::map<std::string, std::unique_ptr<PipelineSpool>> pipelines_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, DeliveryTarget> targets_ ABSL_GUARDED_BY(mutex_);
  // Folders found at start, by folder name, whose pipeline is not known yet.
  std::map<std::string, uint64_t> unclaimed_ ABSL_GUARDED_BY(mutex_);
  std::minstd_rand jitter_ ABSL_GUARDED_BY(mutex_);
  // Raised by every change the deliverers wait for.
  uint64_t changes_ ABSL_GUARDED_BY(mutex_) = 0;
  std::condition_variable_any wake_;
  // Each pipeline's share of options_.maxBytes.
  std::atomic<uint64_t> shareBytes_;

  // The owner and modes of what the spool writes; set once at Open.
  Ownership ownership_;
  // This process's hold on the folder, for the spool's whole life.
  std::optional<platform::FolderLock> lock_;
  std::stop_source stopDelivering_;
  std::atomic<int> deliverersRunning_ = 0;
  std::vector<std::jthread> deliverers_;
};

}  // namespace tovalo::spool
