#include "pipeline/run.h"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/decode_memory.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "pipeline/extract.h"
#include "pipeline/load.h"
#include "pipeline/pagination.h"
#include "pipeline/source_types.h"
#include "pipeline/transform.h"
#include "schedule/cron_runner.h"

namespace tovalo::pipeline {
namespace {

Status CheckNotStopped(const std::stop_token& stop) {
  if (stop.stop_requested()) return Fail("run cancelled: the service is stopping");
  return {};
}

// The run's last steps once its message is built: the state's value from
// the records, the hand-over, and the state's commit.
Status Deliver(const BuiltPipeline& pipeline, const Environment& env, const std::stop_token& stop,
               RunContext& context, const std::optional<StatePlan>& plan, StateValueFinder& finder,
               const ClientJSON& message) {
  const config::DataPipeline& record = pipeline.record;
  RunFigures& measured = context.figures;
  measured.records = message.Records;
  measured.replaced = message.Replaced;
  measured.missingPrimaryFields = message.MissingPrimaryFields;
  TOVALO_RETURN_IF_ERROR(finder.ReadMessage(message));
  TOVALO_RETURN_IF_ERROR(CheckNotStopped(stop));
  if (plan) state::PassCrashPoint(env.crashHook, state::CrashPoint::kBeforeHandOver);
  Status delivered = load(record, message, *env.publisher, &measured.bytes);
  // The state moves only once the message is the queue's or the spool's:
  // anything that failed before leaves it, and the next run asks again.
  if (plan && HandedOver(delivered)) {
    const absl::Time due = context.due;
    Status committed = CommitStatefulRun(pipeline, env, *plan, finder.found(), due, measured.state);
    if (delivered && !committed) return committed;
  }
  return delivered;
}

}  // namespace

std::string CutErrorText(std::string_view raw, size_t limit) {
  // Masked before the cut: a secret that the limit cuts through would
  // otherwise show its start, which no mask recognises any more.
  const std::string masked = core::RedactSecrets(raw);
  const std::string_view text = masked;
  if (text.size() <= limit) return std::string(text);
  size_t cut = limit;
  // Back to the first byte of the character the limit falls in; a run of
  // continuation bytes longer than a character is no character: cut anywhere.
  for (int back = 0; back < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80;
       ++back) {
    --cut;
  }
  if ((static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) cut = limit;
  return absl::StrFormat("%s ... (%d more bytes)", text.substr(0, cut), text.size() - cut);
}

Status Run(const BuiltPipeline& pipeline, const Environment& env, std::stop_token stop,
           RunFigures* figures) {
  RunContext context;
  // The figures reach the caller however the run ends.
  struct Report {
    RunContext& context;
    RunFigures* figures;
    ~Report() {
      if (figures != nullptr) *figures = std::move(context.figures);
    }
  } report{context, figures};
  RunFigures& measured = context.figures;
  const config::DataPipeline& record = pipeline.record;
  TOVALO_RETURN_IF_ERROR(CheckNotStopped(stop));
  StartRunContext(context, pipeline, env, stop);
  // With "timeBase": "scheduled" the run's expressions resolve at the instant
  // it was due, so that those of consecutive runs meet however late each
  // started. A run by hand has no due instant.
  const absl::Time due = context.due;
  if (record.TimeBasis == config::TimeBase::kScheduled && due != absl::InfinitePast()) {
    context.instant = due;
  }
  std::optional<StatePlan> plan;
  if (record.State) {
    TOVALO_ASSIGN_OR_RETURN(plan,
                            BeginStatefulRun(pipeline, env, context.instant, due, measured.state));
    if (plan->nothingToFetch) {
      measured.nothingToFetch = *plan->nothingToFetch;
      return {};
    }
  }
  // What the state moves to is read from the answer as it passes: from
  // each page's text before it goes, and from the records once decoded.
  StateValueFinder finder(pipeline, plan ? &*plan : nullptr);
  if (record.Pagination) {
    PageBodyReader readBody;
    if (finder.readsBodies()) {
      readBody = [&finder](std::string_view body, int /*page*/, size_t recordsBefore) {
        return finder.ReadBody(body, recordsBefore);
      };
    }
    Result<ClientJSON> message =
        extractPages(record, env, context, plan ? &*plan : nullptr, readBody);
    context.connections.CloseAll();
    if (!message) return Fail(std::move(message).error());
    return Deliver(pipeline, env, stop, context, plan, finder, *message);
  }
  Result<std::string> body = extract(record, env, context, plan ? &*plan : nullptr);
  // Fetching is over: no connection to the source is held while the message
  // is built and sent.
  context.connections.CloseAll();
  if (!body) return Fail(std::move(body).error());
  TOVALO_RETURN_IF_ERROR(CheckNotStopped(stop));
  if (finder.readsBodies()) TOVALO_RETURN_IF_ERROR(finder.ReadBody(*body, 0));
  // Decoding may take up to the body's bound: that much of the process's
  // ceiling, with the body, is held until the records and the message are
  // gone, so that runs of large bodies that overlap never add up past it.
  // The fetch counted the body as it came; a source that handed the body
  // over whole is counted here.
  if (env.decodeMemory != nullptr) {
    TOVALO_RETURN_IF_ERROR(env.decodeMemory->Grow(
        context.decodeShare, core::BodyShareBytes(body->size()), env.decodeWait, stop));
  }
  // The body goes with the transform: it is no longer needed once the records
  // are decoded, and a large one goes back to the system while it is decoded.
  Result<ClientJSON> message = transform(record, std::move(*body));
  if (!message) return Fail(std::move(message).error());
  return Deliver(pipeline, env, stop, context, plan, finder, *message);
}

std::string_view OutcomeName(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::kSuccess:
      return "success";
    case RunOutcome::kFailure:
      return "failure";
    case RunOutcome::kSkipped:
      return "skipped";
  }
  return "failure";
}

std::string FiguresLine(const RunReport& report) {
  std::string line = absl::StrFormat(
      "figures: %s: outcome %s, duration_ms %d, status %d, records %d, replaced %d, bytes %d",
      report.pipeline, OutcomeName(report.outcome), absl::ToInt64Milliseconds(report.duration),
      report.figures.status, report.figures.records, report.figures.replaced, report.figures.bytes);
  if (report.requestFigures) {
    absl::StrAppendFormat(&line, ", pages %d, requests %d, retries %d", report.figures.pages,
                          report.figures.requests, report.figures.retries);
  }
  if (report.outcome != RunOutcome::kSuccess) absl::StrAppend(&line, ", error ", report.error);
  return line;
}

std::function<void()> MakePipelineJob(std::shared_ptr<const BuiltPipeline> pipeline,
                                      Environment env, std::stop_token stop,
                                      std::shared_ptr<RunObserver> observer) {
  return [pipeline = std::move(pipeline), env, stop = std::move(stop),
          observer = std::move(observer)] {
    if (stop.stop_requested()) return;
    const std::string& name = pipeline->record.Name;
    if (observer) observer->RunStarted(name);
    // Durations come from the monotonic clock: the run's own clock is the
    // wall clock its time expressions read, which may be set back meanwhile.
    const auto began = std::chrono::steady_clock::now();
    const config::DataPipeline& record = pipeline->record;
    RunReport report{.pipeline = name,
                     .wait = schedule::CronRunner::CurrentWait(),
                     .requestFigures = record.Pagination || record.Retry || record.RateLimit};
    Status status;
    try {
      status = Run(*pipeline, env, stop, &report.figures);
    } catch (const std::exception& e) {
      status = Fail(std::string("unexpected failure: ") + e.what());
    } catch (...) {
      status = Fail("unexpected failure");
    }
    report.duration = absl::FromChrono(std::chrono::steady_clock::now() - began);
    ReturnDecodedMemory();  // the run's tree is freed by now
    std::string text;
    if (status && !report.figures.nothingToFetch.empty()) {
      // Not a failure: the run had nothing to ask for yet.
      report.outcome = RunOutcome::kSkipped;
      report.skipReason = schedule::SkipReason::kNothingToFetch;
      text = absl::StrFormat("%s: %s", name, report.figures.nothingToFetch);
    } else if (status) {
      text = absl::StrFormat("Successfully ran the pipeline for '%s'\n", name);
    } else {
      report.outcome = RunOutcome::kFailure;
      report.error = CutErrorText(status.error().message());
      text = absl::StrFormat("error: %s: %s", name, report.error);
    }
    // Counted before the line is written, so whoever reads the line finds the
    // run counted already.
    if (observer) observer->RunEnded(report);
    core::LogRun(text, core::RunLogFields{
                           .pipeline = name,
                           .outcome = OutcomeName(report.outcome),
                           .durationMs = absl::ToInt64Milliseconds(report.duration),
                           .waitMs = absl::ToInt64Milliseconds(report.wait) + report.figures.waitMs,
                           .status = report.figures.status,
                           .records = report.figures.records,
                           .replaced = report.figures.replaced,
                           .bytes = report.figures.bytes,
                           .error = report.error,
                           .state = report.figures.state.sent,
                           .requestFigures = report.requestFigures,
                           .pages = report.figures.pages,
                           .requests = report.figures.requests,
                           .retries = report.figures.retries,
                       });
  };
}

}  // namespace tovalo::pipeline
