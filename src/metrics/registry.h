#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "pipeline/run.h"

// The service's figures in the Prometheus text exposition format 0.0.4.
namespace tovalo::metrics {

// The upper bounds, in seconds, of the buckets of
// tovalo_pipeline_run_duration_seconds (and +Inf). A run waits on its source
// and its queue, each bounded by its own time limits: from tens of
// milliseconds for a local source to minutes for a slow one.
inline constexpr std::array<double, 12> kDurationBuckets = {0.05, 0.1, 0.25, 0.5, 1,   2.5,
                                                            5,    10,  30,   60,  120, 300};

// The upper bounds, in seconds, of the buckets of
// tovalo_pipeline_run_wait_seconds (and +Inf). A run that finds a free slot
// starts within milliseconds of its due time; one that waits for a slot
// waits up to its pipeline's interval.
inline constexpr std::array<double, 13> kWaitBuckets = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,
                                                        1,     2.5,  5,     10,   30,  60};

// `value` as a label value is written between the double quotes: backslash,
// double quote and line feed escaped as \\, \" and \n.
[[nodiscard]] std::string EscapeLabelValue(std::string_view value);

// `value` as a sample value: the shortest digits that read back to it,
// "+Inf", "-Inf" or "NaN".
[[nodiscard]] std::string SampleValue(double value);

// Registry
//
// Counts the runs of the service, as the RunObserver of its jobs and its
// cron runner, and renders every family:
//   tovalo_build_info{version}                             gauge, always 1
//   tovalo_pipeline_runs_total{pipeline,outcome}           counter; outcome success,
//                                                          failure or skipped; a skipped
//                                                          run also has reason="overlap"
//                                                          or reason="no_slot"
//   tovalo_pipeline_run_duration_seconds{pipeline}         histogram of started runs
//   tovalo_pipeline_run_wait_seconds{pipeline}             histogram of started runs: from
//                                                          the due time to the start,
//                                                          observed when the run ends
//   tovalo_pipeline_last_success_timestamp_seconds{pipeline} gauge; only after a success
//   tovalo_pipeline_runs_in_flight{pipeline}               gauge
//   tovalo_pipeline_source_status{pipeline}                gauge; the last run's final
//                                                          HTTP status, 0 when none came
//   tovalo_pipeline_records_total{pipeline}                counter; records sent
//   tovalo_pipeline_records_replaced_total{pipeline}       counter; records dropped from
//                                                          a sent message for a later
//                                                          record with the same key
//   tovalo_pipeline_message_bytes_total{pipeline}          counter; bytes sent
//   tovalo_pipeline_pages_total{pipeline}                  counter; pages the source
//                                                          answered, in runs that
//                                                          succeeded or failed
//   tovalo_pipeline_source_requests_total{pipeline,code}   counter; requests to the
//                                                          source (each attempt) by the
//                                                          status of their answer, "0"
//                                                          when none came; a code
//                                                          appears once seen
//   tovalo_pipeline_source_retries_total{pipeline}         counter; attempts after the
//                                                          first of a request
//   tovalo_state_watermark_timestamp_seconds{pipeline}     gauge; time-based state only
//   tovalo_state_commits_total{pipeline}                   counter; state moved
//   process_resident_memory_bytes, process_open_fds, process_cpu_seconds_total,
//   process_start_time_seconds, process_threads            from the system
// A pipeline appears once tracked or once it has a run. Its series stay as
// long as it is scheduled, so counters keep counting across a reload that
// changes it; a reload that removes it drops them (Forget).
//
// Thread-safe. The counting calls take one short lock.
class Registry final : public pipeline::RunObserver {
 public:
  // Appends whole families (# HELP, # TYPE and samples) to `out` at each
  // rendering. Called without the registry's lock.
  using Collector = std::function<void(std::string& out)>;

  // `version` is the build_info label; `clock` (not owned; it outlives the
  // registry) gives the time of a success.
  explicit Registry(std::string version, core::Clock& clock = core::SystemClock());

  // Makes `pipeline`'s series appear at 0 before its first run.
  void Track(std::string_view pipeline);

  // Drops `pipeline`'s series: it is no longer scheduled, and series that
  // stayed would keep an alert about it firing for ever. Runs still in flight
  // keep the series until the last of them ends; a later report about the
  // name (a skip decided before the removal) brings nothing back. Track undoes
  // it.
  void Forget(std::string_view pipeline);

  void RunStarted(std::string_view pipeline) override;
  void RunEnded(const pipeline::RunReport& report) override;

  // Adds `collector`, rendered after the families above in the order added.
  void AddCollector(Collector collector);

