#include "pipeline/state_run.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::pipeline {

Result<StatePlan> BeginStatefulRun(const BuiltPipeline& pipeline, const Environment& env,
                                   absl::Time instant, absl::Time due, StateFigures& figures) {
  const config::DataPipeline& record = pipeline.record;
  std::optional<state::Loaded> loaded;
  if (env.readState) {
    if (env.state == nullptr) return Fail("state: no state store: start with --state DIR");
    Result<std::optional<state::Loaded>> read = env.state->Load(StateKey(record));
    if (!read) return Fail(absl::StrCat("state: ", read.error().message()));
    loaded = std::move(*read);
    if (loaded) figures.watermark = WatermarkInstant(record, loaded->saved.watermark);
  }
  // A window ends at the instant the run was due, so that windows of runs
  // that started late still meet end to end.
  const absl::Time windowEnd = due == absl::InfinitePast() ? instant : due;
  TOVALO_ASSIGN_OR_RETURN(StatePlan plan,
                          PlanState(record, pipeline.zone, loaded, instant, windowEnd));
  figures.sent = plan.sent;
  return plan;
}

Result<std::optional<std::string>> FindStateValue(const BuiltPipeline& pipeline,
                                                  const pipeline::ClientJSON& message,
                                                  std::string_view body) {
  const config::StateSettings& settings = *pipeline.record.State;
  switch (settings.Mode) {
    case config::StateMode::kWindow:
      return std::optional<std::string>();
    case config::StateMode::kMaxValue:
      return LargestValue(pipeline.record, pipeline.zone, message);
    case config::StateMode::kToken:
      return TokenIn(pipeline.record, body);
  }
  return std::optional<std::string>();
}

bool HandedOver(const Status& delivered) {
  return delivered || delivered.error().message().ends_with(kKeptInSpoolSuffix);
}

Status CommitStatefulRun(const BuiltPipeline& pipeline, const Environment& env,
                         const StatePlan& plan, const std::optional<std::string>& found,
                         absl::Time due, StateFigures& figures) {
  if (!env.commitState || env.state == nullptr) return {};
  const config::DataPipeline& record = pipeline.record;
  std::optional<std::string> next = NextWatermark(record, plan, found);
  if (!next) return {};
  const config::StateSettings& settings = *record.State;
  state::Saved saved{
      .mode = std::string(config::StateModeName(settings.Mode)),
      .fieldType = settings.Mode == config::StateMode::kMaxValue
                       ? std::string(config::StateFieldTypeName(settings.FieldType))
                       : std::string(),
      .watermark = *next,
      .runDue = due == absl::InfinitePast() ? std::string() : StoredInstant(due),
  };
  const std::optional<std::string> version =
      plan.loaded ? std::optional<std::string>(plan.loaded->version) : std::nullopt;
  Result<bool> written = env.state->CompareAndSet(plan.key, version, saved);
  if (!written) {
    return Fail(
        absl::StrFormat("state: %s; the message was delivered, so the next run asks for "
                        "the same data again",
                        written.error().message()));
  }
  if (!*written) {
    // Someone else moved it meanwhile (an operator's `state set`): theirs
    // stands, ours is not forced over it.
    return Fail(
        absl::StrFormat("state: the watermark stayed as it was: \"%s\" was saved by "
                        "someone else first",
                        plan.key));
  }
  figures.committed = true;
  figures.watermark = WatermarkInstant(record, *next);
  return {};
}

}  // namespace tovalo::pipeline
