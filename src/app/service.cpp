#include "app/service.h"

#include <cstdio>
#include <functional>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/logger.h"
#include "config/pipeline_file.h"
#include "pipeline/run.h"
#include "core/time_zone.h"
#include "platform/platform.h"
#include "schedule/cron_runner.h"
#include "update/updates.h"

namespace tovalo::app {
namespace {

// Steps registered for the way out run in the reverse order of their
// registration when the service's flow is left. A fatal line ends the process
// without them.
class WayOut {
 public:
  WayOut() = default;
  WayOut(const WayOut&) = delete;
  WayOut& operator=(const WayOut&) = delete;
  ~WayOut() {
    for (auto step = steps_.rbegin(); step != steps_.rend(); ++step) (*step)();
  }
  void Register(std::function<void()> step) { steps_.push_back(std::move(step)); }

 private:
  std::vector<std::function<void()>> steps_;
};

}  // namespace

int StartService(const lib::Config& config, std::stop_source cancellation) {
  // Declared before the way out so that its join comes after the runner's
  // Stop has run.
  std::jthread runnerTask;
  WayOut wayOut;

  if (!config.LogFilePath.empty()) {
    Result<std::FILE*> file = platform::OpenAppendFile(config.LogFilePath);
    if (!file) log::Fatal("error setting up log file" + file.error().message());
    std::FILE* logFile = *file;
    wayOut.Register([logFile] {
      log::SetOutput(nullptr);
      std::fclose(logFile);
    });
    log::SetOutput(logFile);
  }

  // The periodic new-version check: its first check comes one interval from
  // now. It is stopped after the runner and before the log file is closed.
  auto versionCheck = std::make_shared<utils::BackgroundTask>(
      utils::MakeNewVersionCheckTask(config.AppServiceBaseUrl, config.Version, config.ProductName,
                                     utils::kNewVersionCheckInterval));
  wayOut.Register([versionCheck] { versionCheck->Stop(); });

  Result<std::vector<pipelines::DataPipeline>> loaded = pipelines::GetPipelines(config.ConfigPath);
  if (!loaded) log::Fatal("error loading pipeline configuration" + loaded.error().message());

  auto runner = std::make_shared<utils::CronRunner>();
  for (const pipelines::DataPipeline& pipeline : *loaded) {
    auto copy = std::make_shared<const pipelines::DataPipeline>(pipeline);
    Result<absl::TimeZone> zone = lib::LoadLocation(copy->Timezone);
    if (!zone) {
      log::Fatal(absl::StrFormat("error loading timezone for pipeline %s", copy->Name) +
                 zone.error().message());
    }
    auto job = pipelines::MakePipelineJob(copy, cancellation.get_token());
    // A pipeline whose pattern the runner refuses must not be dropped in
    // silence: the service does not start without it.
    if (Status added = runner->AddCron(copy->CronPattern, *zone, std::move(job), copy->Name);
        !added) {
      log::Fatal(
          absl::StrFormat("error scheduling pipeline %s: %s", copy->Name, added.error().message()));
    }
  }

  // The task group: its one task is the runner's loop.
  runnerTask = std::jthread([runner] { runner->Start(); });
  wayOut.Register([runner] { runner->Stop(); });

  log::Print("Started Tovalo...Just sit and relax");
  runnerTask.join();
  cancellation.request_stop();
  return 0;
}

}  // namespace tovalo::app
