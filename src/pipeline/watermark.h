#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "config/data_pipeline.h"
#include "core/error.h"
#include "core/value.h"
#include "net/source_request.h"
#include "pipeline/client_json.h"
#include "state/store.h"

// Where a stateful pipeline's last delivered run left off, and what its next
// run asks for: the window, the largest value seen, or the source's token.
// The run reads the store before its request and writes it only once its
// message was handed over; these functions compute, they store nothing.
namespace tovalo::pipeline {

// The keywords that stand for the state's values, as whole values of
// queryParams, headers and top-level postData texts. Only pipelines with
// "state" know them.
inline constexpr std::string_view kWindowStartKeyword = "WINDOW_START";
inline constexpr std::string_view kWindowEndKeyword = "WINDOW_END";
inline constexpr std::string_view kWatermarkKeyword = "WATERMARK";

// What one run of a stateful pipeline asks for.
struct StatePlan {
  // The state key and what the store held for it (nullopt: nothing yet).
  std::string key;
  std::optional<state::Loaded> loaded;
  // Set when there is nothing to ask for yet: the run sends no request and
  // ends with this line.
  std::optional<std::string> nothingToFetch;
  // The keywords' values as written in the request; a keyword without a
  // value (token mode's first run) takes its parameter, header or postData
  // entry out of the request.
  std::optional<std::string> windowStart;
  std::optional<std::string> windowEnd;
  std::optional<std::string> watermark;
  // Window mode: the end of this window, the watermark the run commits.
  absl::Time windowEndInstant = absl::InfinitePast();
  // For the log line: "2026-12-14T05:00:00Z/2026-12-14T06:00:00Z" (window)
  // or the watermark sent (other modes; empty when none was).
  std::string sent;
};

// The state key of `pipeline`: its state.key, or its name.
[[nodiscard]] std::string StateKey(const config::DataPipeline& pipeline);

// Checks that `initial` of the pipeline's state can be used: a relative time
// expression starting at NOW or TODAY for the time-based modes, a number for
// fieldType number. Fails with "pipelines.N.state.initial: ..." style text
// without the prefix: the caller names the place.
[[nodiscard]] Status CheckStateInitial(const config::DataPipeline& pipeline);

// PlanState
//
// The plan of a run of `pipeline` (which has state) read in `zone`, whose
// relative time expressions resolve at `instant`; `windowEnd` is the instant
// a window mode run ends at before its delay (the due instant, or the wall
// clock for a run by hand). `loaded` is what the store held; nullopt (or
// `ignoreState`) starts from `initial`.
//
//   window    WINDOW_START = watermark - lookback (first run: initial),
//             WINDOW_END = min(windowEnd - delay, watermark + maxWindow);
//             nothing to fetch when that end is not after the watermark.
//   maxValue  WATERMARK = watermark - lookback (first run: initial, or no
//             value when there is none).
//   token     WATERMARK = the token (first run: no value).
//
// Fails when the store holds state of another mode or field type for the key
// ("state: "orders" was saved by mode ..."), or a value this mode cannot read.
[[nodiscard]] Result<StatePlan> PlanState(const config::DataPipeline& pipeline, absl::TimeZone zone,
                                          const std::optional<state::Loaded>& loaded,
                                          absl::Time instant, absl::Time windowEnd);

// Puts the plan's values in place of the keywords in `options` (after the
// time expressions were resolved): a query parameter, header or top-level
// postData text that is exactly a keyword gets its value, or is left out when
// the keyword has none.
void InjectStateValues(const StatePlan& plan, net::ExtractionOptions& options);

// The largest value of the state's field over the records of `message`, as
// the store keeps it (an instant in RFC 3339 UTC, a decimal, a text), or
// nullopt when no record has the field. Records without the field do not
// count; a value of another kind fails the run ("state: records[3].updatedAt
// is \"yesterday\", not a timestamp; nothing was saved ...") unless
// onBadValue is "skip".
[[nodiscard]] Result<std::optional<std::string>> LargestValue(const config::DataPipeline& pipeline,
                                                              absl::TimeZone zone,
                                                              const pipeline::ClientJSON& message);

// The same over `records`, which come after `firstIndex` records of the run
// (an error names a record by its place in the run).
[[nodiscard]] Result<std::optional<std::string>> LargestValueOf(
    const config::DataPipeline& pipeline, absl::TimeZone zone,
    const std::vector<const Value*>& records, size_t firstIndex = 0);

// The larger of two values LargestValue found, compared as the state's field
// type compares them; either may be nullopt.
[[nodiscard]] std::optional<std::string> LargerValue(const config::DataPipeline& pipeline,
                                                     const std::optional<std::string>& a,
                                                     const std::optional<std::string>& b);

// Whether the state's field must be read from the answer's text: numbers of
// a JSON source, whose digits a decoded double would not all keep.
[[nodiscard]] bool NeedsExactNumbers(const config::DataPipeline& pipeline);

// The largest value as LargestValue finds it, over the records of `body` (a
// JSON answer, or one page of it after `firstIndex` records of the pages
// before) selected by the pipeline's dataPath and recordTag, with every
// number compared by its digits as written.
[[nodiscard]] Result<std::optional<std::string>> LargestValueInBody(
    const config::DataPipeline& pipeline, absl::TimeZone zone, std::string_view body,
    size_t firstIndex = 0);

// The token at the state's tokenPath in `body` (an answer of the pipeline's
// source type), or nullopt when it has none there (nor a text or a number).
// A number's digits are kept as written.
[[nodiscard]] Result<std::optional<std::string>> TokenIn(const config::DataPipeline& pipeline,
                                                         std::string_view body);

// The watermark to commit after a run of `plan` delivered: window mode the
// window's end; maxValue the larger of the stored value and `found`; token
// `found`. Nullopt when the state does not move (no value found, or one not
// past the stored one: a watermark never moves back by itself).
[[nodiscard]] std::optional<std::string> NextWatermark(const config::DataPipeline& pipeline,
                                                       const StatePlan& plan,
                                                       const std::optional<std::string>& found);

// For the metrics: the watermark as an instant when the state is time-based
// and the text reads as one.
[[nodiscard]] std::optional<absl::Time> WatermarkInstant(const config::DataPipeline& pipeline,
                                                         std::string_view watermark);

// An instant as the store keeps it: RFC 3339 in UTC with as many fractional
// digits as it has ("2026-12-14T05:59:30Z", "...:30.25Z").
[[nodiscard]] std::string StoredInstant(absl::Time t);
// The inverse; nullopt when `text` is not such a text (an offset is taken).
[[nodiscard]] std::optional<absl::Time> ParseStoredInstant(std::string_view text);

// Whether decimal text `a` is less than, equal to or greater than `b`
// (-1, 0, 1), exactly, whatever their length. Both must be decimals.
[[nodiscard]] int CompareDecimals(std::string_view a, std::string_view b);

// Checks an operator's VALUE for `tovalo state set` against what the key
// holds (`saved`, empty mode: anything goes) and returns it as stored.
[[nodiscard]] Result<std::string> StoredFormOfValue(const state::Saved& saved,
                                                    std::string_view value);

}  // namespace tovalo::pipeline
