#include "app/service.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "absl/time/clock.h"
#include "app/loaded_pipelines.h"
#include "app/spool_opening.h"
#include "config/pipeline_file.h"
#include "config/shard.h"
#include "config/tls_settings.h"
#include "core/logger.h"
#include "core/secrets.h"
#include "metrics/endpoint.h"
#include "metrics/rate_limit_families.h"
#include "metrics/registry.h"
#include "metrics/spool_families.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/production_environment.h"
#include "pipeline/rate_limit.h"
#include "pipeline/run.h"
#include "platform/platform.h"
#include "platform/service_manager.h"
#include "schedule/cron_runner.h"
#include "spool/spool.h"
#include "state/file_store.h"
#include "update/updates.h"

namespace tovalo::app {
namespace {

using BuiltPipelines = std::vector<std::shared_ptr<const pipeline::BuiltPipeline>>;
// The pipelines by name; a name the file gives twice holds both, in the
// file's order, and they change together.
using PipelinesByName = std::map<std::string, BuiltPipelines>;

PipelinesByName ByName(const BuiltPipelines& pipelines) {
  PipelinesByName byName;
  for (const auto& built : pipelines) byName[built->record.Name].push_back(built);
  return byName;
}

// With the spool, messages are kept and delivered by pipeline name: two
// pipelines of one name would share a folder and deliver each other's
// messages. Fails naming the first name given more than once.
Status NamesApartForTheSpool(const BuiltPipelines& pipelines) {
  for (const auto& [name, named] : ByName(pipelines)) {
    if (named.size() < 2) continue;
    return Fail(absl::StrFormat(
        "the pipeline name \"%s\" is given to %d pipelines: with --spool messages are kept "
        "and delivered by name, so each pipeline needs a name of its own",
        absl::CHexEscape(name), named.size()));
  }
  return {};
}

bool SameRecords(const BuiltPipelines& a, const BuiltPipelines& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const auto& x, const auto& y) { return x->record == y->record; });
}

// Longer than any start-up line but the schema's report of a large file,
// whose whole text is in the log.
constexpr size_t kMaxStatusBytes = 1000;

// What `systemctl status` shows of the service: the log line, masked, on one
// line, cut at a whole character.
void TellStatus(std::string_view text) {
  std::string line = core::RedactSecrets(text);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  for (char& c : line) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  if (line.size() > kMaxStatusBytes) {
    size_t cut = kMaxStatusBytes;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut) + "...";
  }
  platform::TellServiceManagerStatus(line);
}

// The log directed to a file for as long as this lives; standard error again
// afterwards. Without a path the log stays on standard error.
class LogFileScope {
 public:
  explicit LogFileScope(const std::string& path) : path_(path) {
    if (path.empty()) return;
    Result<std::FILE*> file = platform::OpenAppendFile(path);
    if (!file) {
      const std::string text = "error setting up log file" + file.error().message();
      TellStatus(text);
      core::LogFatal(text);
    }
    file_ = *file;
    core::SetLogOutput(file_);
  }
  ~LogFileScope() {
    if (file_ == nullptr) return;
    core::SetLogOutput(nullptr);
    std::fclose(file_);
  }
  LogFileScope(const LogFileScope&) = delete;
  LogFileScope& operator=(const LogFileScope&) = delete;

  bool ToFile() const { return file_ != nullptr; }

  // Opens the log file's path afresh (after logrotate renamed it) and directs
  // the log there; the old file is closed once no line can reach it. When the
  // path cannot be opened, the log stays where it was and says why.
  void Reopen() {
    if (file_ == nullptr) return;
    Result<std::FILE*> file = platform::OpenAppendFile(path_);
    if (!file) {
      core::Log("error reopening the log file, logging on to the old one: " +
                file.error().message());
      return;
    }
    core::SetLogOutput(*file);
    std::fclose(std::exchange(file_, *file));
  }

 private:
  std::string path_;
  std::FILE* file_ = nullptr;
};

