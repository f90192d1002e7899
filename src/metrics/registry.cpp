/*
 * Keeps the counts of each pipeline's runs and writes them, with build, process and collector
 * figures, in the Prometheus text format. RunStarted and RunEnded update one entry per pipeline
 * under the mutex, while Track and Forget decide which pipelines may have an entry. Text is made
 * by a Rendering, whose Next walks fixed stages and fills one piece per call. It takes the mutex
 * afresh for each step that needs it, so runs can be counted between pieces and one rendering may
 * mix figures from different moments.
 */
#include "metrics/registry.h"

#include <charconv>
#include <cmath>
#include <utility>

#include "absl/strings/str_cat.h"
#include "platform/process_figures.h"

namespace tovalo::metrics {

// The help text is written unescaped, so it must hold no line break or backslash. The format wants
// these lines once per family, ahead of its samples.
void AppendFamilyHeader(std::string& out, std::string_view name, std::string_view type,
                        std::string_view help) {
  out.append("# HELP ").append(name).append(" ").append(help);
  out.append("\n# TYPE ").append(name).append(" ").append(type).append("\n");
}

// `moreLabels` is written as it comes: it must be empty or start with a comma, with its values
// already escaped. With ,code="200" and value 3 the line is name{pipeline="a",code="200"} 3.
void AppendPipelineSample(std::string& out, std::string_view name, std::string_view pipeline,
                          std::string_view value, std::string_view moreLabels) {
  out.append(name).append("{pipeline=\"").append(EscapeLabelValue(pipeline)).append("\"");
  out.append(moreLabels).append("} ").append(value).append("\n");
}

namespace {

// Raises the bucket of `value` among `bounds` (the last bucket is +Inf).
template <size_t N>
void Observe(std::array<uint64_t, N + 1>& buckets, const std::array<double, N>& bounds,
             double value) {
  // A value equal to a bound belongs to that bound's bucket, as `le` means less than or equal. The
  // bounds must ascend. With bounds 1 and 5, the value 5 raises bucket 1 and 6 raises bucket 2,
  // the extra one past the bounds.
  size_t bucket = 0;
  while (bucket < bounds.size() && value > bounds[bucket]) ++bucket;
  ++buckets[bucket];
}

// The _bucket, _sum and _count samples of one pipeline's histogram `name`.
template <size_t N>
void AppendHistogram(std::string& out, std::string_view name, std::string_view pipeline,
                     const std::array<uint64_t, N + 1>& buckets,
                     const std::array<double, N>& bounds, double sum, uint64_t count) {
  // Observe raises a single bucket per value, but the format wants each bucket to include the ones
  // below it, so the running sum is made here. Stored buckets 2, 3, 1 are written as 2, 5, 6. The
  // +Inf sample must equal `count`, which holds because every observation comes with one raise of
  // the count.
  uint64_t cumulative = 0;
  for (size_t i = 0; i < buckets.size(); ++i) {
    cumulative += buckets[i];
    const std::string le = i < bounds.size() ? SampleValue(bounds[i]) : "+Inf";
    AppendPipelineSample(out, std::string(name) + "_bucket", pipeline, absl::StrCat(cumulative),
                         absl::StrCat(",le=\"", le, "\""));
  }
  AppendPipelineSample(out, std::string(name) + "_sum", pipeline, SampleValue(sum));
  AppendPipelineSample(out, std::string(name) + "_count", pipeline, absl::StrCat(count));
}

}  // namespace

// Escapes the three characters that would end or break a quoted label value. It works in one pass
// over the input, so a backslash it adds is not escaped again: a"b becomes a\"b.
std::string EscapeLabelValue(std::string_view value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

std::string SampleValue(double value) {
  // std::to_chars would spell these as "nan" and "inf", so the format's own spellings are written
  // first.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  char buffer[32];
  // Gives the shortest text that reads back as the same double, whatever the locale: 0.5 gives
  // "0.5". At most 24 characters are needed, so the buffer suffices. No terminating null is
  // written, hence the length comes from result.ptr.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}

Registry::Registry(std::string version, core::Clock& clock)
    : version_(std::move(version)), clock_(clock) {}

// Creates the entry at once, so a pipeline shows zero counts before its first run. One tracked
// again while its old runs are still in flight keeps its entry and counts, since clearing the flag
// stops RunEnded from erasing it.
void Registry::Track(std::string_view pipeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (auto it = forgotten_.find(pipeline); it != forgotten_.end()) forgotten_.erase(it);
  pipelines_[std::string(pipeline)].forgotten = false;
}

// The name is remembered even when no entry exists, so that a late RunStarted or RunEnded cannot
// bring the series back.
void Registry::Forget(std::string_view pipeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  forgotten_.emplace(pipeline);
  auto it = pipelines_.find(pipeline);
  if (it == pipelines_.end()) return;
  // Runs still in flight keep the entry, so that their ends are counted. With two in flight, the
  // first end leaves one and the entry stays; the second leaves none and RunEnded erases it.
  if (it->second.inFlight > 0) {
    it->second.forgotten = true;
  } else {
    pipelines_.erase(it);
  }
}

void Registry::RunStarted(std::string_view pipeline) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pipelines_.find(pipeline);
  if (it == pipelines_.end()) {
    // A name that was neither tracked nor forgotten gets its entry here, on its first run.
    if (forgotten_.contains(pipeline)) return;
    it = pipelines_.try_emplace(std::string(pipeline)).first;
  }
  ++it->second.inFlight;
}

void Registry::RunEnded(const pipeline::RunReport& report) {
  const absl::Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = pipelines_.find(report.pipeline);
  if (it == pipelines_.end()) {
    if (forgotten_.contains(report.pipeline)) return;
    it = pipelines_.try_emplace(report.pipeline).first;
  }
  // Requires the mutex, which is held here. Counting comes before the check below because it is
  // what lowers inFlight.
  count(it->second, report, now);
  if (it->second.forgotten && it->second.inFlight <= 0) pipelines_.erase(it);
}

void Registry::count(PipelineCounts& counts, const pipeline::RunReport& report, absl::Time now) {
  // State is read before the skip branch returns, because a skipped run can carry it too. A report
  // without a watermark leaves the last one in place.
  if (report.figures.state.watermark) counts.watermark = *report.figures.state.watermark;
  if (report.figures.state.committed) ++counts.stateCommits;
  // Any one sign of state marks the pipeline for good, and that opens its state series and the
  // nothing-to-fetch reason in the output.
  if (report.figures.state.committed || !report.figures.state.sent.empty() ||
      report.figures.state.watermark || !report.figures.nothingToFetch.empty()) {
    counts.stateful = true;
  }
  if (report.outcome == pipeline::RunOutcome::kSkipped) {
    const schedule::SkipReason reason = report.skipReason.value_or(schedule::SkipReason::kOverlap);
    // Skips have their own counts by reason, and the return below keeps them out of the run counts
    // and both histograms.
    ++counts.skipped[static_cast<size_t>(reason)];
    // A run with nothing to fetch yet had started like any other.
    if (reason == schedule::SkipReason::kNothingToFetch) --counts.inFlight;
    return;
  }
  ++counts.runs[static_cast<size_t>(report.outcome)];
  --counts.inFlight;
  const double seconds = absl::ToDoubleSeconds(report.duration);
  Observe(counts.buckets, kDurationBuckets, seconds);
  // Sum, count and bucket must move together, once per run. The wait histogram has no count of its
  // own and is written with this one.
  counts.durationSum += seconds;
  ++counts.durationCount;
  const double waited = absl::ToDoubleSeconds(report.wait);
  Observe(counts.waitBuckets, kWaitBuckets, waited);
  counts.waitSum += waited;
  // Overwritten by failed runs as well, while a skipped run leaves the previous status standing.
  counts.sourceStatus = report.figures.status;
  // The requests a run made count however it ended: a failed run asked the
  // source as much as a good one.
  counts.pages += report.figures.pages;
  counts.retries += report.figures.retries;
  for (const auto& [code, requests] : report.figures.requestsByStatus) {
    counts.requestsByCode[code] += requests;
  }
  if (report.outcome != pipeline::RunOutcome::kSuccess) return;
  // Only what reached the queue counts as sent.
  counts.lastSuccess = now;
  counts.records += report.figures.records;
  counts.replaced += report.figures.replaced;
  counts.bytes += report.figures.bytes;
}

void Registry::AddCollector(Collector collector) {
  std::lock_guard<std::mutex> lock(mutex_);
  collectors_.push_back(std::move(collector));
}

// Replaces `out` with the next piece and returns false once nothing is left. The size is checked
// only between steps, so a piece can pass kPieceBytes by what one step adds, such as the whole
// output of a collector. An empty piece can only mean the end, because the loop runs on until
// there is enough text or the last stage is reached.
bool Registry::Rendering::Next(std::string& out) {
  out.clear();
  while (out.size() < kPieceBytes && stage_ != Stage::kDone) {
    switch (stage_) {
      case Stage::kBuildInfo:
        AppendFamilyHeader(out, "tovalo_build_info", "gauge",
                           "The running version of Tovalo; always 1.");
        absl::StrAppend(&out, "tovalo_build_info{version=\"", EscapeLabelValue(registry_->version_),
                        "\"} 1\n");
        stage_ = Stage::kRuns;
        break;
      case Stage::kRuns:
        if (registry_->renderRuns(out, *this)) stage_ = Stage::kProcess;
        break;
      case Stage::kProcess: {
        AppendProcessFamilies(out);
        // Taken only for the copy. Collectors then run without the mutex, so a slow one does not
        // hold up the counting of runs. One added after this point first shows in a later
        // rendering.
        std::lock_guard<std::mutex> lock(registry_->mutex_);
        collectors_ = registry_->collectors_;
        stage_ = Stage::kCollectors;
        break;
      }
      case Stage::kCollectors:
        if (collector_ < collectors_.size()) {
          // One collector per turn of the loop, so the size is checked after each. The index moves
          // on before the call.
          collectors_[collector_++](out);
        } else {
          collectors_.clear();
          stage_ = Stage::kDone;
        }
        break;
      case Stage::kDone:
        break;
    }
  }
  return !out.empty();
}

// Joins the pieces into one text for callers that want it whole. The mutex is released between
// them, so this is no single snapshot either.
std::string Registry::Render() const {
  std::string all;
  std::string piece;
  for (Rendering rendering = StartRendering(); rendering.Next(piece);) all += piece;
  return all;
}

// Continues from the place kept in `rendering` and returns true once the last family is written.
// An unset nextPipeline_ means the family's header is still to come; a set one means it is out, so
// a family split over two pieces gets its header once. The place is kept as a name and not as an
// iterator, because the map can change while the mutex is free. If "b" was kept and has gone,
// lower_bound goes on with "c".
bool Registry::renderRuns(std::string& out, Rendering& rendering) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (; rendering.family_ < kRunFamilies; ++rendering.family_, rendering.nextPipeline_.reset()) {
    const RunFamily& family = RunFamilies()[rendering.family_];
    if (!rendering.nextPipeline_) {
      AppendFamilyHeader(out, family.name, family.type, family.help);
      // The empty name sorts before all others, so the search below starts at the first pipeline.
      rendering.nextPipeline_.emplace();
    }
    // Pipelines are never removed, and one added meanwhile takes its place
    // in the order: the rendering goes on from the name it stopped at.
    for (auto it = pipelines_.lower_bound(*rendering.nextPipeline_); it != pipelines_.end(); ++it) {
      // Checked before the samples are added, so the name kept is the first one not yet written
      // and no pipeline is repeated or lost. One pipeline's samples of a family always stay in one
      // piece.
      if (out.size() >= Rendering::kPieceBytes) {
        rendering.nextPipeline_ = it->first;
        return false;
      }
      family.appendSamples(out, family.name, it->first, it->second);
    }
  }
  return true;
}

namespace {

// The samples of a family that counts one figure per pipeline.
template <auto Figure, typename Counts>
void AppendFigure(std::string& out, std::string_view family, const std::string& pipeline,
                  const Counts& counts) {
  // The field is a template argument, so each instance is a plain function that fits the family
  // table. It is meant for whole numbers: absl::StrCat would round a double to six digits.
  AppendPipelineSample(out, family, pipeline, absl::StrCat(counts.*Figure));
}

// The samples of a family that shows an instant per pipeline, in seconds
// since the Unix epoch; none before there is one.
template <auto Instant, typename Counts>
void AppendInstant(std::string& out, std::string_view family, const std::string& pipeline,
                   const Counts& counts) {
  const std::optional<absl::Time>& at = counts.*Instant;
  if (!at) return;
  // Keeps the milliseconds as a fraction: 1500 ms is written as 1.5.
  AppendPipelineSample(out, family, pipeline,
                       SampleValue(static_cast<double>(absl::ToUnixMillis(*at)) / 1000));
}

}  // namespace

const std::array<Registry::RunFamily, Registry::kRunFamilies>& Registry::RunFamilies() {
  using Counts = PipelineCounts;
  // Built once, on first use. The order of the rows is the order of the output, and a Rendering
  // keeps its place as an index into them. kRunFamilies must equal the number of rows, since
  // renderRuns walks that many.
  static const std::array<RunFamily, kRunFamilies> families = {{
      {"tovalo_pipeline_runs_total", "counter",
       "Runs of each pipeline by how they ended: success, failure, or skipped; a skipped run says "
       "why: its pipeline's own runs were still in progress (overlap), or no slot of the service "
       "freed before its next due time (no_slot).",
       [](std::string& out, std::string_view family, const std::string& pipeline,
          const Counts& counts) {
         // Both outcomes are written even at zero, so each series exists before the first such
         // run.
         for (pipeline::RunOutcome outcome :
              {pipeline::RunOutcome::kSuccess, pipeline::RunOutcome::kFailure}) {
           AppendPipelineSample(
               out, family, pipeline, absl::StrCat(counts.runs[static_cast<size_t>(outcome)]),
               absl::StrCat(",outcome=\"", std::string(pipeline::OutcomeName(outcome)), "\""));
         }
         for (schedule::SkipReason reason :
              {schedule::SkipReason::kOverlap, schedule::SkipReason::kNoSlot,
               schedule::SkipReason::kNothingToFetch}) {
           // Only a pipeline with state can have nothing to fetch.
           if (reason == schedule::SkipReason::kNothingToFetch && !counts.stateful) continue;
           AppendPipelineSample(out, family, pipeline,
                                absl::StrCat(counts.skipped[static_cast<size_t>(reason)]),
                                absl::StrCat(",outcome=\"skipped\",reason=\"",
                                             std::string(schedule::SkipReasonName(reason)), "\""));
         }
       }},
      {"tovalo_pipeline_run_duration_seconds", "histogram",
       "How long the runs that started took, from start to end.",
       [](std::string& out, std::string_view family, const std::string& pipeline,
          const Counts& counts) {
         AppendHistogram(out, family, pipeline, counts.buckets, kDurationBuckets,
                         counts.durationSum, counts.durationCount);
       }},
      {"tovalo_pipeline_run_wait_seconds", "histogram",
       "How long the runs that started waited for a free slot, from their due time to their "
       "start; observed when they end.",
       [](std::string& out, std::string_view family, const std::string& pipeline,
          const Counts& counts) {
         // durationCount serves here too, as each run that is timed adds one value to both
         // histograms.
         AppendHistogram(out, family, pipeline, counts.waitBuckets, kWaitBuckets, counts.waitSum,
                         counts.durationCount);
       }},
      {"tovalo_pipeline_last_success_timestamp_seconds", "gauge",
       "When the last successful run of each pipeline ended, in seconds since the Unix epoch; "
       "absent before the first success.",
       &AppendInstant<&Counts::lastSuccess, Counts>},
      {"tovalo_pipeline_runs_in_flight", "gauge",
       "Runs of each pipeline in progress at the moment.",
       &AppendFigure<&Counts::inFlight, Counts>},
      {"tovalo_pipeline_source_status", "gauge",
       "The final HTTP status the source gave the last run of each pipeline; 0 when no answer "
       "came.",
       &AppendFigure<&Counts::sourceStatus, Counts>},
      {"tovalo_pipeline_records_total", "counter", "Records sent to the queue.",
       &AppendFigure<&Counts::records, Counts>},
      {"tovalo_pipeline_records_replaced_total", "counter",
       "Records left out of sent messages because a later record had the same key.",
       &AppendFigure<&Counts::replaced, Counts>},
      {"tovalo_pipeline_message_bytes_total", "counter", "Bytes of the messages sent to the queue.",
       &AppendFigure<&Counts::bytes, Counts>},
      {"tovalo_pipeline_pages_total", "counter",
       "Pages the source answered, over all runs that started, whether they succeeded or failed; "
       "a pipeline without pagination has one per answered request.",
       &AppendFigure<&Counts::pages, Counts>},
      {"tovalo_pipeline_source_requests_total", "counter",
       "Requests made to the source, each attempt one, by the final HTTP status of their answer; "
       "code 0 when no answer came.",
       [](std::string& out, std::string_view family, const std::string& pipeline,
          const Counts& counts) {
         // A status code has no series until a request has ended with it.
         for (const auto& [code, requests] : counts.requestsByCode) {
           AppendPipelineSample(out, family, pipeline, absl::StrCat(requests),
                                absl::StrCat(",code=\"", code, "\""));
         }
       }},
      {"tovalo_pipeline_source_retries_total", "counter",
       "Attempts made after the first of a request, under the pipeline's retry.",
       &AppendFigure<&Counts::retries, Counts>},
      // Only pipelines with state have these series: a pipeline's first one
      // appears with its first run.
      {"tovalo_state_watermark_timestamp_seconds", "gauge",
       "Where each pipeline with time-based state left off, in seconds since the Unix epoch.",
       &AppendInstant<&Counts::watermark, Counts>},
      {"tovalo_state_commits_total", "counter",
       "Times each pipeline with state moved it after delivering a message.",
       [](std::string& out, std::string_view family, const std::string& pipeline,
          const Counts& counts) {
         if (counts.stateful) AppendFigure<&Counts::stateCommits>(out, family, pipeline, counts);
       }},
  }};
  return families;
}

void AppendRunsWaitingFamily(std::string& out, int waiting) {
  AppendFamilyHeader(out, "tovalo_runs_waiting", "gauge",
                     "Due runs of the whole service waiting for a free slot at the moment.");
  absl::StrAppend(&out, "tovalo_runs_waiting ", waiting, "\n");
}

// When the figures cannot be read, these families are left out entirely, headers included, and the
// rest of the rendering goes on.
void AppendProcessFamilies(std::string& out) {
  Result<platform::ProcessFigures> figures = platform::ReadProcessFigures();
  if (!figures) return;
  struct Family {
    std::string_view name;
    std::string_view type;
    std::string_view help;
    double value;
  };
  const std::array<Family, 5> families = {{
      {"process_resident_memory_bytes", "gauge", "Resident memory size in bytes.",
       static_cast<double>(figures->residentBytes)},
      {"process_open_fds", "gauge", "Number of open file descriptors.",
       static_cast<double>(figures->openFds)},
      {"process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
       figures->cpuSeconds},
      {"process_start_time_seconds", "gauge",
       "Start time of the process since the Unix epoch in seconds.", figures->startTime},
      {"process_threads", "gauge", "Number of threads of the process.",
       static_cast<double>(figures->threads)},
  }};
  for (const Family& family : families) {
    AppendFamilyHeader(out, family.name, family.type, family.help);
    out.append(family.name).append(" ").append(SampleValue(family.value)).append("\n");
  }
}

}  // namespace tovalo::metrics
