/*
 * Reads a pipeline's "state" object in two independent ways. DecodeStateSettings turns one object
 * into a StateSettings and stops at the first error, while CheckStateRules walks the raw document
 * and collects violations into a report without decoding. Both work from the same mode names: the
 * name tables translate text to enum for decoding and enum back to text for the two name
 * functions, and KeysOfModes repeats the mode texts for the check. A mode added to one table
 * therefore has to be added to the other.
 */
#include "config/state_settings.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <map>
#include <set>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "config/pipeline_file.h"

namespace tovalo::config {
namespace {

// A duration as the command line writes it ("30s", "2m", "1m30s", "500ms"),
// with whole days ("1D") too, since windows are often a day long.
std::optional<absl::Duration> ParseDuration(std::string_view text) {
  // Sums number-and-unit pairs from left to right: "1m30s" adds 1 minute, then 30 seconds, giving
  // 90 seconds. Order and repetition of units are not checked, so "30s1m" gives the same. Signs
  // and fractions are refused because every pair must start with a digit and go straight on to its
  // unit.
  if (text.empty()) return std::nullopt;
  absl::Duration total = absl::ZeroDuration();
  size_t i = 0;
  while (i < text.size()) {
    const size_t digits = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    // Nine digits at most keep the amount below 1e9, so from_chars cannot overflow and its result
    // needs no check; 24 * amount for days also fits easily.
    if (i == digits || i - digits > 9) return std::nullopt;
    int64_t amount = 0;
    std::from_chars(text.data() + digits, text.data() + i, amount);
    const std::string_view rest = text.substr(i);
    // "ms" has to be tried before "m": otherwise "500ms" would count as 500 minutes and then fail
    // on the left-over "s".
    if (rest.starts_with("ms")) {
      total += absl::Milliseconds(amount);
      i += 2;
    } else if (rest.starts_with("s")) {
      total += absl::Seconds(amount);
      ++i;
    } else if (rest.starts_with("m")) {
      total += absl::Minutes(amount);
      ++i;
    } else if (rest.starts_with("h")) {
      total += absl::Hours(amount);
      ++i;
    } else if (rest.starts_with("D")) {
      total += absl::Hours(24 * amount);
      ++i;
    } else {
      return std::nullopt;
    }
  }
  return total;
}

// An absent key succeeds and leaves `out` untouched, so the caller's default stands. A value that
// is not text and text that does not parse give the same message.
Status DecodeDuration(const Value* v, const std::string& at, absl::Duration& out) {
  if (v == nullptr) return {};
  std::optional<absl::Duration> d = v->isText() ? ParseDuration(v->asText()) : std::nullopt;
  if (!d) {
    return Fail(absl::StrFormat(
        "cannot decode %s: expected a duration such as \"30s\", \"5m\", \"1h\" or \"1D\"", at));
  }
  out = *d;
  return {};
}

// Absent is fine, but an array that is present must name at least one key. Strings are appended to
// `out` as they are read, so after a failure it may hold the first few; the caller then drops the
// whole settings object.
Status DecodeKeys(const Value* v, const std::string& at, std::vector<std::string>& out) {
  if (v == nullptr) return {};
  if (!v->isList() || v->items().empty()) {
    return Fail(absl::StrFormat("cannot decode %s: expected a non-empty array of strings", at));
  }
  for (const Value& item : v->items()) {
    if (!item.isText()) {
      return Fail(absl::StrFormat("cannot decode %s: expected a non-empty array of strings", at));
    }
    out.emplace_back(item.asText());
  }
  return {};
}

// A plain decimal number: an optional '-', digits, an optional fraction.
bool IsDecimal(std::string_view text) {
  // Accepts "7", "-0.5" and "10.25"; refuses "", "-", ".5", "5.", "+1" and "1e3", since digits are
  // needed on both sides of a point and nothing may follow them.
  size_t i = text.starts_with('-') ? 1 : 0;
  const size_t digits = i;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  if (i == digits) return false;
  if (i < text.size() && text[i] == '.') {
    // Steps over the point first, so `fraction` marks where its digits must start and "5." is
    // caught by the comparison below.
    const size_t fraction = ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    if (i == fraction) return false;
  }
  return i == text.size();
}

// The array is taken by reference so that N is deduced from the table. The match is exact, case
// included; no match gives nullopt, and the caller words the error.
template <typename Enum, size_t N>
std::optional<Enum> Named(const std::pair<std::string_view, Enum> (&names)[N],
                          std::string_view name) {
  for (const auto& [text, value] : names) {
    if (text == name) return value;
  }
  return std::nullopt;
}

// Read in both directions, so each text and each enumerator should appear once; the first match
// wins.
constexpr std::pair<std::string_view, StateMode> kModes[] = {{"window", StateMode::kWindow},
                                                             {"maxValue", StateMode::kMaxValue},
                                                             {"token", StateMode::kToken}};
constexpr std::pair<std::string_view, StateFieldType> kFieldTypes[] = {
    {"timestamp", StateFieldType::kTimestamp},
    {"epochSeconds", StateFieldType::kEpochSeconds},
    {"epochMillis", StateFieldType::kEpochMillis},
    {"number", StateFieldType::kNumber},
    {"string", StateFieldType::kString}};
constexpr std::pair<std::string_view, StateFormat> kFormats[] = {
    {"pattern", StateFormat::kPattern},
    {"epochSeconds", StateFormat::kEpochSeconds},
    {"epochMillis", StateFormat::kEpochMillis},
    {"rfc3339", StateFormat::kRfc3339}};

// The keys of the object each mode reads.
const std::map<std::string_view, std::set<std::string_view>>& KeysOfModes() {
  // Built once on first use and deliberately never deleted, so no destructor runs at exit while
  // something might still read it. The views point at string literals, which live as long as the
  // program.
  static const auto* keys = new std::map<std::string_view, std::set<std::string_view>>{
      {"window", {"mode", "key", "initial", "lookback", "delay", "maxWindow", "format"}},
      {"maxValue",
       {"mode", "key", "initial", "lookback", "field", "fieldType", "onBadValue", "format"}},
      {"token", {"mode", "key", "tokenPath"}},
  };
  return *keys;
}

// The total grows even when the list is full, so a report stays invalid and its count stays right
// however many entries were left out.
void Add(ValidationReport& report, std::string field, std::string description) {
  if (report.listed.size() < kMaxListedViolations) {
    report.listed.push_back({std::move(field), std::move(description)});
  }
  ++report.total;
}

}  // namespace

std::string_view StateModeName(StateMode mode) {
  for (const auto& [name, value] : kModes) {
    if (value == mode) return name;
  }
  // Reached when no row holds the value. A new enumerator without a row in kModes would be named
  // "window" here without any error.
  return "window";
}

std::string_view StateFieldTypeName(StateFieldType type) {
  for (const auto& [name, value] : kFieldTypes) {
    if (value == type) return name;
  }
  return "timestamp";
}

bool IsTimeBased(const StateSettings& settings) {
  switch (settings.Mode) {
    case StateMode::kWindow:
      return true;
    case StateMode::kMaxValue:
      // Timestamps and both epoch forms denote instants; number and string watermarks are plain
      // values, so durations do not apply to them.
      return settings.FieldType != StateFieldType::kNumber &&
             settings.FieldType != StateFieldType::kString;
    case StateMode::kToken:
      return false;
  }
  return false;
}

Result<StateSettings> DecodeStateSettings(const Value& object, const std::string& at) {
  if (!object.isMap()) return Fail(absl::StrFormat("cannot decode %s: expected an object", at));
  auto child = [&at](std::string_view key) { return absl::StrCat(at, ".", std::string(key)); };
  // An absent key returns success without touching `out`. That keeps the defaults of `settings`,
  // but it also means a reused variable must be cleared between calls.
  auto text = [&](std::string_view key, std::string& out) -> Status {
    const Value* v = object.Find(key);
    if (v == nullptr) return {};
    if (!v->isText())
      return Fail(absl::StrFormat("cannot decode %s: expected a string", child(key)));
    out = v->asText();
    return {};
  };
  StateSettings settings;
  std::string name;
  TOVALO_RETURN_IF_ERROR(text("mode", name));
  // With no "mode" the name is still empty and matches no row, so decoding fails instead of
  // falling back to the kWindow default of the record.
  std::optional<StateMode> mode = Named(kModes, name);
  if (!mode) {
    return Fail(absl::StrFormat("cannot decode %s: unknown mode \"%s\"", child("mode"),
                                absl::CHexEscape(name)));
  }
  settings.Mode = *mode;
  TOVALO_RETURN_IF_ERROR(text("key", settings.Key));
  TOVALO_RETURN_IF_ERROR(text("initial", settings.Initial));
  // Without this, an absent "fieldType" would leave the mode's text in `name`, and "window" would
  // be refused as an unknown field type.
  name.clear();
  TOVALO_RETURN_IF_ERROR(text("fieldType", name));
  if (!name.empty()) {
    std::optional<StateFieldType> type = Named(kFieldTypes, name);
    if (!type) {
      return Fail(absl::StrFormat("cannot decode %s: unknown field type \"%s\"", child("fieldType"),
                                  absl::CHexEscape(name)));
    }
    settings.FieldType = *type;
  }
  name.clear();
  TOVALO_RETURN_IF_ERROR(text("format", name));
  if (!name.empty()) {
    std::optional<StateFormat> format = Named(kFormats, name);
    if (!format) {
      return Fail(absl::StrFormat("cannot decode %s: unknown format \"%s\"", child("format"),
                                  absl::CHexEscape(name)));
    }
    settings.Format = *format;
  }
  name.clear();
  TOVALO_RETURN_IF_ERROR(text("onBadValue", name));
  if (!name.empty() && name != "fail" && name != "skip") {
    return Fail(
        absl::StrFormat("cannot decode %s: expected \"fail\" or \"skip\"", child("onBadValue")));
  }
  // Absent, empty and "fail" all mean false.
  settings.SkipBadValues = name == "skip";
  TOVALO_RETURN_IF_ERROR(DecodeKeys(object.Find("field"), child("field"), settings.Field));
  TOVALO_RETURN_IF_ERROR(
      DecodeKeys(object.Find("tokenPath"), child("tokenPath"), settings.TokenPath));
  TOVALO_RETURN_IF_ERROR(DecodeDuration(object.Find("delay"), child("delay"), settings.Delay));
  // Handled apart from "delay" because absence must stay distinguishable: MaxWindow remains
  // nullopt instead of becoming zero.
  if (const Value* v = object.Find("maxWindow")) {
    absl::Duration window;
    TOVALO_RETURN_IF_ERROR(DecodeDuration(v, child("maxWindow"), window));
    // The parser cannot produce a negative duration, so this turns away zero, such as "0s" or
    // "0m".
    if (window <= absl::ZeroDuration()) {
      return Fail(absl::StrFormat("cannot decode %s: must be longer than 0s", child("maxWindow")));
    }
    settings.MaxWindow = window;
  }
  if (const Value* v = object.Find("lookback")) {
    // Depends on Mode and FieldType being decoded above. With "fieldType" absent the type is
    // kTimestamp, so the lookback is read as a duration.
    if (settings.Mode == StateMode::kMaxValue && settings.FieldType == StateFieldType::kNumber) {
      // Compared exactly like the field's values: a number or its text.
      std::string number = v->isText() ? std::string(v->asText()) : "";
      // Only whole numbers below 1e15 are converted: doubles hold these exactly and the cast to
      // int64_t fits. So 5 becomes "5", while a bare 2.5 leaves `number` empty and is refused
      // below; the text "2.5" passes.
      if (v->isNumber() && v->asNumber() == std::floor(v->asNumber()) &&
          std::fabs(v->asNumber()) < 1e15) {
        number = absl::StrCat(static_cast<int64_t>(v->asNumber()));
      }
      // The sign is tested by itself because IsDecimal allows it; "-0" is refused too.
      if (!IsDecimal(number) || number.starts_with('-')) {
        return Fail(absl::StrFormat("cannot decode %s: expected a number of at least 0",
                                    child("lookback")));
      }
      settings.LookbackNumber = number;
    } else {
      TOVALO_RETURN_IF_ERROR(DecodeDuration(v, child("lookback"), settings.Lookback));
    }
  }
  return settings;
}

Result<TimeBase> DecodeTimeBase(const Value& value, const std::string& at) {
  if (value.isText() && value.asText() == "wallClock") return TimeBase::kWallClock;
  if (value.isText() && value.asText() == "scheduled") return TimeBase::kScheduled;
  return Fail(absl::StrFormat("cannot decode %s: expected \"wallClock\" or \"scheduled\"", at));
}

void CheckStateRules(const Value& document, ValidationReport& report) {
  const Value* pipelines = document.Find("pipelines");
  if (pipelines == nullptr || !pipelines->isList()) return;
  // Which pipeline first used each state key.
  std::map<std::string, size_t> owners;
  for (size_t i = 0; i < pipelines->items().size(); ++i) {
    const Value& pipeline = pipelines->items()[i];
    const Value* state = pipeline.Find("state");
    if (!pipeline.isMap() || state == nullptr || !state->isMap()) continue;
    const std::string at = absl::StrCat("pipelines.", i, ".state");
    const Value* mode = state->Find("mode");
    if (mode == nullptr || !mode->isText()) continue;  // the schema said so already
    const auto known = KeysOfModes().find(mode->asText());
    if (known == KeysOfModes().end()) continue;
    // Unused keys are reported one by one under their own path, so "tokenPath" with mode "window"
    // gives pipelines.0.state.tokenPath.
    for (const auto& entry : state->entries()) {
      if (!known->second.contains(entry.key())) {
        Add(report, absl::StrCat(at, ".", std::string(entry.key())),
            absl::StrFormat("not used by mode \"%s\"", mode->asText()));
      }
    }
    // Tests presence alone, not the kind or content. The violation is placed at the state object,
    // since a missing key has no place of its own.
    auto require = [&](std::string_view key) {
      if (state->Find(key) == nullptr) {
        Add(report, at, absl::StrFormat("%s is required with mode \"%s\"", key, mode->asText()));
      }
    };
    if (mode->asText() == "window") require("initial");
    if (mode->asText() == "maxValue") require("field");
    if (mode->asText() == "token") require("tokenPath");

    if (const Value* runs = pipeline.Find("maxConcurrentRuns");
        runs != nullptr && runs->isNumber() && runs->asNumber() > 1) {
      Add(report, absl::StrCat("pipelines.", i, ".maxConcurrentRuns"),
          "a pipeline with state runs one run at a time; remove maxConcurrentRuns or set it to 1");
    }

    // Works out the name the state is stored under: the explicit key, else the pipeline's name.
    // With neither as text there is nothing to compare.
    const Value* key = state->Find("key");
    const Value* name = pipeline.Find("name");
    std::string stateKey;
    if (key != nullptr && key->isText()) {
      stateKey = key->asText();
    } else if (name != nullptr && name->isText()) {
      stateKey = name->asText();
    } else {
      continue;
    }
    if (key != nullptr && stateKey.empty()) {
      Add(report, absl::StrCat(at, ".key"), "must not be empty");
      continue;
    }
    // emplace keeps the first owner. If pipelines 0, 2 and 3 all use "orders", both 2 and 3 are
    // reported, each naming pipelines.0. A clash between an explicit key and another pipeline's
    // name is found the same way.
    const auto [owner, added] = owners.emplace(stateKey, i);
    if (!added) {
      Add(report, absl::StrCat(at, ".key"),
          absl::StrFormat("\"%s\" is also the state key of pipelines.%d; give one of them "
                          "another state.key",
                          absl::CHexEscape(stateKey), owner->second));
    }
  }
}

}  // namespace tovalo::config
