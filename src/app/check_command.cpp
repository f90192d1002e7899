#include "app/check_command.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/strings/str_split.h"
#include "absl/time/clock.h"
#include "app/command_args.h"
#include "app/loaded_pipelines.h"
#include "cli/file_structure.h"
#include "config/config_schema.h"
#include "config/environment_values.h"
#include "config/pipeline_file.h"
#include "config/tls_settings.h"
#include "config/validation.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/secrets.h"
#include "core/text.h"
#include "net/proxy.h"
#include "net/url.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/oauth2.h"
#include "pipeline/time_expression.h"
#include "re2/re2.h"
#include "schedule/schedule.h"

namespace tovalo::app {
namespace {

// More than anyone reads; keeps `--next` from asking for millions of times.
constexpr int kMaxNextRuns = 1000;

size_t EditDistance(std::string_view a, std::string_view b) {
  return core::EditDistanceIgnoringCase(a, b);
}

// The built-in schema, parsed once: the known keys of the file and the
// allowed values of each pipeline field, so the two never drift apart.
struct KnownKeys {
  std::vector<std::string> top;
  std::vector<std::string> pipeline;
  // The schema of one pipeline, for the keys of the objects within it.
  Value pipelineSchema;
  std::map<std::string, std::vector<std::string>> enums;  // pipeline field -> values
};

// A null pointer or a node without a "properties" map gives an empty list, so Known can pass on
// the result of a failed lookup unchecked. The names are copied because the parsed schema does not
// outlive Known's initializer.
std::vector<std::string> PropertyNames(const Value* object) {
  std::vector<std::string> names;
  const Value* properties = object == nullptr ? nullptr : object->Find("properties");
  if (properties == nullptr || !properties->isMap()) return names;
  for (const auto& entry : properties->entries()) names.emplace_back(entry.key());
  return names;
}

const KnownKeys& Known() {
  static const KnownKeys keys = [] {
    KnownKeys known;
    Result<Value> schema = core::ParseJson(config::kConfigSchema);
    if (!schema) return known;
    known.top = PropertyNames(&*schema);
    const Value* properties = schema->Find("properties");
    const Value* list = properties == nullptr ? nullptr : properties->Find("pipelines");
    const Value* items = list == nullptr ? nullptr : list->Find("items");
    known.pipeline = PropertyNames(items);
    if (items != nullptr) known.pipelineSchema = *items;
    const Value* fields = items == nullptr ? nullptr : items->Find("properties");
    if (fields != nullptr && fields->isMap()) {
      for (const auto& field : fields->entries()) {
        const Value* values = field.value().Find("enum");
        if (values == nullptr || !values->isList()) continue;
        std::vector<std::string>& out = known.enums[std::string(field.key())];
        for (const Value& v : values->items()) {
          if (v.isText()) out.emplace_back(v.asText());
        }
      }
    }
    return known;
  }();
  return keys;
}

// The nearest of `candidates` to `given` (letter case ignored), and its
// distance; npos when there is none.
std::pair<std::string_view, size_t> Nearest(std::string_view given,
                                            const std::vector<std::string>& candidates) {
  // Most keys are known ones: the first that matches, letter case ignored,
  // is the nearest, with no distance to work out.
  for (const std::string& name : candidates) {
    if (core::EqualsIgnoreAsciiCase(given, name)) return {name, 0};
  }
  std::string_view nearest;
  size_t best = std::string_view::npos;
  for (const std::string& name : candidates) {
    const size_t distance = EditDistance(given, name);
    if (distance < best) {
      best = distance;
      nearest = name;
    }
  }
  return {nearest, best};
}

// Only a near miss is a likely typo; a far one would mislead.
bool IsNearMiss(std::string_view nearest, size_t distance) {
  // The allowance grows with the candidate's length but stays between 1 and 2. "name" allows 4 / 3
  // = 1 edit, "timezone" 8 / 3 = 2, and "cronPattern" 11 / 3 = 3 is cut to 2. The npos distance of
  // an empty candidate list is never near.
  return distance <= std::clamp<size_t>(nearest.size() / 3, 1, 2);
}

// `message` is the bare statement for the JSON finding, while `text` is the complete line that the
// text report prints, with the place included by the caller.
Finding Warning(std::string path, std::string message, std::string text) {
  return Finding{.path = std::move(path),
                 .severity = Finding::Severity::kWarning,
                 .message = std::move(message),
                 .text = std::move(text)};
}

Finding Error(std::string path, std::string message) {
  // Built before the finding, whose initializers move from both `path` and `message`.
  std::string text = path.empty() ? message : path + ": " + message;
  Finding finding{.path = std::move(path), .message = std::move(message), .text = std::move(text)};
  // Faults of the JSON text name their line and column.
  RE2::PartialMatch(finding.message, R"(line (\d+), column (\d+))", &finding.line, &finding.column);
  return finding;
}

// The root has an empty path and adds no dot, so a top-level key stands alone: "pipelines", then
// "pipelines.0", then "pipelines.0.name". At splits paths of this form again.
std::string Join(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : path + "." + std::string(key);
}

// Warns about every key of `object` that names no field. A key that differs
// from a field's only in letter case is taken for it, so it is left alone,
// unless `exactCase`: inside the objects of a pipeline keys are decoded only
// as written, so there that key is dropped too, and named.
void WarnUnknownKeys(const Value& object, const std::vector<std::string>& known,
                     const std::string& path, std::vector<Finding>& findings,
                     bool exactCase = false) {
  if (!object.isMap()) return;
  for (const auto& entry : object.entries()) {
    const std::string_view key = entry.key();
    const auto [nearest, best] = Nearest(key, known);
    if (best == 0 && (!exactCase || key == nearest)) continue;
    std::string message = absl::StrFormat("\"%s\": unknown key", key);
    if (IsNearMiss(nearest, best))
      absl::StrAppendFormat(&message, "; did you mean \"%s\"?", nearest);
    std::string text = path.empty() ? message : path + ": " + message;
    findings.push_back(Warning(Join(path, key), std::move(message), std::move(text)));
  }
}

// WarnUnknownKeys for `object` against the properties of `schema`, and
// again inside each of its values that the schema describes as an object of
// known keys ("pagination", "retry", the injection objects within them), so
// a misspelt key there is not dropped without a word either.
// A pipeline's own optional keys are taken in any letter case, the keys of
// the objects within it only as written (`exactCase`), as decoding takes
// them.
void WarnUnknownKeysDeep(const Value& object, const Value& schema, const std::string& path,
                         std::vector<Finding>& findings, bool exactCase = false) {
  const std::vector<std::string> known = PropertyNames(&schema);
  WarnUnknownKeys(object, known, path, findings, exactCase);
  if (!object.isMap()) return;
  const Value* properties = schema.Find("properties");
  if (properties == nullptr || !properties->isMap()) return;
  for (const auto& entry : object.entries()) {
    const auto [name, distance] = Nearest(entry.key(), known);
    if (distance != 0 || (exactCase && name != entry.key()) || !entry.value().isMap()) continue;
    const Value* field = properties->Find(name);
    if (field == nullptr || field->Find("properties") == nullptr) continue;
    WarnUnknownKeysDeep(entry.value(), *field, Join(path, entry.key()), findings, true);
  }
}

void WarnUnknownKeysInFile(const Value& document, std::vector<Finding>& findings) {
  WarnUnknownKeys(document, Known().top, "", findings);
  // The keys of each shared rate limit, taken only as written.
  if (const Value* limits = document.Find("rateLimits"); limits != nullptr && limits->isMap()) {
    static const std::vector<std::string> kLimitKeys = {"requests", "per"};
    for (const auto& entry : limits->entries()) {
      WarnUnknownKeys(entry.value(), kLimitKeys, Join("rateLimits", entry.key()), findings, true);
    }
  }
  const Value* list = document.Find("pipelines");
  if (list == nullptr || !list->isList()) return;
  size_t index = 0;
  for (const Value& pipeline : list->items()) {
    WarnUnknownKeysDeep(pipeline, Known().pipelineSchema, absl::StrFormat("pipelines.%d", index++),
                        findings);
  }
}

std::string Where(size_t index, const std::string& name) {
  return absl::StrFormat("pipelines.%d (\"%s\"): ", index, name);
}

// The request replaces the query of "source" with "queryParams", so a query
// written in "source" never reaches the server.
void WarnDroppedQuery(size_t index, const config::DataPipeline& record,
                      std::vector<Finding>& findings) {
  const std::string_view source = record.Source;
  const size_t mark = source.find('?');
  if (mark == std::string_view::npos) return;
  const std::string_view query = source.substr(mark + 1, source.find('#', mark) - mark - 1);
  if (query.empty()) return;
  const std::string message = absl::StrFormat(
      "the query \"%s\" in \"source\" is not sent; write its parameters in \"queryParams\"", query);
  findings.push_back(Warning(absl::StrFormat("pipelines.%d.source", index), message,
                             Where(index, record.Name) + message));
}

// Credentials over plain http to another machine cross the network as
// written; and a secret file that cannot be read now fails every run until
// it can (it is read at each run or token request, so it may yet appear).
void WarnAuth(size_t index, const config::DataPipeline& record, std::vector<Finding>& findings) {
  if (!record.Auth) return;
  const std::string at = absl::StrFormat("pipelines.%d.auth", index);
  if (Result<net::Url> url = net::ParseUrl(record.Source);
      url && url->Scheme == "http" && !net::IsLoopbackHost(url->Hostname())) {
    const std::string message = absl::StrFormat(
        "auth over plain http to \"%s\": the credentials cross the network unencrypted; use "
        "https",
        url->Hostname());
    findings.push_back(Warning(at, message, Where(index, record.Name) + message));
  }
  const auto file = [&](const std::string& key, const std::string& path, std::string_view what) {
    if (path.empty()) return;
    Result<std::string> read = pipeline::ReadSecretFile(path, what);
    if (read) return;
    std::string message = read.error().message();
    if (message.starts_with("auth: ")) message.erase(0, 6);
    message += "; every run fails until it can be read";
    findings.push_back(Warning(at + "." + key, message, at + "." + key + ": " + message));
  };
  file("tokenFile", record.Auth->TokenFile, "token file");
  file("clientSecretFile", record.Auth->ClientSecretFile, "client secret file");
}

// A pipeline that checks no certificate works, and is open to anyone on the
// way to its peer.
void WarnInsecureTls(size_t index, const config::DataPipeline& record,
                     std::vector<Finding>& findings) {
  for (const auto& [key, tls] :
       {std::pair{"tls", &record.Tls}, {"sendaroTls", &record.SendaroTls}}) {
    if (!*tls || !tls->settings->InsecureSkipVerify) continue;
    const std::string message = config::InsecureSkipVerifyWarning(key);
    findings.push_back(Warning(absl::StrFormat("pipelines.%d.%s.insecureSkipVerify", index, key),
                               message, Where(index, record.Name) + message));
  }
}

// A value that begins like a relative time expression but is not one is sent
// as the literal text: "NOW-1D", "now - 1d", "TODAY -1D".
void WarnTimeLookalikes(size_t index, const config::DataPipeline& record,
                        std::vector<Finding>& findings) {
  static const RE2 lookalike(
      R"((?i)^\s*(now|today|current_hour|current_half_hour|current_quarter_hour|current_month|current_year)\b)");
  const auto check = [&](const std::string& field, const std::string& key, std::string_view value) {
    if (!RE2::PartialMatch(value, lookalike) || RE2::FullMatch(value, pipeline::queryLikeRegex)) {
      return;
    }
    const std::string message = absl::StrFormat(
        "\"%s\" looks like a time expression but is none, so it is sent as the literal text; "
        "write it as \"NOW - 1D\" (capitals, a blank on each side of the sign)",
        value);
    findings.push_back(Warning(
        absl::StrFormat("pipelines.%d.%s.%s", index, field, key), message,
        absl::StrFormat("%s\"%s\" \"%s\": %s", Where(index, record.Name), field, key, message)));
  };
  for (const auto& [key, value] : record.QueryParams) check("queryParams", key, value);
  for (const auto& [key, value] : record.Headers) check("headers", key, value);
  if (record.PostData.isMap()) {
    for (const auto& entry : record.PostData.entries()) {
      if (entry.value().isText()) {
        check("postData", std::string(entry.key()), entry.value().asText());
      }
    }
  }
}

void WarnSameNames(const std::vector<CheckReport::Plan>& plans, std::vector<Finding>& findings) {
  // `seen` is keyed by the lower-case name and `exact` by the name as written, each giving the
  // index of its first holder. Since emplace never overwrites, later pipelines are compared with
  // that first one. With "Orders", "orders", "orders", the second is reported for letter case
  // against the first, and the third as an exact duplicate of the second.
  std::map<std::string, size_t> seen;
  std::map<std::string, size_t> exact;
  for (size_t i = 0; i < plans.size(); ++i) {
    if (auto [first, added] = exact.emplace(plans[i].name, i); !added) {
      const std::string message = absl::StrFormat(
          "pipelines.%d and pipelines.%d are both named \"%s\": they share their metrics, their "
          "queue path and their spool folder, and once runs only the first",
          first->second, i, plans[i].name);
      findings.push_back(Warning(absl::StrFormat("pipelines.%d.name", i), message, message));
      // An exact duplicate also collides in `seen`, so going on here would warn about it twice.
      continue;
    }
    auto [first, added] = seen.emplace(absl::AsciiStrToLower(plans[i].name), i);
    if (added) continue;
    const std::string message =
        absl::StrFormat("pipeline names \"%s\" and \"%s\" differ only in letter case",
                        plans[first->second].name, plans[i].name);
    findings.push_back(Warning(absl::StrFormat("pipelines.%d.name", i), message, message));
  }
}

// ---------------------------------------------------------------------------
// The linter: every stage of loading, each going on past the faults of the
// one before, for a file that `run` refuses.

// What stands for a variable that is not set, so that the later stages can
// go on; it holds no "${", and no rule is reported on a value that holds it.
constexpr std::string_view kUnsetMark = "\xE2\x90\x80unset:";

void ExpandForLint(Value& value, const std::string& path, std::vector<Finding>& findings,
                   std::vector<std::string>& used) {
  if (value.isText()) {
    std::vector<std::string> unset;
    const config::EnvironmentLookup lookup =
        [&unset](std::string_view name) -> std::optional<std::string> {
      if (std::optional<std::string> set = config::ProcessEnvironment(name)) return set;
      unset.emplace_back(name);
      return std::string(kUnsetMark) + std::string(name);
    };
    Result<std::string> expanded = config::ExpandEnvironmentText(value.asText(), lookup, used);
    for (const std::string& name : unset) {
      findings.push_back(Error(path, "the environment variable " + name + " is not set"));
    }
    if (!expanded) {
      findings.push_back(Error(path, expanded.error().message()));
      return;
    }
    value = Value::Text(*expanded);
  } else if (value.isList()) {
    size_t index = 0;
    for (Value& item : value.items())
      ExpandForLint(item, Join(path, std::to_string(index++)), findings, used);
  } else if (value.isMap()) {
    for (auto entry : value.entries()) {
      ExpandForLint(entry.value(), Join(path, entry.key()), findings, used);
    }
  }
}

// The value at a path of the schema's report ("pipelines.0.timezone"), or
// nullptr. Keys holding dots are not reached, which only costs a suggestion.
const Value* At(const Value& document, const std::string& path) {
  // Follows one step at a time, a key in a map or an index in a list. For "pipelines.0.timezone"
  // that is the list, its first item, then the zone's text. A step into a plain value, an index
  // that is no number or one past the end gives nullptr. The pointer refers into `document` and
  // lives no longer than it does.
  if (path == "(root)") return &document;
  const Value* at = &document;
  for (const std::string& step : std::vector<std::string>(absl::StrSplit(path, '.'))) {
    if (at->isMap()) {
      at = at->Find(step);
    } else if (size_t index = 0;
               at->isList() && absl::SimpleAtoi(step, &index) && index < at->items().size()) {
      at = &at->items()[index];
    } else {
      return nullptr;
    }
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool HoldsUnset(const Value* value) {
  return value != nullptr && value->isText() &&
         value->asText().find(kUnsetMark) != std::string_view::npos;
}

std::string LastStep(const std::string& path) {
  const size_t dot = path.rfind('.');
  return dot == std::string::npos ? path : path.substr(dot + 1);
}

std::string NearestZones(std::string_view given, const std::vector<std::string>& zones) {
  // The distance comes first in the pair, so sorting ranks by closeness and then by name, which
  // keeps the order of equally near zones fixed. The views refer to `zones`.
  std::vector<std::pair<size_t, std::string_view>> ranked;
  for (const std::string& zone : zones) ranked.emplace_back(EditDistance(given, zone), zone);
  // Fewer than three zones must shrink the sorted part, or the middle iterator of partial_sort
  // would pass the end.
  const size_t shown = std::min<size_t>(3, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(shown),
                    ranked.end());
  std::vector<std::string> names;
  for (size_t i = 0; i < shown; ++i) names.push_back("\"" + std::string(ranked[i].second) + "\"");
  return absl::StrJoin(names, ", ");
}

// The schema's violation said so that its reader knows what to change.
std::optional<std::string> Explain(const Value& document, const config::Violation& violation) {
  const Value* value = At(document, violation.field);
  const std::string field = LastStep(violation.field);
  if (absl::StrContains(violation.description, " must be one of the following: ") &&
      value != nullptr && value->isText()) {
    auto values = Known().enums.find(field);
    if (values == Known().enums.end()) return std::nullopt;
    if (field == "timezone") {
      return absl::StrFormat("unknown time zone \"%s\"; the nearest are %s", value->asText(),
                             NearestZones(value->asText(), values->second));
    }
    const auto [nearest, distance] = Nearest(value->asText(), values->second);
    if (!IsNearMiss(nearest, distance)) return std::nullopt;
    return absl::StrFormat("%s; did you mean \"%s\"?", violation.description, nearest);
  }
  std::string required;
  if (RE2::FullMatch(violation.description, R"((\S+) is required)", &required) &&
      value != nullptr && value->isMap()) {
    for (const auto& entry : value->entries()) {
      if (absl::EqualsIgnoreCase(std::string(entry.key()), required)) {
        return absl::StrFormat(
            "%s; the key \"%s\" differs only in letter case: did you mean \"%s\"?",
            violation.description, entry.key(), required);
      }
    }
  }
  return std::nullopt;
}

// An XML pipeline without the keys that find its records: the combined rule
// explained once, in place of the schema's anyOf/not/allOf lines about it.
std::optional<std::string> MissingXmlKeys(const Value& pipeline) {
  // Only the exact text "XML" brings the rule into play. A wrong type or an empty value counts as
  // missing, just like an absent key. A value holding an unset variable is not empty after
  // ExpandForLint, so it is not reported here a second time.
  const Value* type = pipeline.Find("sourceType");
  if (type == nullptr || !type->isText() || type->asText() != "XML") return std::nullopt;
  std::vector<std::string> missing;
  const Value* dataPath = pipeline.Find("dataPath");
  if (dataPath == nullptr || !dataPath->isList() || dataPath->items().empty()) {
    missing.push_back("dataPath");
  }
  const Value* recordTag = pipeline.Find("recordTag");
  if (recordTag == nullptr || !recordTag->isText() || recordTag->asText().empty()) {
    missing.push_back("recordTag");
  }
  if (missing.empty()) return std::nullopt;
  return absl::StrFormat(
      "an XML pipeline needs dataPath (at least one key) and recordTag to find its records; "
      "missing: %s",
      absl::StrJoin(missing, ", "));
}

bool IsCombinedRuleLine(const config::Violation& violation) {
  return violation.description == "Must validate at least one schema (anyOf)" ||
         violation.description == "Must validate all the schemas (allOf)" ||
         violation.description == "Must not validate the schema (not)";
}

void LintSchema(const Value& document, std::vector<Finding>& findings,
                std::map<std::string, std::string>& explained) {
  Result<config::ValidationReport> report =
      config::ValidateConfigDocument(document, std::numeric_limits<size_t>::max());
  if (!report) {
    findings.push_back(Error("", report.error().message()));
    return;
  }
  // The XML rule, once per pipeline that breaks it.
  std::set<std::string> xmlPipelines;
  if (const Value* list = document.Find("pipelines"); list != nullptr && list->isList()) {
    for (size_t i = 0; i < list->items().size(); ++i) {
      if (std::optional<std::string> missing = MissingXmlKeys(list->items()[i])) {
        const std::string path = absl::StrFormat("pipelines.%d", i);
        findings.push_back(Error(path, *missing));
        xmlPipelines.insert(path);
      }
    }
  }
  for (const config::Violation& violation : report->listed) {
    if (HoldsUnset(At(document, violation.field))) continue;
    const std::string pipelinePath = violation.field.substr(0, violation.field.find('.', 10));
    if (xmlPipelines.contains(pipelinePath) &&
        (IsCombinedRuleLine(violation) || violation.field != pipelinePath ||
         absl::StrContains(violation.description, "dataPath") ||
         absl::StrContains(violation.description, "recordTag"))) {
      if (IsCombinedRuleLine(violation) || LastStep(violation.field) == "dataPath" ||
          LastStep(violation.field) == "recordTag" ||
          absl::StrContains(violation.description, "dataPath is required") ||
          absl::StrContains(violation.description, "recordTag is required") ||
          absl::StrContains(violation.description, "sourceType does not match")) {
        continue;
      }
    }
    if (std::optional<std::string> better = Explain(document, violation)) {
      explained[violation.String()] = violation.field + ": " + *better;
      findings.push_back(Error(violation.field, *better));
    } else {
      findings.push_back(Error(violation.field, violation.description));
    }
  }
}

// Each pipeline's zone and schedule, built as `run` builds them, where the
// schema found no fault in them.
void LintSchedules(const Value& document, const std::vector<Finding>& found,
                   std::vector<Finding>& findings) {
  const Value* list = document.Find("pipelines");
  if (list == nullptr || !list->isList()) return;
  const auto flagged = [&found](const std::string& path) {
    return std::any_of(found.begin(), found.end(),
                       [&path](const Finding& f) { return f.path == path; });
  };
  for (size_t i = 0; i < list->items().size(); ++i) {
    const Value& object = list->items()[i];
    const std::string path = absl::StrFormat("pipelines.%d", i);
    const Value* name = object.Find("name");
    const Value* zone = object.Find("timezone");
    const Value* cron = object.Find("cronPattern");
    if (name == nullptr || zone == nullptr || cron == nullptr || !name->isText() ||
        !zone->isText() || !cron->isText() || HoldsUnset(cron) || flagged(path + ".cronPattern")) {
      continue;
    }
    config::DataPipeline record;
    record.Name = std::string(name->asText());
    // A zone the schema refused is reported already; the schedule is still
    // checked, in UTC.
    const bool zoneFlagged = HoldsUnset(zone) || flagged(path + ".timezone");
    record.Timezone = zoneFlagged ? "UTC" : std::string(zone->asText());
    record.CronPattern = std::string(cron->asText());
    if (Result<pipeline::BuiltPipeline> built = pipeline::BuildPipeline(std::move(record));
        !built) {
      findings.push_back(Error(path, built.error().message()));
    }
  }
}

// Every fault of a file that `run` refuses, from every stage.
std::vector<Finding> Lint(const std::string& text, std::map<std::string, std::string>& explained) {
  std::vector<Finding> findings;
  Result<Value> document = core::ParseJson(text);
  if (!document) return findings;
  std::vector<std::string> used;
  ExpandForLint(*document, "", findings, used);
  for (const std::string& value : used) {
    if (!value.starts_with(kUnsetMark)) core::RegisterSecret(value);
  }
  LintSchema(*document, findings, explained);
  LintSchedules(*document, std::vector<Finding>(findings), findings);
  return findings;
}

// Gives each finding that names a value of the file the line and column
// where that value begins: one more pass over the text, made only here.
void PlaceFindings(std::string_view text, std::vector<Finding>& findings) {
  std::set<std::string, std::less<>> paths;
  for (const Finding& finding : findings) {
    if (finding.line == 0 && !finding.path.empty()) paths.insert(finding.path);
  }
  if (paths.empty()) return;
  Result<std::map<std::string, core::JsonPlace>> places = core::FindJsonPlaces(text, paths);
  if (!places) return;
  for (Finding& finding : findings) {
    if (finding.line != 0) continue;
    auto place = places->find(finding.path);
    if (place == places->end()) continue;
    finding.line = static_cast<int>(place->second.line);
    finding.column = static_cast<int>(place->second.column);
  }
}

}  // namespace

// The caller passes in the current time, so the listed runs depend on the arguments and not on a
// clock read in here.
CheckReport CheckPipelineFile(const std::string& configPath, int nextRuns, absl::Time now,
                              const std::optional<config::Shard>& shard) {
  return CheckLoadedPipelines(LoadBuiltPipelines(configPath), configPath, nextRuns, now, shard);
}

CheckReport CheckLoadedPipelines(const LoadedPipelines& loaded, const std::string& configPath,
                                 int nextRuns, absl::Time now,
                                 const std::optional<config::Shard>& shard) {
  CheckReport report;
  report.configPath = configPath;
  report.shard = shard;
  report.nextRuns = nextRuns;
  report.from = now;
  report.errors = loaded.errors;
  if (!loaded.ok()) {
    std::map<std::string, std::string> explained;
    report.findings = Lint(loaded.text, explained);
    if (report.findings.empty()) {
      for (const std::string& error : loaded.errors) report.findings.push_back(Error("", error));
    }
    PlaceFindings(loaded.text, report.findings);
    // The report keeps `run`'s words, but a line that the linter explains
    // better is shown explained: a zone's line lists ten thousand characters
    // of names.
    for (std::string& error : report.errors) {
      for (const auto& [plain, better] : explained) {
        if (size_t at = error.find("- " + plain + "\n"); at != std::string::npos) {
          error.replace(at + 2, plain.size(), better);
        }
      }
    }
    return report;
  }

  Result<Value> document = core::ParseJson(loaded.text);
  if (document) WarnUnknownKeysInFile(*document, report.findings);
  for (size_t index = 0; index < loaded.built.size(); ++index) {
    const pipeline::BuiltPipeline& built = *loaded.built[index];
    WarnDroppedQuery(index, built.record, report.findings);
    WarnTimeLookalikes(index, built.record, report.findings);
    WarnAuth(index, built.record, report.findings);
    WarnInsecureTls(index, built.record, report.findings);
    CheckReport::Plan plan{.name = built.record.Name,
                           .timezone = built.record.Timezone,
                           .cronPattern = built.record.CronPattern,
                           .zone = built.zone,
                           .built = loaded.built[index]};
    const std::vector<absl::Time> first = schedule::NextRunTimes(built.schedule, now, 1);
    if (first.empty()) {
      const std::string message =
          absl::StrFormat("\"cronPattern\" \"%s\" never runs", plan.cronPattern);
      report.findings.push_back(Warning(absl::StrFormat("pipelines.%d.cronPattern", index), message,
                                        Where(index, plan.name) + message));
    } else if (!built.schedule.fields) {
      // A pattern of plain numbers whose time has passed for today: run
      // logs an error line at start and finds its first run by trying again
      // each second. Not a fault, but a line that alarms.
      if (Result<absl::Time> next = built.schedule.getNextTimestamp(std::nullopt, now); !next) {
        const std::string message = absl::StrFormat(
            "\"cronPattern\" \"%s\": started now, run would log \"error: %s: no next run time, "
            "trying again each second: %s\" and run first at %s",
            plan.cronPattern, plan.name, next.error().message(),
            schedule::FormatScheduleTime(first.front(), plan.zone));
        report.findings.push_back(Warning(absl::StrFormat("pipelines.%d.cronPattern", index),
                                          message, Where(index, plan.name) + message));
      }
    }
    report.pipelines.push_back(std::move(plan));
  }
  WarnSameNames(report.pipelines, report.findings);
  PlaceFindings(loaded.text, report.findings);
  for (const Finding& finding : report.findings) report.warnings.push_back(finding.text);
  if (shard) {
    for (const CheckReport::Plan& plan : report.pipelines) {
      if (config::InShard(plan.name, *shard)) report.shardPipelines.push_back(plan.name);
    }
  }
  return report;
}

namespace {

std::string LocalTime(absl::Time t, absl::TimeZone zone) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S %Z", t, zone);
}
std::string UtcTime(absl::Time t) {
  return absl::FormatTime("%Y-%m-%d %H:%M:%S UTC", t, absl::UTCTimeZone());
}

}  // namespace

std::vector<absl::Time> NextRunsOf(const CheckReport& report, const CheckReport::Plan& plan) {
  if (report.nextRuns <= 0 || !plan.built) return {};
  return schedule::NextRunTimes(plan.built->schedule, report.from, report.nextRuns);
}

void WriteCheckText(const CheckReport& report, const CheckWriter& write) {
  std::string out;
  for (const std::string& error : report.errors) {
    out += error;
    if (!out.ends_with('\n')) out += '\n';
  }
  // What the later stages found besides the report of the first failing one.
  const std::string runReport = out;
  for (const Finding& finding : report.findings) {
    if (finding.severity != Finding::Severity::kError) continue;
    if (absl::StrContains(runReport, finding.text)) continue;
    out += "error: " + finding.text + "\n";
  }
  for (const std::string& warning : report.warnings) out += "warning: " + warning + "\n";
  if (report.ok()) {
    absl::StrAppendFormat(&out, "%s: %d pipelines, valid: run would start\n", report.configPath,
                          report.pipelines.size());
  } else {
    absl::StrAppendFormat(&out, "%s: not valid: run would not start\n", report.configPath);
  }
  if (report.shard && report.ok()) {
    // The line `run --shard` logs at start, then the names it would run.
    absl::StrAppendFormat(&out, "shard %d/%d: %d of %d pipelines run here\n", report.shard->index,
                          report.shard->count, report.shardPipelines.size(),
                          report.pipelines.size());
    for (const std::string& name : report.shardPipelines) out += "  " + name + "\n";
  }
  write(out);
  for (const CheckReport::Plan& plan : report.pipelines) {
    const std::vector<absl::Time> runs = NextRunsOf(report, plan);
    if (runs.empty()) continue;
    out.clear();
    absl::StrAppendFormat(&out, "next runs of \"%s\" (\"%s\" in %s):\n", plan.name,
                          plan.cronPattern, plan.zone.name());
    for (absl::Time t : runs) {
      absl::StrAppendFormat(&out, "  %s = %s\n", LocalTime(t, plan.zone), UtcTime(t));
    }
    write(out);
  }
}

namespace {

// `value` as JSON: only texts, booleans, lists, maps and small whole
// numbers, which the writer cannot fail on.
std::string JsonOf(const Value& value) {
  Result<std::string> json = core::ToJson(value);
  return json ? *json : "null";
}

}  // namespace

void WriteCheckJson(const CheckReport& report, const CheckWriter& write) {
  auto texts = [](const std::vector<std::string>& list) {
    std::vector<Value> items;
    for (const std::string& text : list) items.push_back(Value::Text(text));
    return Value::List(std::move(items));
  };
  std::vector<Value> findings;
  for (const Finding& finding : report.findings) {
    std::vector<Value::Entry> item;
    item.emplace_back("path", Value::Text(finding.path));
    item.emplace_back(
        "severity",
        Value::Text(finding.severity == Finding::Severity::kError ? "error" : "warning"));
    item.emplace_back("message", Value::Text(finding.message));
    if (finding.line > 0) {
      item.emplace_back("line", Value::Number(finding.line));
      item.emplace_back("column", Value::Number(finding.column));
    }
    findings.push_back(Value::Map(std::move(item)));
  }
  std::vector<Value::Entry> members;
  members.emplace_back("config", Value::Text(report.configPath));
  members.emplace_back("findings", Value::List(std::move(findings)));
  members.emplace_back("ok", Value::Bool(report.ok()));
  members.emplace_back("errors", texts(report.errors));
  members.emplace_back("warnings", texts(report.warnings));
  // Written apart, one pipeline at a time, in the place of this empty list.
  members.emplace_back("pipelines", Value::List({}));
  if (report.shard) {
    members.emplace_back("shard", Value::Map({
                                      {"index", Value::Number(report.shard->index)},
                                      {"count", Value::Number(report.shard->count)},
                                      {"pipelines", texts(report.shardPipelines)},
                                  }));
  }
  const std::string document = JsonOf(Value::Map(std::move(members)));
  // The writer's own spelling of an empty "pipelines" member and of the
  // separator between two items of a list.
  const std::string empty = JsonOf(Value::Map({{"pipelines", Value::List({})}}));
  const std::string marker = empty.substr(1, empty.size() - 2);
  const std::string pair = JsonOf(Value::List({Value::Number(1), Value::Number(2)}));
  const std::string separator = pair.substr(2, pair.size() - 4);
  // The first "pipelines" key is the document's own: the shard's comes after
  // it, and a quote inside a text is always escaped.
  const size_t at = document.find(marker);
  if (at == std::string::npos) {
    write(document + "\n");
    return;
  }
  const size_t open = at + marker.size() - 1;  // just past '['
  write(std::string_view(document).substr(0, open));
  bool first = true;
  for (const CheckReport::Plan& plan : report.pipelines) {
    std::vector<Value> runs;
    for (absl::Time t : NextRunsOf(report, plan)) {
      runs.push_back(Value::Map({
          {"local", Value::Text(absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, plan.zone))},
          {"utc", Value::Text(absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone()))},
      }));
    }
    const std::string item = JsonOf(Value::Map({
        {"name", Value::Text(plan.name)},
        {"timezone", Value::Text(plan.zone.name())},
        {"cronPattern", Value::Text(plan.cronPattern)},
        {"nextRuns", Value::List(std::move(runs))},
    }));
    write(first ? item : separator + item);
    first = false;
  }
  write(std::string_view(document).substr(open));
  write("\n");
}

