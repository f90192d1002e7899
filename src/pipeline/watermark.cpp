/*
 * Carries a pipeline's saved position from one run to the next. PlanState turns the stored or
 * initial value into what the request should send, and InjectStateValues puts that in place of the
 * keywords in the parameters, headers and body. From the answer, LargestValueOf or TokenIn finds a
 * new position, and NextWatermark decides whether it replaces the stored one. Instants are stored
 * as UTC text and numbers as their decimal digits, so comparisons parse the instants and use
 * CompareDecimals for the numbers, not plain string order.
 */
#include "pipeline/watermark.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>
#include <vector>

#include "absl/numeric/int128.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "core/json_number_text.h"
#include "core/json_reader.h"
#include "pipeline/pagination.h"
#include "pipeline/selection.h"
#include "pipeline/time_expression.h"

namespace tovalo::pipeline {
namespace {

using config::DataPipeline;
using config::StateFieldType;
using config::StateFormat;
using config::StateMode;
using config::StateSettings;

// Takes an optional minus, at least one digit and, after a dot, at least one more: "-12.50"
// passes, while "", "+1", ".5", "5." and "1e3" do not. CompareDecimals and SubtractLookback don't
// check their characters, so they need text of this shape.
bool IsDecimal(std::string_view text) {
  size_t i = text.starts_with('-') ? 1 : 0;
  const size_t digits = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < text.size() && text[i] == '.') {
    const size_t fraction = ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == fraction) return false;
  }
  return i == text.size();
}

// A number of a record as a decimal: whole numbers as their digits, others
// in the shortest fixed notation that reads back as the same double.
std::string DecimalOf(double number) {
  // Fixed notation can be long: 5e-324 has 323 zeros after the point before its digit. 400
  // characters hold any finite double with its sign.
  char buffer[400];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, number, std::chars_format::fixed);
  if (error != std::errc()) return "0";
  return std::string(buffer, end);
}

// A relative time expression (NOW or TODAY based) as an instant at `now`.
std::optional<absl::Time> ResolveInstant(std::string_view expression, absl::TimeZone zone,
                                         absl::Time now) {
  // The other starting points, such as CURRENT_HOUR, stand for a bare number and can't be read as
  // an instant.
  if (!expression.starts_with("NOW") && !expression.starts_with("TODAY")) return std::nullopt;
  const Value resolved =
      pipeline::ParseIfTimestamp(Value::Text(expression), "YYYY-MM-DDThh:mm:sszz", "YYYY-MM-DD",
                                 pipeline::ZonedTime{now, zone});
  // ParseIfTimestamp gives back text outside its grammar unchanged, so an equal result means no
  // match: "NOWHERE" passes the prefix test above and ends here.
  if (!resolved.isText() || resolved.asText() == expression) return std::nullopt;
  absl::Time t;
  std::string error;
  const std::string text(resolved.asText());
  // A NOW expression comes out with its offset and fixes the instant by itself. A TODAY expression
  // comes out as a bare date, which the next layout reads as midnight in zone.
  if (absl::ParseTime("%Y-%m-%dT%H:%M:%S%Ez", text, &t, &error)) return t;
  if (absl::ParseTime("%Y-%m-%d", text, zone, &t, &error)) return t;
  return std::nullopt;
}

// A record's timestamp: RFC 3339 / ISO 8601 with "Z" or an offset, fractional
// seconds kept; without an offset in the pipeline's zone; a date alone is its
// midnight.
std::optional<absl::Time> ParseRecordTimestamp(std::string_view text, absl::TimeZone zone) {
  absl::Time t;
  std::string error;
  const std::string s(text);
  // These layouts carry an offset, so the text alone fixes the instant. The zone counts just for
  // the second loop, where "2026-03-05 06:00:00" means 06:00 in that zone.
  for (const char* layout : {"%Y-%m-%d%ET%H:%M:%E*S%Ez", "%Y-%m-%d %H:%M:%E*S%Ez",
                             "%Y-%m-%d%ET%H:%M:%E*S%z", "%Y-%m-%d %H:%M:%E*S%z"}) {
    if (absl::ParseTime(layout, s, &t, &error)) return t;
  }
  for (const char* layout : {"%Y-%m-%d%ET%H:%M:%E*S", "%Y-%m-%d %H:%M:%E*S", "%Y-%m-%d"}) {
    if (absl::ParseTime(layout, s, zone, &t, &error)) return t;
  }
  return std::nullopt;
}