// Every pipeline of the file, built once (zone and schedule); jobs share them
// read-only. Fails with the start-up report's own text.
// With a shard, only its pipelines are built and kept; the whole file is
// still checked, so every member of a fleet refuses a faulty file alike.
// A pipeline with state needs the state store: without one its watermark
// would be lost at the next restart, so the file is refused.
// Shared rate limits come from `limiters`, the service's one registry.
Result<BuiltPipelines> LoadPipelines(const std::string& configPath,
                                     const std::optional<config::Shard>& shard, bool haveStateStore,
                                     pipeline::RateLimiters& limiters) {
  LoadedPipelines loaded = LoadBuiltPipelines(configPath, &limiters);
  if (!loaded.ok()) return Fail(loaded.errors.front());
  for (size_t i = 0; i < loaded.built.size() && !haveStateStore; ++i) {
    if (loaded.built[i]->record.State) {
      return Fail(absl::StrFormat(
          "error loading pipeline configuration: pipelines.%d.state needs a state store: start "
          "with --state DIR",
          i));
    }
  }
  for (const auto& one : loaded.built) {
    for (const auto& [key, tls] :
         {std::pair{"tls", &one->record.Tls}, {"sendaroTls", &one->record.SendaroTls}}) {
      if (*tls && tls->settings->InsecureSkipVerify) {
        core::LogfAt(core::LogLevel::kWarn, "warning: %s: %s", one->record.Name,
                     config::InsecureSkipVerifyWarning(key));
      }
    }
  }
  BuiltPipelines built;
  BuiltPipelines others;
  for (auto& one : loaded.built) {
    const bool mine = !shard || config::InShard(one->record.Name, *shard);
    (mine ? built : others).push_back(std::move(one));
  }
  if (shard) {
    core::Logf("shard %d/%d: %d of %d pipelines run here", shard->index, shard->count,
               static_cast<int>(built.size()), static_cast<int>(built.size() + others.size()));
  }
  return built;
}

// What the service's pipelines run with: the runner that starts them, the
// environment they run over, the service's cancellation, the spool their
// messages go through (none without --spool) and, with a metrics endpoint,
// the registry that counts their runs.
struct Scheduling {
  schedule::CronRunner& runner;
  std::shared_ptr<pipeline::ProductionEnvironment> environment;
  std::stop_token stop;
  std::shared_ptr<spool::Spool> spool;
  std::shared_ptr<metrics::Registry> registry;
  std::shared_ptr<state::Store> state;
  // A test build's crash points; none when shipped.
  state::CrashHook crashHook = {};
};

// Where each pipeline's spooled messages go: its current Sendaro instance,
// credentials and queue TLS settings (the very settings its runs use, with
// their shared context). A name given twice delivers as its first pipeline.
std::map<std::string, spool::DeliveryTarget> SpoolTargets(const BuiltPipelines& pipelines) {
  std::map<std::string, spool::DeliveryTarget> targets;
  for (const auto& built : pipelines) {
    targets.emplace(built->record.Name,
                    spool::DeliveryTarget{.sendaroUrl = built->record.SendaroUrl,
                                          .authData = built->record.SendaroAuthData,
                                          .stateful = built->record.State.has_value(),
                                          .sendaroTls = built->record.SendaroTls.settings});
  }
  return targets;
}

// The spool at --spool, delivering to the environment's queue; none without
// the option.
Result<std::shared_ptr<spool::Spool>> OpenServiceSpool(
    const cli::Config& settings, const std::shared_ptr<pipeline::ProductionEnvironment>& env) {
  if (settings.SpoolDir.empty()) return nullptr;
  // The retry schedule reads the clock the runner and the runs read.
  spool::SpoolOptions spoolOptions{.folder = settings.SpoolDir, .clock = env->Get().clock};
  if (settings.SpoolMaxBytes > 0) spoolOptions.maxBytes = settings.SpoolMaxBytes;
  return OpenSpool(spoolOptions, env);
}

Status SchedulePipeline(const Scheduling& on,
                        const std::shared_ptr<const pipeline::BuiltPipeline>& built) {
  // Jobs may still be running when the runner is gone, so each holds the
  // environment it runs over.
  pipeline::Environment env = on.environment->Get();
  if (on.spool) env.publisher = &on.spool->publisher();
  env.state = on.state.get();
  env.crashHook = on.crashHook;
  auto job = [environment = on.environment, spool = on.spool, state = on.state,
              run = pipeline::MakePipelineJob(built, env, on.stop, on.registry)] { run(); };
  if (on.registry) on.registry->Track(built->record.Name);
  // The pattern was parsed and checked once, when the pipeline was built.
  on.runner.AddCron(built->schedule, std::move(job), built->record.Name,
                    // Two runs of a stateful pipeline would read the same
                    // watermark, and the slower could move it back.
                    built->record.State ? std::optional<int>(1) : built->record.MaxConcurrentRuns);
  return {};
}