Result<int> RunCheck(const Options& /*options*/, const CommandArgs& args) {
  if (!args.plain.empty()) return Fail("unexpected argument: " + args.plain.front());
  const std::string format = args.Value("format", "text");
  if (format != "text" && format != "json") {
    return Fail("--format must be text or json, given: " + format);
  }
  int nextRuns = 0;
  const std::string next = args.Value("next", "0");
  if (!absl::SimpleAtoi(next, &nextRuns) || nextRuns < 0 || nextRuns > kMaxNextRuns) {
    return Fail(
        absl::StrFormat("--next must be a number from 0 to %d, given: %s", kMaxNextRuns, next));
  }
  std::optional<config::Shard> shard;
  if (auto given = args.values.find("shard"); given != args.values.end()) {
    // Refused in the words `run --shard` uses.
    Result<config::Shard> asked = config::ParseShardHere(given->second);
    if (!asked) return Fail("invalid value for --shard: " + asked.error().message());
    shard = *asked;
  }

  const CheckReport report = CheckPipelineFile(args.Value("config", cli::defaultConfigFilePath()),
                                               nextRuns, absl::Now(), shard);
  // Written as it is made: the run times of a large file, asked for many
  // times over, are never held whole.
  const CheckWriter write = [](std::string_view piece) { std::cout << core::RedactSecrets(piece); };
  if (format == "json") {
    WriteCheckJson(report, write);
  } else {
    WriteCheckText(report, write);
  }
  std::cout << std::flush;
  if (!report.ok()) return 1;
  // For a CI job that wants a file without doubts.
  return args.switches.contains("strict") && !report.warnings.empty() ? 1 : 0;
}

OperatorCommand CheckCommand() {
  return OperatorCommand{
      .name = "check",
      .usage = "Check the pipeline file as run would, and report every finding without starting",
      .argsUsage = "",
      .options =
          {
              {.name = "config",
               .alias = "c",
               .usage = "The `CONFIG_FILE_PATH` of the pipeline file to check",
               .defaultText = "\"" + cli::defaultConfigFilePath() + "\""},
              {.name = "format",
               .usage = "Write the report as `FORMAT` text, or json",
               .defaultText = "text"},
              {.name = "next",
               .usage = absl::StrFormat("List the next `N` run times of each pipeline (at most %d)",
                                        kMaxNextRuns),
               .defaultText = "0"},
              {.name = "shard",
               .usage = "List the pipelines of shard `I/N` (or auto/N), as run --shard I/N"},
              {.name = "strict",
               .usage = "Fail (status 1) on warnings too",
               .defaultText = "false",
               .isSwitch = true},
          },
      .run = RunCheck,
  };
}

}  // namespace tovalo::app