// An instant as the request writes it.
std::string WriteInstant(const DataPipeline& pipeline, absl::TimeZone zone, absl::Time t) {
  const StateSettings& s = *pipeline.State;
  StateFormat format = s.Format;
  // An epoch field is asked for in its own unit.
  if (s.Mode == StateMode::kMaxValue && s.FieldType == StateFieldType::kEpochSeconds) {
    format = StateFormat::kEpochSeconds;
  } else if (s.Mode == StateMode::kMaxValue && s.FieldType == StateFieldType::kEpochMillis) {
    format = StateFormat::kEpochMillis;
  }
  switch (format) {
    case StateFormat::kPattern:
      return pipeline::FormatLayout(pipeline::ParseTimestampPattern(pipeline.TimestampPattern),
                                    pipeline::ZonedTime{t, zone});
    case StateFormat::kEpochSeconds:
      // Rounds down, so a fraction of a second is dropped: 06:00:00.750 is sent as 06:00:00, and
      // the request asks from slightly earlier, not later.
      return absl::StrCat(absl::ToUnixSeconds(t));
    case StateFormat::kEpochMillis:
      return absl::StrCat(absl::ToUnixMillis(t));
    case StateFormat::kRfc3339:
      return StoredInstant(t);
  }
  return StoredInstant(t);
}

// Names a mode for the mismatch error, with the field type where it matters: "maxValue" (number),
// but just "window".
std::string ModeDescription(std::string_view mode, std::string_view fieldType) {
  if (mode == "maxValue") return absl::StrFormat("\"%s\" (%s)", mode, fieldType);
  return absl::StrFormat("\"%s\"", mode);
}

