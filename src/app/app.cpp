#include "app/app.h"

#include <string>
#include <vector>

#include "app/service.h"
#include "core/logger.h"
#include "core/wait_group.h"
#include "cli/cli.h"
#include "cli/interactive_start.h"

namespace tovalo::app {
namespace {

int RunService(int argc, char** argv) {
  lib::SetInteractiveStart([](lib::Config& config, WaitGroup& waitGroup) {
    return lib::RunInteractiveStart(config, waitGroup);
  });
  WaitGroup cliWaitGroup;
  // The service's cancellation: shared by every job, consulted by no stage.
  std::stop_source cancellation;
  lib::Cli cli = lib::GenerateCliApp(build::kVersion, build::kAppServiceBaseUrl, build::kProductName, cliWaitGroup);
  cliWaitGroup.Add(1);

  std::vector<std::string> args(argv, argv + argc);
  if (Status ran = cli.App.Run(args); !ran) {
    log::Fatal("Error running CLI App: " + ran.error().message());
  }
  // The `run` action releases the wait group; anything else only printed
  // help, and the service does not start.
  if (cliWaitGroup.Count() > 0) return kExitHelpOnly;

  return StartService(*cli.Config, cancellation);
}

}  // namespace

int Main(int argc, char** argv) {
  // The crash guard: a failure that nothing on this flow handled. Whatever the
  // flow had opened has been closed by the time this runs.
  try {
    return RunService(argc, argv);
  } catch (...) {
    log::Fatal("Unexpected Error caused a crash. Contact Quillonex.");
  }
}

}  // namespace tovalo::app