// The pipeline file read again: every start-up check passes before anything
// changes; then removed pipelines stop starting runs (those in flight end on
// their own), added ones are scheduled, and a changed one is replaced, so its
// new form holds from its next due time.
// A shared rate limit that is unchanged keeps its requests: the pipelines
// still running hold its limiter while the file is loaded again.
void ReloadPipelines(const cli::Config& settings, const Scheduling& on, BuiltPipelines& running,
                     pipeline::RateLimiters& limiters) {
  Result<BuiltPipelines> loaded =
      LoadPipelines(settings.ConfigPath, settings.Shard, !settings.StateDir.empty(), limiters);
  if (loaded && on.spool) {
    if (Status apart = NamesApartForTheSpool(*loaded); !apart) loaded = Fail(apart.error());
  }
  if (!loaded) {
    core::Log(loaded.error().message());
    core::Log(core::LogLevel::kWarn, "reload refused: every pipeline keeps running as before");
    return;
  }
  const PipelinesByName before = ByName(running);
  const PipelinesByName after = ByName(*loaded);
  int added = 0, removed = 0, changed = 0, unchanged = 0;
  // The jobs of removed and changed pipelines go first, all at once; their
  // runs in flight end on their own and still count for their names.
  std::set<std::string, std::less<>> replaced;
  std::vector<const BuiltPipelines*> toSchedule;
  BuiltPipelines next;
  std::vector<std::string> gone;
  for (const auto& [name, pipelines] : before) {
    if (after.contains(name)) continue;
    replaced.insert(name);
    gone.push_back(name);
    ++removed;
  }
  for (const auto& [name, pipelines] : after) {
    auto old = before.find(name);
    if (old != before.end() && SameRecords(old->second, pipelines)) {
      next.insert(next.end(), old->second.begin(), old->second.end());
      ++unchanged;
      continue;
    }
    if (old != before.end()) {
      replaced.insert(name);
      ++changed;
    } else {
      ++added;
    }
    toSchedule.push_back(&pipelines);
  }
  on.runner.RemoveCrons(replaced);
  // A removed pipeline's series go with it: left behind, they would keep an
  // alert about it firing.
  if (on.registry) {
    for (const std::string& name : gone) on.registry->Forget(name);
  }
  for (const BuiltPipelines* pipelines : toSchedule) {
    for (const auto& built : *pipelines) {
      if (Status scheduled = SchedulePipeline(on, built); !scheduled) {
        core::Log(scheduled.error().message());
      }
      next.push_back(built);
    }
  }
  running = std::move(next);
  if (on.spool) on.spool->SetTargets(SpoolTargets(running), true);
  core::Logf("reloaded: %d added, %d removed, %d changed, %d unchanged", added, removed, changed,
             unchanged);
}

// How long a stop waits for the threads of ended runs to let go of what the
// runs held; it takes microseconds unless the machine is starved.
constexpr absl::Duration kReleaseLimit = absl::Seconds(5);

// Ends the process at once, naming the runs that are still in flight.
[[noreturn]] void StopNow(schedule::CronRunner& runner) {
  const std::vector<std::string> names = runner.LabelsInFlight();
  const std::string text = absl::StrFormat("stopping now: %d runs still in progress: %s",
                                           runner.RunsInFlight(), absl::StrJoin(names, ", "));
  TellStatus(text);
  core::LogFatal(text);
}

// Everything the running service holds, in the order it is opened; members
// are destroyed in the reverse order, the runner's thread first.
struct Service {
  // The limiters of shared rate limits, kept from load to load.
  std::shared_ptr<pipeline::RateLimiters> rateLimiters = std::make_shared<pipeline::RateLimiters>();
  std::optional<update::BackgroundTask> versionCheck;
  BuiltPipelines running;
  std::shared_ptr<metrics::Registry> registry;
  std::unique_ptr<metrics::Endpoint> endpoint;
  std::shared_ptr<schedule::CronRunner> runner;
  std::shared_ptr<pipeline::ProductionEnvironment> environment;
  std::shared_ptr<spool::Spool> spool;
  std::shared_ptr<state::Store> stateStore;
  std::optional<Scheduling> scheduling;
  std::jthread runnerThread;
  std::optional<std::stop_callback<std::function<void()>>> cancelRunner;
};

using StartupFailure = std::function<void(const std::string&)>;

