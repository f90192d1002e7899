#include "app/check_command.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string_view>
#include <utility>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/str_format.h"
#include "absl/time/clock.h"
#include "app/command_args.h"
#include "cli/file_structure.h"
#include "config/config_schema.h"
#include "config/pipeline_file.h"
#include "core/json_reader.h"
#include "core/json_writer.h"
#include "core/secrets.h"
#include "pipeline/built_pipeline.h"
#include "schedule/schedule.h"

namespace tovalo::app {
namespace {

// More than anyone reads; keeps `--next` from asking for millions of times.
constexpr int kMaxNextRuns = 1000;

// The edit distance of `a` and `b`, letter case ignored.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      const bool same = absl::ascii_tolower(static_cast<unsigned char>(a[i - 1])) ==
                        absl::ascii_tolower(static_cast<unsigned char>(b[j - 1]));
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The known keys of the file: those of the top-level object and those of a
// pipeline, read from the built-in schema so the two never drift apart.
struct KnownKeys {
  std::vector<std::string> top;
  std::vector<std::string> pipeline;
};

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
    known.pipeline = PropertyNames(list == nullptr ? nullptr : list->Find("items"));
    return known;
  }();
  return keys;
}

// Warns about every key of `object` that names no field. A key that differs
// from a field's only in letter case is taken for it, so it is left alone.
void WarnUnknownKeys(const Value& object, const std::vector<std::string>& known,
                     const std::string& where, std::vector<std::string>& warnings) {
  if (!object.isMap()) return;
  for (const auto& entry : object.entries()) {
    const std::string_view key = entry.key();
    std::string_view nearest;
    size_t best = std::string_view::npos;
    for (const std::string& name : known) {
      const size_t distance = EditDistance(key, name);
      if (distance < best) {
        best = distance;
        nearest = name;
      }
    }
    if (best == 0) continue;
    std::string warning = absl::StrFormat("%s\"%s\": unknown key", where, key);
    // Only a near miss is a likely typo; a far one would mislead.
    const size_t close = std::clamp<size_t>(nearest.size() / 3, 1, 2);
    if (best <= close) absl::StrAppendFormat(&warning, "; did you mean \"%s\"?", nearest);
    warnings.push_back(std::move(warning));
  }
}

void WarnUnknownKeysInFile(const std::string& path, std::vector<std::string>& warnings) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  text.resize(config::kMaxConfigFileBytes);
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  Result<Value> document = core::ParseJson(text);
  if (!document) return;
  WarnUnknownKeys(*document, Known().top, "", warnings);
  const Value* list = document->Find("pipelines");
  if (list == nullptr || !list->isList()) return;
  size_t index = 0;
  for (const Value& pipeline : list->items()) {
    WarnUnknownKeys(pipeline, Known().pipeline, absl::StrFormat("pipelines.%d: ", index++),
                    warnings);
  }
}

std::string Where(size_t index, const std::string& name) {
  return absl::StrFormat("pipelines.%d (\"%s\"): ", index, name);
}

// The request replaces the query of "source" with "queryParams", so a query
// written in "source" never reaches the server.
void WarnDroppedQuery(size_t index, const config::DataPipeline& record,
                      std::vector<std::string>& warnings) {
  const std::string_view source = record.Source;
  const size_t mark = source.find('?');
  if (mark == std::string_view::npos) return;
  const std::string_view query = source.substr(mark + 1, source.find('#', mark) - mark - 1);
  if (query.empty()) return;
  warnings.push_back(absl::StrFormat(
      "%sthe query \"%s\" in \"source\" is not sent; write its parameters in \"queryParams\"",
      Where(index, record.Name), query));
}

void WarnNamesDifferingInCase(const std::vector<CheckReport::Plan>& plans,
                              std::vector<std::string>& warnings) {
  std::map<std::string, size_t> seen;
  for (size_t i = 0; i < plans.size(); ++i) {
    auto [first, added] = seen.emplace(absl::AsciiStrToLower(plans[i].name), i);
    if (added || plans[first->second].name == plans[i].name) continue;
    warnings.push_back(
        absl::StrFormat("pipeline names \"%s\" and \"%s\" differ only in letter case",
                        plans[first->second].name, plans[i].name));
  }
}

}  // namespace

