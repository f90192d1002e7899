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

// StateValueFinder
//
// What the state moves to, gathered as the run reads its answer: token
// mode's token from the last page's body, maxValue's largest value over the
// records of all pages (from each page's text when numbers must keep their
// digits, otherwise from the message). Window mode finds nothing: its
// watermark is the window's end.
class StateValueFinder {
 public:
  // `plan` is null for a pipeline without state (nothing is read).
  StateValueFinder(const BuiltPipeline& pipeline, const StatePlan* plan);

  // Whether ReadBody has anything to do: the caller may skip the call.
  [[nodiscard]] bool readsBodies() const { return readsBodies_; }
  // One page's body (the run's one answer is its only page), after
  // `recordsBefore` records of the pages before it, before it is decoded.
  // Fails the run when a record's value is of the wrong kind (see
  // LargestValue).
  [[nodiscard]] Status ReadBody(std::string_view body, size_t recordsBefore);
  // The message once built, with the records of every page.
  [[nodiscard]] Status ReadMessage(const pipeline::ClientJSON& message);

  [[nodiscard]] const std::optional<std::string>& found() const { return found_; }

 private:
  const BuiltPipeline& pipeline_;
  std::optional<config::StateMode> mode_;
  bool readsBodies_ = false;
  std::optional<std::string> found_;
};

// Whether a load that ended with `delivered` handed the message over: it was
// taken, or the spool kept it.
[[nodiscard]] bool HandedOver(const Status& delivered);

// Writes the state after a hand-over, unless `env.commitState` is false,
// passing the crash points from kHandedOver on.
// Fails with "state: ..." when the store cannot write it; the message was
// delivered all the same, so the next run asks again for the same data (a
// duplicate, never a gap).
[[nodiscard]] Status CommitStatefulRun(const BuiltPipeline& pipeline, const Environment& env,
                                       const StatePlan& plan,
                                       const std::optional<std::string>& found, absl::Time due,
                                       StateFigures& figures);

}  // namespace tovalo::pipeline
