/*
 * Carries a pipeline's saved state through one run: plan from what is stored, gather the next
 * value while the answer is read, then write it back after the hand-over. The plan made at the
 * start is needed again at the end, since it holds the key and the version that the write is
 * checked against. StateFigures is filled in along the way, so it also describes a run that stops
 * early.
 */
#include "pipeline/state_run.h"

#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"

namespace tovalo::pipeline {

Result<StatePlan> BeginStatefulRun(const BuiltPipeline& pipeline, const Environment& env,
                                   absl::Time instant, absl::Time due, StateFigures& figures) {
  const config::DataPipeline& record = pipeline.record;
  std::optional<state::Loaded> loaded;
  // With reading off, no store is required and the plan is made without loaded state.
  if (env.readState) {
    if (env.state == nullptr) return Fail("state: no state store: start with --state DIR");
    // A failed load ends the run, but a load that succeeds with nothing in it goes on to
    // PlanState.
    Result<std::optional<state::Loaded>> read = env.state->Load(StateKey(record));
    if (!read) return Fail(absl::StrCat("state: ", read.error().message()));
    loaded = std::move(*read);
    if (loaded) figures.watermark = WatermarkInstant(record, loaded->saved.watermark);
  }
  // A window ends at the instant the run was due, so that windows of runs
  // that started late still meet end to end.
  const absl::Time windowEnd = due == absl::InfinitePast() ? instant : due;
  // A run due at 10:00 that starts at 10:03 passes 10:03 as its instant and 10:00 as the window's
  // end.
  TOVALO_ASSIGN_OR_RETURN(StatePlan plan,
                          PlanState(record, pipeline.zone, loaded, instant, windowEnd));
  figures.sent = plan.sent;
  return plan;
}

// Keeps a reference to `pipeline`, which must outlive the finder; `plan` is only tested for null.
StateValueFinder::StateValueFinder(const BuiltPipeline& pipeline, const StatePlan* plan)
    : pipeline_(pipeline) {
  // Leaving `mode_` empty and `readsBodies_` false turns both read methods into successful no-ops.
  if (plan == nullptr || !pipeline.record.State) return;
  mode_ = pipeline.record.State->Mode;
  readsBodies_ = mode_ == config::StateMode::kToken || NeedsExactNumbers(pipeline.record);
}

Status StateValueFinder::ReadBody(std::string_view body, size_t recordsBefore) {
  if (!readsBodies_) return {};
  if (mode_ == config::StateMode::kToken) {
    // Each page replaces the token: the last page's counts, even when it
    // has none.
    TOVALO_ASSIGN_OR_RETURN(found_, TokenIn(pipeline_.record, body));
    return {};
  }
  TOVALO_ASSIGN_OR_RETURN(
      std::optional<std::string> largest,
      LargestValueInBody(pipeline_.record, pipeline_.zone, body, recordsBefore));
  // Folds pages together instead of replacing: page maxima of 5, 9 and 7 leave 9. A page that
  // fails returns earlier and leaves `found_` unchanged.
  found_ = LargerValue(pipeline_.record, found_, largest);
  return {};
}

Status StateValueFinder::ReadMessage(const pipeline::ClientJSON& message) {
  // The largest value comes from either the bodies or the message, never both.
  if (mode_ != config::StateMode::kMaxValue || readsBodies_) return {};
  TOVALO_ASSIGN_OR_RETURN(found_, LargestValue(pipeline_.record, pipeline_.zone, message));
  return {};
}

bool HandedOver(const Status& delivered) {
  // The suffix must stay at the very end of the error: text appended after it would make a spooled
  // message count as not handed over.
  return delivered || delivered.error().message().ends_with(kKeptInSpoolSuffix);
}

Status CommitStatefulRun(const BuiltPipeline& pipeline, const Environment& env,
                         const StatePlan& plan, const std::optional<std::string>& found,
                         absl::Time due, StateFigures& figures) {
  // Passed before the checks below, so the hook is reached even when nothing will be written.
  state::PassCrashPoint(env.crashHook, state::CrashPoint::kHandedOver);
  if (!env.commitState || env.state == nullptr) return {};
  const config::DataPipeline& record = pipeline.record;
  std::optional<std::string> next = NextWatermark(record, plan, found);
  // No next watermark is a success that leaves the store and `figures.committed` untouched.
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
  // The version comes from the start of the run, not from a fresh load, so that a change made
  // during the run is noticed. It is empty when nothing was loaded.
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
  // Set only once the write has succeeded; after a failed one, the figures still show the
  // watermark as read.
  figures.committed = true;
  figures.watermark = WatermarkInstant(record, *next);
  return {};
}

}  // namespace tovalo::pipeline