// Opens the service: the new-version check, the pipelines, the metrics
// endpoint, the runner, the environment, the spool and the state store; then
// schedules every pipeline and starts the runner's loop on its own thread.
// Any failure is fatal through `fail`.
void Open(Service& service, const Options& options, const cli::Config& settings,
          std::stop_token stop, const StartupFailure& fail) {
  // The periodic new-version check: its first check comes one interval from
  // now. It stops after the runner and before the log file is closed.
  if (!settings.NoUpdateCheck) {
    service.versionCheck.emplace(update::MakeNewVersionCheckTask(
        settings.AppServiceBaseUrl, settings.Version, settings.ProductName,
        update::kNewVersionCheckInterval, options.appServiceLimits));
  }

  Result<BuiltPipelines> loaded = LoadPipelines(settings.ConfigPath, settings.Shard,
                                                !settings.StateDir.empty(), *service.rateLimiters);
  if (!loaded) fail(loaded.error().message());
  service.running = std::move(*loaded);

  // One wall clock for the registry, the runner and the runs.
  core::Clock& clock = core::SystemClock();
  // The metrics endpoint, when asked for, listens before any run starts, so
  // that an address it cannot have ends the start-up.
  if (settings.MetricsAddress) {
    service.registry = std::make_shared<metrics::Registry>(settings.Version, clock);
    Result<std::unique_ptr<metrics::Endpoint>> started =
        metrics::Endpoint::Start(*settings.MetricsAddress, service.registry);
    if (!started) fail("error starting the metrics endpoint: " + started.error().message());
    service.endpoint = std::move(*started);
  }
  const std::shared_ptr<metrics::Registry>& registry = service.registry;

  schedule::CronRunnerOptions runnerOptions{.maxRuns = settings.MaxRuns,
                                            .idleLimit = options.idleWorkerLimit};
  if (registry) {
    runnerOptions.onSkip = [registry](const std::string& label, schedule::SkipReason reason,
                                      const std::string& error, absl::Duration waited) {
      // Filled member by member: g++ 12 at -O3 takes the strings of a
      // designated initializer here for unset.
      pipeline::RunReport report;
      report.pipeline = label;
      report.outcome = pipeline::RunOutcome::kSkipped;
      report.wait = waited;
      report.error = error;
      report.skipReason = reason;
      registry->RunEnded(report);
    };
  }
  service.runner =
      std::make_shared<schedule::CronRunner>(clock, absl::Seconds(1), std::move(runnerOptions));
  if (registry) {
    registry->AddCollector([waiting = service.runner->WaitingCounter()](std::string& out) {
      metrics::AppendRunsWaitingFamily(out, waiting());
    });
  }
  pipeline::EnvironmentLimits runLimits = options.runLimits;
  if (settings.MaxDecodeMemory > 0) runLimits.decodeMemoryBytes = settings.MaxDecodeMemory;
  service.environment = std::make_shared<pipeline::ProductionEnvironment>(runLimits, clock);
  Result<std::shared_ptr<spool::Spool>> spool = OpenServiceSpool(settings, service.environment);
  if (!spool) fail(spool.error().message());
  service.spool = std::move(*spool);
  if (service.spool) {
    if (Status apart = NamesApartForTheSpool(service.running); !apart) {
      fail(apart.error().message());
    }
  }
  if (registry) {
    registry->AddCollector([limiters = service.rateLimiters](std::string& out) {
      metrics::AppendRateLimitFamilies(limiters->Figures(), out);
    });
  }
  if (registry && service.spool) {
    // The registry may outlive the spool by a scrape in flight; the
    // collector holds what it reads.
    registry->AddPiecedCollector([spooled = service.spool] {
      return metrics::SpoolFamiliesWriter(
          [spooled](const std::optional<std::string>& after, size_t limit) {
            return spooled->Figures(after, limit);
          });
    });
  }
  if (!settings.StateDir.empty()) {
    Result<std::unique_ptr<state::FileStore>> opened =
        state::FileStore::Open(settings.StateDir, options.crashHook);
    if (!opened) fail("state: " + opened.error().message());
    service.stateStore = std::move(*opened);
  }
  service.scheduling.emplace(Scheduling{*service.runner, service.environment, stop, service.spool,
                                        registry, service.stateStore, options.crashHook});
  for (const auto& built : service.running) {
    if (Status scheduled = SchedulePipeline(*service.scheduling, built); !scheduled) {
      fail(scheduled.error().message());
    }
  }

  // The runner's loop on its own thread. The service's cancellation asks the
  // loop to end; the thread is joined before the version check and the log
  // file close.
  service.runnerThread = std::jthread([runner = service.runner](std::stop_token ownStop) {
    const std::stop_callback stopLoop(ownStop, [&runner] { runner->Stop(); });
    runner->Start();
  });
  service.cancelRunner.emplace(
      stop, std::function<void()>([&service] { service.runnerThread.request_stop(); }));

  core::Log("Started Tovalo...Just sit and relax");
  TellStatus("Started Tovalo...Just sit and relax");
  // Messages left by an earlier life are retried from now on.
  if (service.spool) service.spool->SetTargets(SpoolTargets(service.running), true);
  if (service.endpoint) service.endpoint->SetHealth(metrics::Health::kRunning);
}