CheckReport CheckPipelineFile(const std::string& configPath, int nextRuns, absl::Time now,
                              const std::optional<config::Shard>& shard) {
  CheckReport report;
  report.configPath = configPath;
  report.shard = shard;
  Result<std::vector<config::DataPipeline>> loaded = config::GetPipelines(configPath);
  if (!loaded) {
    report.errors.push_back("error loading pipeline configuration" + loaded.error().message());
    return report;
  }
  WarnUnknownKeysInFile(configPath, report.warnings);
  for (size_t index = 0; index < loaded->size(); ++index) {
    config::DataPipeline& record = (*loaded)[index];
    WarnDroppedQuery(index, record, report.warnings);
    Result<pipeline::BuiltPipeline> built = pipeline::BuildPipeline(std::move(record));
    if (!built) {
      report.errors.push_back(built.error().message());
      continue;
    }
    CheckReport::Plan plan{.name = built->record.Name,
                           .timezone = built->record.Timezone,
                           .cronPattern = built->record.CronPattern,
                           .zone = built->zone,
                           .nextRuns = {}};
    if (schedule::NextRunTimes(built->schedule, now, 1).empty()) {
      report.warnings.push_back(absl::StrFormat("%s\"cronPattern\" \"%s\" never runs",
                                                Where(index, plan.name), plan.cronPattern));
    }
    if (nextRuns > 0) plan.nextRuns = schedule::NextRunTimes(built->schedule, now, nextRuns);
    report.pipelines.push_back(std::move(plan));
  }
  WarnNamesDifferingInCase(report.pipelines, report.warnings);
  // A file that `run` refuses runs nothing on any shard.
  if (shard && report.ok()) {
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

std::string FormatCheckText(const CheckReport& report) {
  std::string out;
  for (const std::string& error : report.errors) {
    out += error;
    if (!out.ends_with('\n')) out += '\n';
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
  for (const CheckReport::Plan& plan : report.pipelines) {
    if (plan.nextRuns.empty()) continue;
    absl::StrAppendFormat(&out, "next runs of \"%s\" (\"%s\" in %s):\n", plan.name,
                          plan.cronPattern, plan.zone.name());
    for (absl::Time t : plan.nextRuns) {
      absl::StrAppendFormat(&out, "  %s = %s\n", LocalTime(t, plan.zone), UtcTime(t));
    }
  }
  return out;
}

std::string FormatCheckJson(const CheckReport& report) {
  auto texts = [](const std::vector<std::string>& list) {
    std::vector<Value> items;
    for (const std::string& text : list) items.push_back(Value::Text(text));
    return Value::List(std::move(items));
  };
  std::vector<Value> plans;
  for (const CheckReport::Plan& plan : report.pipelines) {
    std::vector<Value> runs;
    for (absl::Time t : plan.nextRuns) {
      runs.push_back(Value::Map({
          {"local", Value::Text(absl::FormatTime("%Y-%m-%dT%H:%M:%S%Ez", t, plan.zone))},
          {"utc", Value::Text(absl::FormatTime("%Y-%m-%dT%H:%M:%SZ", t, absl::UTCTimeZone()))},
      }));
    }
    plans.push_back(Value::Map({
        {"name", Value::Text(plan.name)},
        {"timezone", Value::Text(plan.zone.name())},
        {"cronPattern", Value::Text(plan.cronPattern)},
        {"nextRuns", Value::List(std::move(runs))},
    }));
  }
  std::vector<Value::Entry> members;
  members.emplace_back("config", Value::Text(report.configPath));
  members.emplace_back("ok", Value::Bool(report.ok()));
  members.emplace_back("errors", texts(report.errors));
  members.emplace_back("warnings", texts(report.warnings));
  members.emplace_back("pipelines", Value::List(std::move(plans)));
  if (report.shard) {
    members.emplace_back("shard", Value::Map({
                                      {"index", Value::Number(report.shard->index)},
                                      {"count", Value::Number(report.shard->count)},
                                      {"pipelines", texts(report.shardPipelines)},
                                  }));
  }
  const Value document = Value::Map(std::move(members));
  // Only texts, booleans and small whole numbers: the writer cannot fail on them.
  Result<std::string> json = core::ToJson(document);
  return json ? *json + "\n" : "{}\n";
}

int CheckCommand(const Options& /*options*/, const std::vector<std::string>& args) {
  Result<CommandArgs> parsed =
      ParseCommandArgs(args, {"config", "format", "next", "shard"}, {}, {{"c", "config"}});
  int nextRuns = 0;
  std::string format;
  std::optional<config::Shard> shard;
  Status usage = [&]() -> Status {
    TOVALO_RETURN_IF_ERROR(parsed);
    if (!parsed->plain.empty()) return Fail("unexpected argument: " + parsed->plain.front());
    format = parsed->Value("format", "text");
    if (format != "text" && format != "json") {
      return Fail("--format must be text or json, given: " + format);
    }
    const std::string next = parsed->Value("next", "0");
    if (!absl::SimpleAtoi(next, &nextRuns) || nextRuns < 0 || nextRuns > kMaxNextRuns) {
      return Fail(
          absl::StrFormat("--next must be a number from 0 to %d, given: %s", kMaxNextRuns, next));
    }
    if (auto given = parsed->values.find("shard"); given != parsed->values.end()) {
      // Refused in the words `run --shard` uses.
      Result<config::Shard> asked = config::ParseShard(given->second);
      if (!asked) return Fail("invalid value for --shard: " + asked.error().message());
      shard = *asked;
    }
    return {};
  }();
  if (!usage) {
    std::cerr
        << "Incorrect Usage: " << usage.error().message()
        << "\nusage: tovalo check [--config PATH] [--format text|json] [--next N] [--shard I/N]\n";
    return kExitUsage;
  }

  const CheckReport report = CheckPipelineFile(
      parsed->Value("config", cli::defaultConfigFilePath()), nextRuns, absl::Now(), shard);
  const std::string out = format == "json" ? FormatCheckJson(report) : FormatCheckText(report);
  std::cout << core::RedactSecrets(out) << std::flush;
  return report.ok() ? 0 : 1;
}

}  // namespace tovalo::app
