#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/client_json.h"
#include "pipeline/environment.h"
#include "pipeline/watermark.h"

// The state steps of a run of a pipeline with "state": read before the
// request, written after the hand-over. Between the two the run is the same
// as any other, so a failure anywhere in it leaves the state as it was and
// the next run asks for the same data again.
namespace tovalo::pipeline {

// The text a run's error ends with when the spool kept its message: the
// message is then on disk and will be delivered in order, so the state moves
// as if it had been delivered.
inline constexpr std::string_view kKeptInSpoolSuffix = " (message kept in the spool)";

// What the state steps of one run did, for the log line and the metrics.
struct StateFigures {
  // The window or watermark the request carried (see StatePlan::sent).
  std::string sent;
  // Whether the run moved the state, and the watermark as an instant when
  // it is time-based (after the commit, or as read when nothing moved).
  bool committed = false;
  std::optional<absl::Time> watermark;
};

// The plan of this run: reads the store (unless `env.readState` is false)
// and computes what the request asks for. `instant` is the run's instant;
// `due` its due instant (InfinitePast for a run by hand, whose window then
// ends at `instant`). Fails with "state: ..." when the store is missing or
// refuses, or holds state this pipeline cannot use.
[[nodiscard]] Result<StatePlan> BeginStatefulRun(const BuiltPipeline& pipeline,
                                                 const Environment& env, absl::Time instant,
                                                 absl::Time due, StateFigures& figures);

// What the state moves to once the run's records are known: the largest
// value of maxValue's field over `message`, or token mode's token in `body`
// (the answer's body, a JSON document). Fails the run when a record's value
// is of the wrong kind (see LargestValue).
[[nodiscard]] Result<std::optional<std::string>> FindStateValue(const BuiltPipeline& pipeline,
                                                                const pipeline::ClientJSON& message,
                                                                std::string_view body);

// Whether a load that ended with `delivered` handed the message over: it was
// taken, or the spool kept it.
[[nodiscard]] bool HandedOver(const Status& delivered);

// Writes the state after a hand-over, unless `env.commitState` is false.
// Fails with "state: ..." when the store cannot write it; the message was
// delivered all the same, so the next run asks again for the same data (a
// duplicate, never a gap).
[[nodiscard]] Status CommitStatefulRun(const BuiltPipeline& pipeline, const Environment& env,
                                       const StatePlan& plan,
                                       const std::optional<std::string>& found, absl::Time due,
                                       StateFigures& figures);

}  // namespace tovalo::pipeline