// Serves the operator's signals on this thread until the service's
// cancellation (false) or a stop signal (true).
bool Serve(Service& service, const cli::Config& settings, std::stop_token stop,
           LogFileScope& logFile) {
  while (!stop.stop_requested()) {
    switch (platform::WaitForServiceSignal(std::chrono::milliseconds(250))) {
      case platform::ServiceSignal::kNone:
        break;
      case platform::ServiceSignal::kReload:
        logFile.Reopen();
        ReloadPipelines(settings, *service.scheduling, service.running, *service.rateLimiters);
        break;
      case platform::ServiceSignal::kStop:
        return true;
    }
  }
  return false;
}

// Ends the service. After the cancellation: the runner stops and the runs
// end at their next stage. After a stop signal, the graceful stop: no new
// run, the runs in flight end on their own within the shutdown timeout; a
// second signal or the timeout ends them at once.
void Drain(Service& service, const cli::Config& settings, bool stopSignal, LogFileScope& logFile) {
  schedule::CronRunner& runner = *service.runner;
  spool::Spool* spool = service.spool.get();
  if (!stopSignal) {
    if (spool) spool->StopRetrying();
    service.runnerThread.request_stop();
    service.runnerThread.join();
    runner.AwaitRunsReleased(kReleaseLimit);
    return;
  }

  if (service.endpoint) service.endpoint->SetHealth(metrics::Health::kStopping);
  core::Log("Stopping Tovalo...");
  TellStatus("Stopping Tovalo...");
  // A spool delivery in flight is waited for like a run.
  const auto retrying = [spool] { return spool != nullptr && spool->Retrying(); };
  if (spool) spool->RequestStopRetrying();
  service.runnerThread.request_stop();
  service.runnerThread.join();
  const absl::Time deadline = absl::Now() + settings.ShutdownTimeout;
  while (runner.RunsInFlight() > 0 || retrying()) {
    const absl::Duration left = deadline - absl::Now();
    if (left <= absl::ZeroDuration()) StopNow(runner);
    const auto wait =
        std::chrono::milliseconds(std::clamp<int64_t>(absl::ToInt64Milliseconds(left), 1, 100));
    switch (platform::WaitForServiceSignal(wait)) {
      case platform::ServiceSignal::kStop:
        StopNow(runner);
      case platform::ServiceSignal::kReload:
        // A rotated log is still followed while stopping; the pipelines are not
        // reloaded any more.
        logFile.Reopen();
        break;
      case platform::ServiceSignal::kNone:
        break;
    }
  }
  // A run has ended once it counts no more, but its thread may still be
  // letting go of what it held (its pipeline, connections, the environment):
  // the process must not tear those down beside it.
  runner.AwaitRunsReleased(kReleaseLimit);
  if (spool) spool->StopRetrying();
  service.versionCheck.reset();
  core::Log("Tovalo stopped");
  TellStatus("Tovalo stopped");
}

}  // namespace

int StartService(const Options& options, const cli::Config& settings, std::stop_token stop) {
  // First, so that every thread started below inherits the held signals and
  // they reach only this thread's waits.
  const platform::ServiceSignalScope signals;
  core::SetLogFormat(settings.LogFormat);
  LogFileScope logFile(settings.LogFilePath);

  // A start-up failure also reaches standard error when the log goes to a
  // file, so that a supervisor's journal shows why the service did not start.
  const StartupFailure fail = [&logFile](const std::string& text) {
    if (logFile.ToFile()) {
      std::string line = core::RedactSecrets(text);
      if (!line.ends_with('\n')) line += '\n';
      std::fwrite(line.data(), 1, line.size(), stderr);
      std::fflush(stderr);
    }
    // A supervisor that restarts the service shows its own lines after the
    // failed start's: its status line keeps the cause in view.
    TellStatus(text);
    core::LogFatal(text);
  };

  Service service;
  Open(service, options, settings, stop, fail);
  const bool stopSignal = Serve(service, settings, stop, logFile);
  Drain(service, settings, stopSignal, logFile);
  return 0;
}

}  // namespace tovalo::app
