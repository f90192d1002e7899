#include "app/once_command.h"

#include <atomic>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "app/check_command.h"
#include "app/command_args.h"
#include "app/loaded_pipelines.h"
#include "app/spool_opening.h"
#include "cli/cli.h"
#include "cli/file_structure.h"
#include "config/pipeline_file.h"
#include "core/json_writer.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "net/request_rules.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/production_environment.h"
#include "pipeline/run.h"
#include "spool/spool.h"
#include "state/file_store.h"

namespace tovalo::app {
namespace {

// Hands messages on to `next` and remembers whether one reached the queue:
// the last stage of a run is the publishing, so a run succeeded exactly when
// its message was taken.
class ObservedPublisher final : public pipeline::Publisher {
 public:
  explicit ObservedPublisher(pipeline::Publisher& next) : next_(next) {}
  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    Status sent = next_.Publish(sendaroUrl, authData, messageType, message);
    if (sent) published_ = true;
    return sent;
  }
  Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                       const std::string& messageType, const core::MessageWriter& write) override {
    Status sent = next_.PublishPieces(sendaroUrl, authData, messageType, write);
    if (sent) published_ = true;
    return sent;
  }
  Status PublishPiecesOver(const std::shared_ptr<const net::TlsSettings>& tls,
                           const std::string& sendaroUrl, const Value& authData,
                           const std::string& messageType,
                           const core::MessageWriter& write) override {
    Status sent = next_.PublishPiecesOver(tls, sendaroUrl, authData, messageType, write);
    if (sent) published_ = true;
    return sent;
  }
  bool published() const { return published_; }

 private:
  pipeline::Publisher& next_;
  std::atomic<bool> published_ = false;
};

// The dry run's queue: keeps the message instead of sending it.
class CapturingPublisher final : public pipeline::Publisher {
 public:
  Status Publish(const std::string& /*sendaroUrl*/, const Value& /*authData*/,
                 const std::string& /*messageType*/, std::string_view message) override {
    message_ = std::string(message);
    captured_ = true;
    return {};
  }
  bool captured() const { return captured_; }
  const std::string& message() const { return message_; }

 private:
  std::string message_;
  bool captured_ = false;
};

// The URL the source request goes to: the query of `url` replaced by the
// form-encoded parameters, as the request itself does; a fragment is never
// sent.
std::string RequestUrl(std::string_view url, const net::ExtractionOptions& options) {
  if (options.KeepUrlQuery) return std::string(url.substr(0, url.find('#')));
  std::string out(url.substr(0, url.find_first_of("?#")));
  if (const std::string query = net::EncodeQuery(options.QueryParams); !query.empty()) {
    out += "?" + query;
  }
  return out;
}

// Writes each source request to standard error before making it with `next`.
class AnnouncingSource final : public pipeline::SourceClient {
 public:
  explicit AnnouncingSource(pipeline::SourceClient& next) : next_(next) {}
  Result<std::string> Fetch(const std::string& url, const net::ExtractionOptions& options,
                            int& finalStatus) override {
    Announce(url, options);
    return next_.Fetch(url, options, finalStatus);
  }
  Result<net::SourceAnswer> Exchange(const std::string& url, const net::ExtractionOptions& options,
                                     net::ExtractionCall& call) override {
    Announce(url, options, call.page);
    return next_.Exchange(url, options, call);
  }

 private:
  // A request of a pipeline that pages is prefixed with its page:
  // "page 3: GET <url>"; every attempt of a page is shown.
  static void Announce(const std::string& url, const net::ExtractionOptions& options,
                       int page = 0) {
    std::string request = page > 0 ? absl::StrFormat("page %d: ", page) : std::string();
    absl::StrAppendFormat(&request, "%s %s\n", options.HttpMethod, RequestUrl(url, options));
    // Header values are often credentials: only the names are shown.
    for (const auto& [name, value] : options.Headers) {
      absl::StrAppendFormat(&request, "header: %s\n", net::CanonicalHeaderKey(name));
    }
    if (options.RawBody) {
      // A token request's form: it holds the client's credentials.
      absl::StrAppendFormat(&request, "form body: %d bytes, not shown\n", options.RawBody->size());
    } else {
      Result<std::string> body = core::ToJson(options.PostData);
      absl::StrAppendFormat(&request, "post data: %s\n", body ? *body : "(not JSON)");
    }
    std::cerr << core::RedactSecrets(request) << std::flush;
  }

