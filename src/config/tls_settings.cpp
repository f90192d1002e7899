/*
 * Turns the "tls" and "sendaroTls" objects of a pipeline into shared, read-only settings, and
 * checks them across the whole document. Both paths build plain settings with SettingsOf, test
 * them with CombinationFaults and then have net::LoadTlsFiles read the named files.
 * DecodeTlsSettings stops at the first fault and keeps the result; CheckTlsRules adds the faults
 * to a report and drops the settings, so the files are read again when decoding.
 */
#include "config/tls_settings.h"

#include <optional>
#include <string_view>
#include <utility>

#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "config/pipeline_file.h"
#include "net/sendaro_connection.h"

namespace tovalo::config {
namespace {

constexpr std::string_view kTlsKeys[] = {"tls", "sendaroTls"};

// An absent key, a value of another kind and "" all come out empty, so the rules below treat
// "certFile": "" as not given.
std::string TextOf(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v != nullptr && v->isText() ? std::string(v->asText()) : std::string();
}

bool FlagOf(const Value& object, std::string_view key) {
  const Value* v = object.Find(key);
  return v != nullptr && v->isBool() && v->asBool();
}

// The settings as written, files not yet read. The schema has checked the
// kinds; a value of another kind reads as absent here.
net::TlsSettings SettingsOf(const Value& object) {
  net::TlsSettings settings;
  settings.CaFile = TextOf(object, "caFile");
  settings.CaOnly = FlagOf(object, "caOnly");
  settings.CertFile = TextOf(object, "certFile");
  settings.KeyFile = TextOf(object, "keyFile");
  // Only the exact text "1.3" raises the minimum; an absent or different value means 1.2.
  settings.MinVersion =
      TextOf(object, "minVersion") == "1.3" ? net::TlsVersion::k13 : net::TlsVersion::k12;
  settings.ServerName = TextOf(object, "serverName");
  settings.InsecureSkipVerify = FlagOf(object, "insecureSkipVerify");
  return settings;
}

// The faults of combination, each as (where, what).
std::vector<std::pair<std::string, std::string>> CombinationFaults(const net::TlsSettings& s,
                                                                   const std::string& at) {
  // The order matters to DecodeTlsSettings, which reports just the first entry. With caOnly and
  // insecureSkipVerify set but no caFile, two faults are listed and the decoder shows "caOnly
  // needs caFile".
  std::vector<std::pair<std::string, std::string>> faults;
  if (!s.CertFile.empty() && s.KeyFile.empty()) faults.emplace_back(at, "certFile needs keyFile");
  if (s.CertFile.empty() && !s.KeyFile.empty()) faults.emplace_back(at, "keyFile needs certFile");
  if (s.CaOnly && s.CaFile.empty()) faults.emplace_back(at, "caOnly needs caFile");
  if (s.InsecureSkipVerify && (!s.CaFile.empty() || s.CaOnly || !s.ServerName.empty())) {
    faults.emplace_back(at,
                        "insecureSkipVerify checks no certificate: caFile, caOnly and serverName "
                        "have no effect with it");
  }
  return faults;
}

void Add(ValidationReport& report, std::string field, std::string description) {
  if (report.listed.size() < kMaxListedViolations) {
    report.listed.push_back({std::move(field), std::move(description)});
  }
  ++report.total;
}

}  // namespace

Result<PipelineTls> DecodeTlsSettings(const Value& object, const std::string& at, bool forQueue) {
  if (!object.isMap()) {
    return Fail(absl::StrCat("cannot decode ", at, ": expected an object"));
  }
  net::TlsSettings settings = SettingsOf(object);
  // Tested before the files are read, so a wrong combination is reported ahead of an unreadable
  // file.
  if (auto faults = CombinationFaults(settings, at); !faults.empty()) {
    return Fail(absl::StrCat(faults.front().first, ": ", faults.front().second));
  }
  // Has to come before the settings move into the shared pointer, because they are const from then
  // on.
  if (std::optional<net::TlsProblem> problem = net::LoadTlsFiles(settings)) {
    return Fail(absl::StrCat(at, ".", problem->key, ": ", problem->description));
  }
  auto shared = std::make_shared<const net::TlsSettings>(std::move(settings));
  if (forQueue) {
    // The queue's connections share one context per settings, made here.
    net::DialOptions options;
    // Copies the pointer, so the context is prepared for the very object that is returned below. A
    // failure here stops the loading of the pipeline instead of surfacing at the first connection.
    options.tls = shared;
    if (Status made = net::PrepareTlsContext(options); !made) {
      return Fail(absl::StrCat(at, ": ", made.error().message()));
    }
  }
  return PipelineTls{std::move(shared)};
}

void CheckTlsRules(const Value& document, ValidationReport& report) {
  const Value* pipelines = document.Find("pipelines");
  if (pipelines == nullptr || !pipelines->isList()) return;
  for (size_t i = 0; i < pipelines->items().size(); ++i) {
    const Value& pipeline = pipelines->items()[i];
    if (!pipeline.isMap()) continue;
    for (std::string_view key : kTlsKeys) {
      const Value* object = pipeline.Find(key);
      if (object == nullptr || !object->isMap()) continue;  // the schema said so already
      const std::string at = absl::StrCat("pipelines.", i, ".", std::string(key));
      net::TlsSettings settings = SettingsOf(*object);
      // The faults belong to a temporary vector that lives until the loop ends, so their strings
      // can be moved out.
      for (auto& [field, description] : CombinationFaults(settings, at)) {
        Add(report, std::move(field), std::move(description));
      }
      if (key == "sendaroTls") {
        const std::string url = TextOf(pipeline, "sendaroUrl");
        if (!url.empty() && !absl::StartsWithIgnoreCase(url, "wss://")) {
          Add(report, at, "applies to a \"wss\" sendaroUrl; this one is not");
        }
      }
      // Runs even after combination faults, so one pass can show both kinds; at most one file
      // problem is added per object.
      if (std::optional<net::TlsProblem> problem = net::LoadTlsFiles(settings)) {
        Add(report, absl::StrCat(at, ".", problem->key), problem->description);
      }
    }
  }
}

// Any key other than "sendaroTls" gets the wording for the source.
std::string InsecureSkipVerifyWarning(std::string_view key) {
  const bool queue = key == "sendaroTls";
  return absl::StrCat(std::string(key), ".insecureSkipVerify is true: the ",
                      queue ? "queue's" : "source's",
                      " certificate is not checked, so anyone on the way can read and change ",
                      queue ? "the messages" : "its data", "; name its authority in ",
                      std::string(key), ".caFile instead");
}

}  // namespace tovalo::config