// watermark - lookback for a numeric state, exactly for whole numbers.
Result<std::string> SubtractLookback(const std::string& watermark, const std::string& lookback) {
  // Without a lookback the watermark goes back untouched, so a fractional one such as "1.5" is
  // fine here; with a lookback of "1" it fails below.
  if (lookback.empty() || CompareDecimals(lookback, "0") == 0) return watermark;
  auto whole = [](std::string_view text, absl::int128& out) {
    if (text.find('.') != std::string_view::npos) return false;
    const bool negative = text.starts_with('-');
    if (negative) text.remove_prefix(1);
    // 36 digits stay below 10^36, far inside the 128-bit range, so neither the parsing loop nor
    // the subtraction can overflow.
    if (text.size() > 36) return false;
    out = 0;
    for (char c : text) out = out * 10 + (c - '0');
    if (negative) out = -out;
    return true;
  };
  absl::int128 a = 0, b = 0;
  if (!whole(watermark, a) || !whole(lookback, b)) {
    return Fail(absl::StrFormat(
        "state: a lookback of %s cannot be taken from %s: both must be whole numbers", lookback,
        watermark));
  }
  absl::int128 d = a - b;
  const bool negative = d < 0;
  if (negative) d = -d;
  std::string digits;
  // The digits come out lowest first and are reversed at the end: 100 - 250 builds "051-" and
  // returns "-150". The do-while makes a difference of zero give "0" instead of an empty text.
  do {
    digits += static_cast<char>('0' + static_cast<int>(absl::Int128Low64(d % 10)));
    d /= 10;
  } while (d != 0);
  if (negative) digits += '-';
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string StateKey(const DataPipeline& pipeline) {
  if (pipeline.State && !pipeline.State->Key.empty()) return pipeline.State->Key;
  return pipeline.Name;
}

// Writes UTC with a fraction only when there is one. Text order is therefore not time order:
// "06:00:00.5Z" sorts before "06:00:00Z" because '.' comes before 'Z'.
std::string StoredInstant(absl::Time t) {
  return absl::FormatTime("%Y-%m-%dT%H:%M:%E*SZ", t, absl::UTCTimeZone());
}

// Accepts any numeric offset besides "Z", so an instant written in another zone can be read and
// then put into the stored form by StoredInstant.
std::optional<absl::Time> ParseStoredInstant(std::string_view text) {
  absl::Time t;
  std::string error;
  if (absl::ParseTime("%Y-%m-%d%ET%H:%M:%E*S%Ez", std::string(text), &t, &error)) return t;
  return std::nullopt;
}

// Compares digit by digit as text, so numbers too long for a double keep their exact order.
// Returns -1, 0 or 1; both arguments must satisfy IsDecimal.
int CompareDecimals(std::string_view a, std::string_view b) {
  const bool negativeA = a.starts_with('-');
  const bool negativeB = b.starts_with('-');
  if (negativeA) a.remove_prefix(1);
  if (negativeB) b.remove_prefix(1);
  auto split = [](std::string_view x) {
    // Strips the zeros that don't change the value, so that equal numbers get equal parts:
    // "007.50" becomes "7" and "5", and "7.5" gives the same pair.
    const size_t dot = x.find('.');
    std::string_view whole = x.substr(0, dot);
    std::string_view fraction = dot == std::string_view::npos ? "" : x.substr(dot + 1);
    while (whole.size() > 1 && whole.front() == '0') whole.remove_prefix(1);
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    return std::pair(whole, fraction);
  };
  const auto [wholeA, fractionA] = split(a);
  const auto [wholeB, fractionB] = split(b);
  // Zero has no sign here, so "-0.0" equals "0".
  const bool zeroA = wholeA == "0" && fractionA.empty();
  const bool zeroB = wholeB == "0" && fractionB.empty();
  const int signA = zeroA ? 0 : (negativeA ? -1 : 1);
  const int signB = zeroB ? 0 : (negativeB ? -1 : 1);
  if (signA != signB) return signA < signB ? -1 : 1;
  if (signA == 0) return 0;
  int magnitude = 0;
  // Without leading zeros the longer whole part is the larger, and at equal length text order is
  // number order. Fractions compare as text from the point on: "45" is below "5", as 0.45 is below
  // 0.5.
  if (wholeA.size() != wholeB.size()) {
    magnitude = wholeA.size() < wholeB.size() ? -1 : 1;
  } else if (int c = wholeA.compare(wholeB); c != 0) {
    magnitude = c < 0 ? -1 : 1;
  } else if (int f = fractionA.compare(fractionB); f != 0) {
    magnitude = f < 0 ? -1 : 1;
  }
  // Between two negatives the greater magnitude is the smaller number: for -3 and -2 the magnitude
  // is 1 and the result -1.
  return signA < 0 ? -magnitude : magnitude;
}

Status CheckStateInitial(const DataPipeline& pipeline) {
  if (!pipeline.State) return {};
  const StateSettings& s = *pipeline.State;
  // A token state doesn't use its initial value, so whatever stands there is accepted.
  if (s.Mode == StateMode::kToken || s.Initial.empty()) return {};
  if (s.Mode == StateMode::kMaxValue && s.FieldType == StateFieldType::kNumber) {
    if (!IsDecimal(s.Initial)) {
      return Fail(absl::StrFormat("\"%s\" is not a number", absl::CHexEscape(s.Initial)));
    }
    return {};
  }
  if (s.Mode == StateMode::kMaxValue && s.FieldType == StateFieldType::kString) return {};
  // Only whether the expression resolves matters here. A fixed instant (18300 days after 1970, in
  // February 2020) and UTC make the check independent of the clock and the pipeline's zone.
  if (!ResolveInstant(s.Initial, absl::UTCTimeZone(),
                      absl::UnixEpoch() + absl::Hours(24 * 366 * 50))) {
    return Fail(absl::StrFormat(
        "\"%s\" is not a relative time expression starting at NOW or TODAY (such as \"NOW - 1D\")",
        absl::CHexEscape(s.Initial)));
  }
  return {};
}

// Needs pipeline.State to be set. It first checks that the saved entry fits the present mode, then
// resolves the stored and initial values, then fills the plan by mode. A stored value wins over
// the initial one, and the lookback is taken from stored values alone.
Result<StatePlan> PlanState(const DataPipeline& pipeline, absl::TimeZone zone,
                            const std::optional<state::Loaded>& loaded, absl::Time instant,
                            absl::Time windowEnd) {
  const StateSettings& s = *pipeline.State;
  StatePlan plan;
  plan.key = StateKey(pipeline);
  plan.loaded = loaded;
  const std::string mode(config::StateModeName(s.Mode));
  const std::string fieldType(
      s.Mode == StateMode::kMaxValue ? config::StateFieldTypeName(s.FieldType) : "");
  // A watermark has meaning only under the mode and field type that saved it: a number can't be
  // read as an instant. An entry saved without a mode is accepted under any.
  if (loaded && !loaded->saved.mode.empty() &&
      (loaded->saved.mode != mode || loaded->saved.fieldType != fieldType)) {
    return Fail(absl::StrFormat(
        "state: \"%s\" was saved by mode %s; this pipeline now uses mode %s: run 'tovalo state "
        "reset %s' or give the pipeline a new state.key",
        plan.key, ModeDescription(loaded->saved.mode, loaded->saved.fieldType),
        ModeDescription(mode, fieldType), plan.key));
  }
  const bool timeBased = config::IsTimeBased(s);
  std::optional<absl::Time> stored;
  if (loaded && timeBased) {
    stored = ParseStoredInstant(loaded->saved.watermark);
    if (!stored) {
      return Fail(absl::StrFormat(
          "state: \"%s\" holds \"%s\", not an instant; run 'tovalo state set %s VALUE' with one "
          "such as 2026-12-14T06:00:00Z",
          plan.key, absl::CHexEscape(loaded->saved.watermark), plan.key));
    }
  }
  std::optional<absl::Time> initial;
  // Resolved even when a stored instant will be used instead, so a bad initial value fails each
  // run and not just the first.
  if (timeBased && !s.Initial.empty()) {
    initial = ResolveInstant(s.Initial, zone, instant);
    if (!initial) {
      return Fail(
          absl::StrFormat("state: the initial value \"%s\" is not a relative time expression",
                          absl::CHexEscape(s.Initial)));
    }
  }

  switch (s.Mode) {
    case StateMode::kWindow: {
      // from is where the last window ended and start is that moved back by the lookback. The cap
      // counts from from: stored 06:00, lookback 1 h and a maximum of 30 min give 05:00 to 06:30.
      // Counted from start, the end would be 05:30, before the stored instant, and the state could
      // not advance. With nothing stored, the window needs an initial value.
      const absl::Time from = stored ? *stored : *initial;
      const absl::Time start = stored ? *stored - s.Lookback : *initial;
      absl::Time end = windowEnd - s.Delay;
      if (s.MaxWindow) end = std::min(end, from + *s.MaxWindow);
      // The delay can put the end before the last one: stored 06:00, a window end of 06:03 and a
      // delay of 5 min give 05:58. The plan then carries just the reason, with no window set.
      if (end <= from) {
        plan.nothingToFetch =
            stored ? absl::StrFormat(
                         "nothing to fetch yet: the window would end at %s, where the last one "
                         "ended (%s)",
                         StoredInstant(end), StoredInstant(from))
                   : absl::StrFormat(
                         "nothing to fetch yet: the window would end at %s, not after its start "
                         "at %s",
                         StoredInstant(end), StoredInstant(from));
        return plan;
      }
      plan.windowStart = WriteInstant(pipeline, zone, start);
      plan.windowEnd = WriteInstant(pipeline, zone, end);
      // Kept as an instant because the request's own format may drop the fraction or the offset;
      // NextWatermark saves this one.
      plan.windowEndInstant = end;
      plan.sent = absl::StrCat(StoredInstant(start), "/", StoredInstant(end));
      return plan;
    }
    case StateMode::kMaxValue: {
      if (timeBased) {
        std::optional<absl::Time> from = stored ? stored : initial;
        // With neither a stored nor an initial value the watermark stays unset, and
        // InjectStateValues leaves out whatever asked for it.
        if (from) {
          const absl::Time value = stored ? *from - s.Lookback : *from;
          plan.watermark = WriteInstant(pipeline, zone, value);
          plan.sent = StoredInstant(value);
        }
        return plan;
      }
      std::string from = loaded ? loaded->saved.watermark : s.Initial;
      if (from.empty()) return plan;
      if (s.FieldType == StateFieldType::kNumber) {
        if (!IsDecimal(from)) {
          return Fail(absl::StrFormat("state: \"%s\" holds \"%s\", not a number", plan.key,
                                      absl::CHexEscape(from)));
        }
        // The initial value is sent as given. The lookback re-reads records before a position
        // already reached, and there is none yet.
        if (loaded) {
          TOVALO_ASSIGN_OR_RETURN(from, SubtractLookback(from, s.LookbackNumber));
        }
      }
      plan.watermark = from;
      plan.sent = from;
      return plan;
    }
    case StateMode::kToken:
      // The first run has no token, so its request goes out without one.
      if (loaded) {
        plan.watermark = loaded->saved.watermark;
        plan.sent = loaded->saved.watermark;
      }
      return plan;
  }
  return plan;
}

void InjectStateValues(const StatePlan& plan, net::ExtractionOptions& options) {
  // The result has two levels: an empty outer optional means ordinary text, an empty inner one a
  // keyword that has no value in this plan. The whole text must equal the keyword; one inside a
  // longer text is left as it is.
  auto valueOf = [&plan](std::string_view text) -> std::optional<std::optional<std::string>> {
    if (text == kWindowStartKeyword) return plan.windowStart;
    if (text == kWindowEndKeyword) return plan.windowEnd;
    if (text == kWatermarkKeyword) return plan.watermark;
    return std::nullopt;  // not a keyword
  };
  for (auto it = options.QueryParams.begin(); it != options.QueryParams.end();) {
    std::vector<std::string> kept;
    for (std::string& value : it->second) {
      auto keyword = valueOf(value);
      if (!keyword) {
        kept.push_back(std::move(value));
      } else if (*keyword) {
        kept.push_back(**keyword);
      }
    }
    it->second = std::move(kept);
    // A parameter that lost all its values is removed, so it isn't sent empty. erase returns the
    // next element, which keeps the iterator valid.
    it = it->second.empty() ? options.QueryParams.erase(it) : std::next(it);
  }
  for (auto it = options.Headers.begin(); it != options.Headers.end();) {
    auto keyword = valueOf(it->second);
    if (!keyword) {
      ++it;
    } else if (*keyword) {
      it->second = **keyword;
      ++it;
    } else {
      it = options.Headers.erase(it);
    }
  }
  // Looks at the top-level entries alone: a keyword inside a nested map or list stays, and a body
  // that isn't a map is untouched. Entries keep their order.
  if (options.PostData.isMap()) {
    std::vector<Value::Entry> entries;
    for (const auto& entry : options.PostData.entries()) {
      auto keyword = entry.value().isText() ? valueOf(entry.value().asText()) : std::nullopt;
      if (!keyword) {
        entries.emplace_back(entry.key(), entry.value());
      } else if (*keyword) {
        entries.emplace_back(entry.key(), Value::Text(**keyword));
      }
    }
    options.PostData = Value::Map(std::move(entries));
  }
}

Result<std::optional<std::string>> LargestValue(const DataPipeline& pipeline, absl::TimeZone zone,
                                                const pipeline::ClientJSON& message) {
  std::vector<const Value*> records;
  for (const auto& entry : message.Data.entries()) {
    // When IsMultiple is set, each entry of Data is a group whose own entries hold the records, so
    // one more level is opened.
    if (!message.IsMultiple) {
      records.push_back(&entry.value());
      continue;
    }
    if (!entry.value().isMap()) continue;
    for (const auto& inner : entry.value().entries()) records.push_back(&inner.value());
  }
  return LargestValueOf(pipeline, zone, records);
}

// A double holds whole numbers exactly only up to 2^53, so 9007199254740993 would become
// 9007199254740992. Numeric and epoch fields of a JSON body are therefore read from its own
// digits.
bool NeedsExactNumbers(const DataPipeline& pipeline) {
  return pipeline.State && pipeline.State->Mode == StateMode::kMaxValue &&
         pipeline.SourceType == config::SourceTypeEnum::JSON &&
         pipeline.State->FieldType != StateFieldType::kTimestamp &&
         pipeline.State->FieldType != StateFieldType::kString;
}

Result<std::optional<std::string>> LargestValueInBody(const DataPipeline& pipeline,
                                                      absl::TimeZone zone, std::string_view body,
                                                      size_t firstIndex) {
  core::DecodeBudget budget = core::DecodeBudget::ForBody(body.size());
  TOVALO_ASSIGN_OR_RETURN(Value document, core::ParseJsonKeepingNumberText(body, budget));
  std::vector<Value> selected;
  if (pipeline.DataPath) {
    TOVALO_ASSIGN_OR_RETURN(
        selected,
        pipeline::extractSliceFromMap(std::move(document), pipeline.DataPath, pipeline.RecordTag));
  } else if (!document.isNull()) {
    // A body of just null selects no records and so yields no value, not an error.
    TOVALO_ASSIGN_OR_RETURN(selected,
                            pipeline::extractSliceFromGeneralInterface(std::move(document)));
  }
  std::vector<const Value*> records;
  records.reserve(selected.size());
  // The pointers refer into selected, which must stay unchanged until LargestValueOf returns.
  for (const Value& record : selected) records.push_back(&record);
  return LargestValueOf(pipeline, zone, records, firstIndex);
}

// Keeps a running maximum, as an instant for the time types and as text for numbers and strings. A
// record whose field is missing or null is passed over without counting as bad. firstIndex is
// added to the position in errors, and the result is empty when no record had a usable value.
Result<std::optional<std::string>> LargestValueOf(const DataPipeline& pipeline, absl::TimeZone zone,
                                                  const std::vector<const Value*>& records,
                                                  size_t firstIndex) {
  const StateSettings& s = *pipeline.State;
  const std::string fieldName = absl::StrJoin(s.Field, ".");
  std::optional<absl::Time> largestTime;
  std::optional<std::string> largestText;
  for (size_t i = 0; i < records.size(); ++i) {
    const Value* v = ValueAtPath(*records[i], s.Field);
    if (v == nullptr || v->isNull() || v->isAbsent()) continue;
    auto bad = [&](std::string_view expected) -> Status {
      // Success here lets the caller go on to its continue, which skips the record; an error ends
      // the whole search.
      if (s.SkipBadValues) return {};
      const std::string shown =
          v->isText() ? absl::StrFormat("\"%s\"", absl::CHexEscape(std::string(v->asText())))
                      : std::string(JsonKindName(*v));
      return Fail(absl::StrFormat(
          "state: records[%d].%s is %s, not %s; nothing was saved (set state.onBadValue to "
          "\"skip\" to ignore such records)",
          firstIndex + i, fieldName, shown, expected));
    };
    switch (s.FieldType) {
      case StateFieldType::kTimestamp: {
        std::optional<absl::Time> t =
            v->isText() ? ParseRecordTimestamp(v->asText(), zone) : std::nullopt;
        if (!t) {
          TOVALO_RETURN_IF_ERROR(bad("a timestamp"));
          continue;
        }
        if (!largestTime || *t > *largestTime) largestTime = t;
        break;
      }
      case StateFieldType::kEpochSeconds:
      case StateFieldType::kEpochMillis: {
        std::optional<std::string> digits;
        if (v->isNumber() && std::isfinite(v->asNumber())) digits = DecimalOf(v->asNumber());
        // Digits in a JSON string count as a number too, so "1700000000" is taken like 1700000000.
        if (v->isText() && IsDecimal(v->asText())) digits = std::string(v->asText());
        if (!digits) {
          TOVALO_RETURN_IF_ERROR(bad(s.FieldType == StateFieldType::kEpochSeconds
                                         ? "a number of seconds"
                                         : "a number of milliseconds"));
          continue;
        }
        double amount = 0;
        std::from_chars(digits->data(), digits->data() + digits->size(), amount);
        // Both units become microseconds, rounded to the nearest: 1700000000.25 seconds give
        // 1700000000250000.
        const absl::Time t = s.FieldType == StateFieldType::kEpochSeconds
                                 ? absl::FromUnixMicros(std::llround(amount * 1e6))
                                 : absl::FromUnixMicros(std::llround(amount * 1e3));
        if (!largestTime || t > *largestTime) largestTime = t;
        break;
      }
      case StateFieldType::kNumber: {
        std::optional<std::string> digits;
        if (v->isNumber() && std::isfinite(v->asNumber())) digits = DecimalOf(v->asNumber());
        if (v->isText() && IsDecimal(v->asText())) digits = std::string(v->asText());
        if (!digits) {
          TOVALO_RETURN_IF_ERROR(bad("a number"));
          continue;
        }
        // Compared as numbers, so "10" beats "9", and kept as digits so that no precision is lost.
        if (!largestText || CompareDecimals(*digits, *largestText) > 0) largestText = digits;
        break;
      }
      case StateFieldType::kString: {
        if (!v->isText()) {
          TOVALO_RETURN_IF_ERROR(bad("a string"));
          continue;
        }
        // Plain byte order: "item-9" is larger than "item-10", and lower-case letters are larger
        // than upper-case ones.
        if (!largestText || v->asText() > *largestText) largestText = std::string(v->asText());
        break;
      }
    }
  }
  if (largestTime) return std::optional<std::string>(StoredInstant(*largestTime));
  return largestText;
}

Result<std::optional<std::string>> TokenIn(const DataPipeline& pipeline, std::string_view body) {
  std::optional<AnswerValue> v = AnswerValueAt(pipeline, body, pipeline.State->TokenPath);
  if (!v) return std::optional<std::string>();
  if (v->value.isText() && !v->value.asText().empty()) {
    return std::optional<std::string>(std::string(v->value.asText()));
  }
  if (v->value.isNumber() && std::isfinite(v->value.asNumber())) {
    // A long numeric token as the source wrote it: a double would round it.
    if (IsDecimal(v->raw)) return std::optional<std::string>(v->raw);
    // Reached when the source used an exponent: 1e3 is not a plain decimal and becomes "1000".
    return std::optional<std::string>(DecimalOf(v->value.asNumber()));
  }
  return std::optional<std::string>();
}

// An absent side gives way to the other, and on a tie a is returned. The values are compared by
// the field's type; text that can't be parsed so falls back to string order.
std::optional<std::string> LargerValue(const DataPipeline& pipeline,
                                       const std::optional<std::string>& a,
                                       const std::optional<std::string>& b) {
  if (!a) return b;
  if (!b) return a;
  const StateSettings& s = *pipeline.State;
  if (config::IsTimeBased(s)) {
    const std::optional<absl::Time> ta = ParseStoredInstant(*a);
    const std::optional<absl::Time> tb = ParseStoredInstant(*b);
    if (ta && tb) return *tb > *ta ? b : a;
  }
  if (s.FieldType == StateFieldType::kNumber && IsDecimal(*a) && IsDecimal(*b)) {
    return CompareDecimals(*b, *a) > 0 ? b : a;
  }
  return *b > *a ? b : a;
}

// An empty result means the stored watermark stays as it is.
std::optional<std::string> NextWatermark(const DataPipeline& pipeline, const StatePlan& plan,
                                         const std::optional<std::string>& found) {
  const StateSettings& s = *pipeline.State;
  const std::optional<std::string> stored =
      plan.loaded ? std::optional<std::string>(plan.loaded->saved.watermark) : std::nullopt;
  switch (s.Mode) {
    case StateMode::kWindow:
      // A window advances to its end whether or not any records were found, and the next one
      // starts there.
      return StoredInstant(plan.windowEndInstant);
    case StateMode::kMaxValue: {
      if (!found) return std::nullopt;
      if (!stored) return found;
      if (config::IsTimeBased(s)) {
        const std::optional<absl::Time> a = ParseStoredInstant(*found);
        const std::optional<absl::Time> b = ParseStoredInstant(*stored);
        // A lookback fetches old records again, so the largest value found may lie before the
        // stored one; the watermark must not move back.
        if (a && b && *a <= *b) return std::nullopt;
        return found;
      }
      if (s.FieldType == StateFieldType::kNumber && IsDecimal(*stored)) {
        return CompareDecimals(*found, *stored) > 0 ? found : std::nullopt;
      }
      return *found > *stored ? found : std::nullopt;
    }
    case StateMode::kToken:
      // Tokens have no order, so any different token replaces the stored one.
      if (!found || found == stored) return std::nullopt;
      return found;
  }
  return std::nullopt;
}

std::optional<absl::Time> WatermarkInstant(const DataPipeline& pipeline,
                                           std::string_view watermark) {
  if (!pipeline.State || !config::IsTimeBased(*pipeline.State)) return std::nullopt;
  return ParseStoredInstant(watermark);
}

Result<std::string> StoredFormOfValue(const state::Saved& saved, std::string_view value) {
  // Any maxValue field type other than number and string holds instants, the epoch types included.
  const bool timeBased =
      saved.mode == "window" ||
      (saved.mode == "maxValue" && saved.fieldType != "number" && saved.fieldType != "string");
  // Normalises to UTC: "2026-12-14T08:00:00+02:00" is stored as "2026-12-14T06:00:00Z". In a
  // string state the same text is kept as typed, since there it is compared as text.
  if (std::optional<absl::Time> t = ParseStoredInstant(value);
      t && (timeBased || saved.mode.empty())) {
    return StoredInstant(*t);
  }
  if (timeBased) {
    return Fail(absl::StrFormat("\"%s\" is not an instant such as 2026-12-14T06:00:00Z",
                                absl::CHexEscape(std::string(value))));
  }
  if (saved.mode == "maxValue" && saved.fieldType == "number" && !IsDecimal(value)) {
    return Fail(absl::StrFormat("\"%s\" is not a number", absl::CHexEscape(std::string(value))));
  }
  if (value.empty()) return Fail("the value is empty");
  return std::string(value);
}

}  // namespace tovalo::pipeline
