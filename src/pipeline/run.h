#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/environment.h"
#include "pipeline/run_context.h"
#include "pipeline/state_run.h"
#include "schedule/cron_runner.h"

namespace tovalo::pipeline {

// Run
//
// One run of `pipeline` over `env`: extract, transform, load, each a plain
// stage over one RunContext; the first error is returned unchanged. `stop` is the service's
// cancellation: it is consulted before each stage, and a run that sees it
// requested ends there with "run cancelled: the service is stopping" (a stage
// already in flight finishes first, within its own bounds). When `figures` is
// given, each stage that runs fills in its part, failing or not.
[[nodiscard]] Status Run(const BuiltPipeline& pipeline, const Environment& env,
                         std::stop_token stop, RunFigures* figures = nullptr);

// How a run ended. A skipped run is a due run that the cron runner did not
// start because a bound on runs in flight was reached.
enum class RunOutcome { kSuccess, kFailure, kSkipped };

// "success", "failure" or "skipped".
[[nodiscard]] std::string_view OutcomeName(RunOutcome outcome);

// What one run did, as the log line and the metrics tell it.
struct RunReport {
  std::string pipeline;
  RunOutcome outcome = RunOutcome::kSuccess;
  absl::Duration duration;  // from the job's start to the run's end; 0 when skipped
  // From the instant the run was due to its start: the time it waited for a
  // slot of the service (a skipped run: how long it had waited).
  absl::Duration wait;
  RunFigures figures;
  std::string error;                               // cut by CutErrorText; empty on success
  std::optional<schedule::SkipReason> skipReason;  // set for a skipped run
  // The pipeline pages, retries or keeps to a rate limit: its lines tell
  // the figures of its requests too.
  bool requestFigures = false;
};

// The figures of `report` as one line of text, for the operator commands:
//   "figures: <name>: outcome success, duration_ms 12, status 200, records 3,
//   replaced 1, bytes 456"
// then, with `requestFigures`, ", pages 3, requests 4, retries 1", and
// ", error <error>" unless the run succeeded.
[[nodiscard]] std::string FiguresLine(const RunReport& report);

// Told about the runs of the service, e.g. to count them. Implementations
// are thread-safe (runs of many pipelines end at once) and quick: they are
// called on the run's own thread, and for a skipped run on the cron runner's
// loop.
class RunObserver {
 public:
  virtual ~RunObserver() = default;
  // A run of `pipeline` is starting. Not called for a skipped run.
  virtual void RunStarted(std::string_view pipeline) = 0;
  // A run ended, or a due run was skipped (with no RunStarted before it).
  virtual void RunEnded(const RunReport& report) = 0;
};

// The longest error text a run's line carries. A decoding error can quote
// the document and a source error the body; a wrong `dataPath` on a large
// body must not write a log line of megabytes on every run.
inline constexpr size_t kMaxErrorTextBytes = 1024;

// `text` when it fits in `limit` bytes; otherwise its first bytes up to
// `limit`, never inside a UTF-8 character, followed by
// " ... (N more bytes)".
[[nodiscard]] std::string CutErrorText(std::string_view text, size_t limit = kMaxErrorTextBytes);

// The job that the cron runner calls at each due time of a pipeline: one run,
// then exactly one log line, "Successfully ran the pipeline for '<name>'" or
// "error: <name>: <error>", the error cut by CutErrorText; in the log's JSON
// form the line carries the run's figures (core::LogRun). Anything thrown
// inside a run is caught and logged as that run's error, so no run can end
// the service. `observer`, when given, is told of the run's start and, before
// the line is written, of its report. Once `stop` is requested the job starts
// no run, logs nothing and tells nobody.
std::function<void()> MakePipelineJob(std::shared_ptr<const BuiltPipeline> pipeline,
                                      Environment env, std::stop_token stop,
                                      std::shared_ptr<RunObserver> observer = nullptr);

}  // namespace tovalo::pipeline