  pipeline::SourceClient& next_;
};

// Keeps the report of the run, for the figures line that follows the run's
// own line.
class ReportKeeper final : public pipeline::RunObserver {
 public:
  void RunStarted(std::string_view /*pipeline*/) override {}
  void RunEnded(const pipeline::RunReport& report) override {
    std::lock_guard<std::mutex> lock(mutex_);
    report_ = report;
  }
  std::optional<pipeline::RunReport> report() {
    std::lock_guard<std::mutex> lock(mutex_);
    return report_;
  }

 private:
  std::mutex mutex_;
  std::optional<pipeline::RunReport> report_;
};

// The first pipeline of the file named `name`, once the file loads as `run`
// loads it; a zone or pattern that another pipeline cannot build does not
// stop this one. The warnings of `check` go to standard error first.
Result<std::shared_ptr<const pipeline::BuiltPipeline>> FindPipeline(const std::string& configPath,
                                                                    const std::string& name) {
  LoadedPipelines loaded = LoadBuiltPipelines(configPath);
  if (!loaded.ok()) {
    for (const auto& built : loaded.built) {
      if (built->record.Name == name) return built;
    }
    return Fail(loaded.errors.front());
  }
  std::string warnings;
  for (const std::string& warning :
       CheckLoadedPipelines(loaded, configPath, 0, absl::Now()).warnings) {
    warnings += "warning: " + warning + "\n";
  }
  std::cerr << core::RedactSecrets(warnings) << std::flush;
  for (const auto& built : loaded.built) {
    if (built->record.Name == name) return built;
  }
  return Fail(absl::StrFormat("error: no pipeline named \"%s\" in %s", name, configPath));
}

// What a run's records say of the key the pipeline files them under, for
// the operator who tries a pipeline: a primary field that records lack
// (named wrong, an XML attribute named as an element) files them under
// "<nil>", and records of one key replace one another while the run
// succeeds.
std::string KeyWarnings(const config::DataPipeline& record, const pipeline::RunFigures& figures) {
  std::string out;
  const size_t given = figures.records + figures.replaced;
  for (size_t i = 0; i < figures.missingPrimaryFields.size() && i < record.PrimaryFields.size();
       ++i) {
    const size_t missing = figures.missingPrimaryFields[i];
    if (missing == 0) continue;
    out += absl::StrFormat(
        "warning: %s: %d of %d records lack the primary field \"%s\": their keys hold <nil> in "
        "its place\n",
        record.Name, missing, given, absl::CHexEscape(record.PrimaryFields[i]));
  }
  if (figures.replaced > 0) {
    std::vector<std::string> quoted;
    for (const std::string& field : record.PrimaryFields) {
      quoted.push_back("\"" + absl::CHexEscape(field) + "\"");
    }
    out += absl::StrFormat(
        "warning: %s: %d of %d records were replaced by a later record with the same key "
        "(primaryFields %s): the message holds %d\n",
        record.Name, figures.replaced, given, absl::StrJoin(quoted, ", "), figures.records);
  }
  return out;
}

}  // namespace

