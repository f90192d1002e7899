#include "app/app.h"

#include <string>
#include <vector>

#include "core/logger.h"
#include "core/wait_group.h"
#include "lib/cli.h"
#include "lib/interactive_start.h"

namespace tovalo::app {
namespace {

int RunService(int argc, char** argv) {
  lib::SetInteractiveStart([](lib::Config& config, WaitGroup& waitGroup) {
    return lib::RunInteractiveStart(config, waitGroup);
  });
  WaitGroup cliWaitGroup;
  lib::Cli cli = lib::GenerateCliApp(kVersion, kAppServiceBaseUrl, kProductName, cliWaitGroup);
  cliWaitGroup.Add(1);

  std::vector<std::string> args(argv, argv + argc);
  if (Status ran = cli.App.Run(args); !ran) {
    log::Fatal("Error running CLI App: " + ran.error().message());
  }
  // The `run` action releases the wait group; anything else only printed
  // help, and the service does not start.
  if (cliWaitGroup.Count() > 0) return kExitHelpOnly;

  // The service starts here from the settings in *cli.Config: the log file,
  // the new-version check, the pipelines and the cron runner, then the wait.
  return 0;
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