  // A rendering made piece by piece as it is written, so that the figures of
  // a large file are never held whole: each piece is about kPieceBytes of
  // whole samples (a histogram of a pipeline never split), made under the
  // registry's lock and made only when asked for. Counts that change between
  // two pieces show in the later one. Not thread-safe; the registry
  // outlives it.
  class Rendering {
   public:
    static constexpr size_t kPieceBytes = size_t{64} << 10;
    // Sets `out` to the next piece; false (and `out` empty) once everything
    // was given.
    bool Next(std::string& out);

   private:
    friend class Registry;
    explicit Rendering(const Registry& registry) : registry_(&registry) {}
    enum class Stage { kBuildInfo, kRuns, kProcess, kCollectors, kDone };
    const Registry* registry_;
    Stage stage_ = Stage::kBuildInfo;
    // In kRuns: the family being written and the pipeline it goes on with
    // (nullopt: its header is not written yet).
    size_t family_ = 0;
    std::optional<std::string> nextPipeline_;
    std::vector<Collector> collectors_;
    size_t collector_ = 0;
  };

  // Every family in the text format, ending with a line feed, in pieces.
  [[nodiscard]] Rendering StartRendering() const { return Rendering(*this); }
  // The whole rendering in one text.
  [[nodiscard]] std::string Render() const;

 private:
  struct PipelineCounts {
    std::array<uint64_t, 2> runs{};     // by RunOutcome, success and failure
    std::array<uint64_t, 2> skipped{};  // by SkipReason
    // Runs per bucket (not cumulative); the last one is +Inf.
    std::array<uint64_t, kDurationBuckets.size() + 1> buckets{};
    double durationSum = 0;
    uint64_t durationCount = 0;
    std::array<uint64_t, kWaitBuckets.size() + 1> waitBuckets{};
    double waitSum = 0;
    std::optional<absl::Time> lastSuccess;
    int64_t inFlight = 0;
    int sourceStatus = 0;
    uint64_t records = 0;
    uint64_t replaced = 0;
    uint64_t bytes = 0;
    uint64_t pages = 0;
    uint64_t retries = 0;
    std::map<int, uint64_t> requestsByCode;
    // Pipelines with state only.
    bool stateful = false;
    std::optional<absl::Time> watermark;
    uint64_t stateCommits = 0;
    // Forgotten while runs were in flight: dropped when the last one ends.
    bool forgotten = false;
  };

  // Counts one report into `counts`.
  void count(PipelineCounts& counts, const pipeline::RunReport& report, absl::Time now)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mutex_);

  // One family of the runs: its header, and what it shows of one pipeline
  // (nothing where the pipeline has no such series yet).
  struct RunFamily {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    void (*appendSamples)(std::string& out, std::string_view family, const std::string& pipeline,
                          const PipelineCounts& counts);
  };
  // The families of the runs, one series (or histogram) per pipeline each, in
  // this order.
  static constexpr size_t kRunFamilies = 14;
  static const std::array<RunFamily, kRunFamilies>& RunFamilies();
  // Goes on with the families of the runs where `rendering` left them until
  // `out` holds kPieceBytes; true once they are all written.
  bool renderRuns(std::string& out, Rendering& rendering) const;

  const std::string version_;
  core::Clock& clock_;

  mutable std::mutex mutex_;
  // By pipeline name, in byte order so that renderings are stable.
  std::map<std::string, PipelineCounts, std::less<>> pipelines_ ABSL_GUARDED_BY(mutex_);
  // Names forgotten and not tracked again: their late reports are ignored.
  std::set<std::string, std::less<>> forgotten_ ABSL_GUARDED_BY(mutex_);
  std::vector<Collector> collectors_ ABSL_GUARDED_BY(mutex_);
};

// The small family writer every family uses. The header of the family
// `name`: "# HELP <name> <help>" and "# TYPE <name> <type>" lines.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help);
// One sample line of one pipeline's series:
// `<name>{pipeline="<pipeline, escaped>"<moreLabels>} <value>`; `moreLabels`
// starts with ",".
void AppendPipelineSample(std::string& out, std::string_view name, std::string_view pipeline,
                          std::string_view value, std::string_view moreLabels = "");

// The tovalo_runs_waiting family: `waiting` due runs of the whole service
// waiting for a free slot.
void AppendRunsWaitingFamily(std::string& out, int waiting);

// The process_* families from platform::ReadProcessFigures; nothing where
// the system does not tell them.
void AppendProcessFamilies(std::string& out);

}  // namespace tovalo::metrics