Result<int> RunOnce(const Options& options, const CommandArgs& args) {
  if (args.plain.size() != 1) return Fail("name exactly one pipeline");
  uint64_t spoolMaxBytes = spool::kDefaultMaxBytes;
  if (auto given = args.values.find("spool-max-bytes"); given != args.values.end()) {
    TOVALO_ASSIGN_OR_RETURN(spoolMaxBytes, cli::ParseSpoolMaxBytes(given->second));
  }
  Result<std::shared_ptr<const pipeline::BuiltPipeline>> found =
      FindPipeline(args.Value("config", cli::defaultConfigFilePath()), args.plain.front());
  if (!found) {
    std::cerr << core::RedactSecrets(found.error().message()) << "\n";
    return 1;
  }
  const std::shared_ptr<const pipeline::BuiltPipeline> built = std::move(*found);
  const std::string stateDir = args.Value("state", "");
  const bool ignoreState = args.switches.contains("ignore-state");
  if (built->record.State && stateDir.empty() && !ignoreState) {
    std::cerr << absl::StrFormat(
        "error loading pipeline configuration: pipeline %s has state and needs a state store: "
        "start with --state DIR (or --ignore-state)\n",
        built->record.Name);
    return 1;
  }

  auto production = std::make_shared<pipeline::ProductionEnvironment>(options.runLimits);
  pipeline::Environment env = production->Get();
  const bool dryRun = args.switches.contains("dry-run");
  // A run by hand reads and commits state like a scheduled one; a dry run
  // only reads it, and --ignore-state starts from the initial value and
  // leaves the store alone.
  std::unique_ptr<state::FileStore> stateStore;
  if (!stateDir.empty() && !ignoreState) {
    Result<std::unique_ptr<state::FileStore>> opened =
        state::FileStore::Open(stateDir, options.crashHook);
    if (!opened) {
      std::cerr << "state: " << opened.error().message() << "\n";
      return 1;
    }
    stateStore = std::move(*opened);
    env.state = stateStore.get();
  }
  env.crashHook = options.crashHook;
  env.readState = !ignoreState;
  env.commitState = !ignoreState && !dryRun;
  // With a spool, the run's message goes behind the ones kept by earlier
  // runs, which are delivered first; no retry follows this one run.
  std::shared_ptr<spool::Spool> spooling;
  if (const std::string dir = args.Value("spool", ""); !dir.empty() && !dryRun) {
    Result<std::shared_ptr<spool::Spool>> opened =
        OpenSpool({.folder = dir, .maxBytes = spoolMaxBytes, .retry = false}, production);
    if (!opened) {
      std::cerr << opened.error().message() << "\n";
      return 1;
    }
    spooling = std::move(*opened);
    spooling->SetTargets({{built->record.Name,
                           {.sendaroUrl = built->record.SendaroUrl,
                            .authData = built->record.SendaroAuthData,
                            .stateful = built->record.State.has_value(),
                            .sendaroTls = built->record.SendaroTls.settings}}},
                         false);
    env.publisher = &spooling->publisher();
  }
  AnnouncingSource announcingSource(*env.source);
  CapturingPublisher capture;
  ObservedPublisher observed(*env.publisher);
  if (dryRun) {
    env.source = &announcingSource;
    env.publisher = &capture;
  } else {
    env.publisher = &observed;
  }
  // The service's own job: the same run and the same line, then the run's
  // figures on a line of their own.
  auto keeper = std::make_shared<ReportKeeper>();
  pipeline::MakePipelineJob(built, env, std::stop_token(), keeper)();
  const std::optional<pipeline::RunReport> report = keeper->report();
  if (report) core::Log(pipeline::FiguresLine(*report));
  if (report) std::cerr << core::RedactSecrets(KeyWarnings(built->record, report->figures));
  // A stateful pipeline with nothing to ask for yet did what it should.
  if (report && report->outcome == pipeline::RunOutcome::kSkipped) return 0;

  if (dryRun) {
    if (!capture.captured()) return 1;
    std::cout << capture.message() << std::flush;
    return 0;
  }
  return observed.published() ? 0 : 1;
}

OperatorCommand OnceCommand() {
  return OperatorCommand{
      .name = "once",
      .usage = "Run the pipeline NAME once now, or show with --dry-run what it would send",
      .argsUsage = "NAME",
      .options =
          {
              {.name = "config",
               .alias = "c",
               .usage = "The `CONFIG_FILE_PATH` of the pipeline file",
               .defaultText = "\"" + cli::defaultConfigFilePath() + "\""},
              {.name = "dry-run",
               .usage = "Make the source request, and write the message to standard output "
                        "instead of sending it",
               .defaultText = "false",
               .isSwitch = true},
              {.name = "spool",
               .usage = "Deliver through the spool in the folder `DIR`, behind the messages it "
                        "keeps"},
              {.name = "spool-max-bytes",
               .usage = "At most `N` bytes in the whole spool",
               .defaultText = std::to_string(spool::kDefaultMaxBytes)},
              {.name = "state",
               .usage = "The state store `DIR` of a pipeline with state: read, and written "
                        "once the message was delivered"},
              {.name = "ignore-state",
               .usage = "Run from the state's initial value and leave the store alone",
               .defaultText = "false",
               .isSwitch = true},
          },
      .optionsAfterArguments = true,
      .run = RunOnce,
  };
}

}  // namespace tovalo::app
