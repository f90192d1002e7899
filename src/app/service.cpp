#include "app/service.h"

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "config/pipeline_file.h"
#include "core/logger.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/environment.h"
#include "pipeline/run.h"
#include "platform/platform.h"
#include "schedule/cron_runner.h"
#include "update/updates.h"

namespace tovalo::app {
namespace {

// The log directed to a file for as long as this lives; standard error again
// afterwards. Without a path the log stays on standard error.
class LogFileScope {
 public:
  explicit LogFileScope(const std::string& path) {
    if (path.empty()) return;
    Result<std::FILE*> file = platform::OpenAppendFile(path);
    if (!file) log::Fatal("error setting up log file" + file.error().message());
    file_ = *file;
    log::SetOutput(file_);
  }
  ~LogFileScope() {
    if (file_ == nullptr) return;
    log::SetOutput(nullptr);
    std::fclose(file_);
  }
  LogFileScope(const LogFileScope&) = delete;
  LogFileScope& operator=(const LogFileScope&) = delete;

 private:
  std::FILE* file_ = nullptr;
};

// Every pipeline of the file, built once; jobs share them read-only.
std::vector<std::shared_ptr<const pipeline::BuiltPipeline>> LoadPipelines(
    const std::string& configPath) {
  Result<std::vector<pipelines::DataPipeline>> loaded = pipelines::GetPipelines(configPath);
  if (!loaded) log::Fatal("error loading pipeline configuration" + loaded.error().message());
  std::vector<std::shared_ptr<const pipeline::BuiltPipeline>> built;
  built.reserve(loaded->size());
  for (pipelines::DataPipeline& record : *loaded) {
    Result<pipeline::BuiltPipeline> one = pipeline::BuildPipeline(std::move(record));
    if (!one) log::Fatal(one.error().message());
    built.push_back(std::make_shared<const pipeline::BuiltPipeline>(std::move(*one)));
  }
  return built;
}

}  // namespace

int StartService(const Options& options, const lib::Config& settings, std::stop_token stop) {
  const LogFileScope logFile(settings.LogFilePath);

  // The periodic new-version check: its first check comes one interval from
  // now. It stops (as it goes out of scope) after the runner and before the
  // log file is closed.
  const utils::BackgroundTask versionCheck(utils::MakeNewVersionCheckTask(
      settings.AppServiceBaseUrl, settings.Version, settings.ProductName,
      utils::kNewVersionCheckInterval, options.appServiceLimits));

  const auto pipelines = LoadPipelines(settings.ConfigPath);

  // Jobs may still be running when the runner is gone, so each holds the
  // environment it runs over.
  const auto environment = std::make_shared<pipeline::ProductionEnvironment>(options.runLimits);
  auto runner = std::make_shared<utils::CronRunner>();
  for (const auto& built : pipelines) {
    auto job = [environment, run = pipeline::MakePipelineJob(built, environment->Get(), stop)] {
      run();
    };
    // The pattern was checked when the pipeline was built; a refusal here
    // would still not be dropped in silence.
    if (Status added = runner->AddCron(built->record.CronPattern, built->zone, std::move(job),
                                       built->record.Name);
        !added) {
      log::Fatal(absl::StrFormat("error scheduling pipeline %s: %s", built->record.Name,
                                 added.error().message()));
    }
  }

  // The runner's loop on its own thread. Leaving this scope, or the service's
  // cancellation, asks the loop to end; the thread is joined before the
  // version check and the log file close.
  std::jthread runnerThread([runner](std::stop_token ownStop) {
    const std::stop_callback stopLoop(ownStop, [&runner] { runner->Stop(); });
    runner->Start();
  });
  const std::stop_callback cancelRunner(stop, [&runnerThread] { runnerThread.request_stop(); });

  log::Print("Started Tovalo...Just sit and relax");
  runnerThread.join();
  return 0;
}

}  // namespace tovalo::app
