#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "config/validation.h"
#include "core/error.h"
#include "core/value.h"

// The "state" object of a pipeline: where its last delivered run left off,
// and how the next run asks for what came after. A plain record, decoded
// from the pipeline file.
namespace tovalo::config {

enum class StateMode { kWindow, kMaxValue, kToken };
enum class StateFieldType { kTimestamp, kEpochSeconds, kEpochMillis, kNumber, kString };
enum class StateFormat { kPattern, kEpochSeconds, kEpochMillis, kRfc3339 };

// "timeBase": the instant the relative time expressions of a run resolve at.
enum class TimeBase { kWallClock, kScheduled };

struct StateSettings {
  StateMode Mode = StateMode::kWindow;
  // "key": the state's name in the store; empty: the pipeline's name.
  std::string Key = {};
  // "initial": where the first run starts; a relative time expression, or
  // for the field types number and string a literal. Empty: none.
  std::string Initial = {};
  // "lookback": fetched again before the watermark. A duration for the
  // time-based modes; LookbackNumber (decimal text) for fieldType number.
  absl::Duration Lookback = absl::ZeroDuration();
  std::string LookbackNumber = {};
  // "delay" (window): the window ends this long before the run's instant.
  absl::Duration Delay = absl::ZeroDuration();
  // "maxWindow" (window): the longest window one run asks for.
  std::optional<absl::Duration> MaxWindow = {};
  // "field" (maxValue): the keys from a record to the value.
  std::vector<std::string> Field = {};
  StateFieldType FieldType = StateFieldType::kTimestamp;
  // "onBadValue" (maxValue): a record whose field is not of FieldType fails
  // the run (false) or does not count (true).
  bool SkipBadValues = false;
  // "tokenPath" (token): the keys to the token in the answer's body.
  std::vector<std::string> TokenPath = {};
  StateFormat Format = StateFormat::kPattern;

  friend bool operator==(const StateSettings&, const StateSettings&) = default;
};

// "window", "maxValue", "token".
[[nodiscard]] std::string_view StateModeName(StateMode mode);
// "timestamp", "epochSeconds", "epochMillis", "number", "string".
[[nodiscard]] std::string_view StateFieldTypeName(StateFieldType type);
// Whether the watermark of `settings` is an instant.
[[nodiscard]] bool IsTimeBased(const StateSettings& settings);

// Decodes the "state" object at `at` (e.g. "pipelines.0.state"). The schema
// has checked the kinds and names; this reads the durations and refuses what
// no schema keyword says, with "cannot decode <at>.<key>: ...".
[[nodiscard]] Result<StateSettings> DecodeStateSettings(const Value& object, const std::string& at);
// Decodes "timeBase".
[[nodiscard]] Result<TimeBase> DecodeTimeBase(const Value& value, const std::string& at);

// Adds to `report` the rules that bind state to the rest of its pipeline and
// to the other pipelines: a state key used by two pipelines, an explicit
// "maxConcurrentRuns" above 1, keys that the mode needs or does not know.
void CheckStateRules(const Value& document, ValidationReport& report);

}  // namespace tovalo::config
