#include "app/app.h"

#include <cstdlib>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/check_command.h"
#include "app/once_command.h"
#include "app/service.h"
#include "app/state_command.h"
#include "app/version_command.h"
#include "cli/cli.h"
#include "cli/interactive_start.h"
#include "core/logger.h"
#include "schedule/schedule.h"

namespace tovalo::app {
namespace {

// One command of the program: the name the command line gives it and the
// function that carries it out once its options are parsed and its start-up
// checks passed. Returns the exit status.
struct Command {
  std::string_view name;
  int (*run)(const Options& options, const lib::Config& settings, std::stop_token stop);
};

int RunCommand(const Options& options, const lib::Config& settings, std::stop_token stop) {
  return StartService(options, settings, std::move(stop));
}

// The table of commands; the command line's own help is the parser's.
constexpr Command kCommands[] = {
    {"run", RunCommand},
};

// The operator's commands: each reads its own arguments and answers at once,
// without the service's start-up. They stay out of the command line's help,
// whose text users and scripts rely on.
struct OperatorCommand {
  std::string_view name;
  int (*run)(const Options& options, const std::vector<std::string>& args);
};

constexpr OperatorCommand kOperatorCommands[] = {
    {"version", VersionCommand},
    {"--version", VersionCommand},
    {"check", CheckCommand},
    {"once", OnceCommand},
    {"state", StateCommand},
};

const OperatorCommand* FindOperatorCommand(int argc, char** argv) {
  if (argc < 2) return nullptr;
  for (const OperatorCommand& command : kOperatorCommands) {
    if (command.name == argv[1]) return &command;
  }
  return nullptr;
}

const Command* FindCommand(std::string_view name) {
  for (const Command& command : kCommands) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

int RunMain(int argc, char** argv, const Options& options) {
  if (const OperatorCommand* command = FindOperatorCommand(argc, argv)) {
    return command->run(options, std::vector<std::string>(argv + 2, argv + argc));
  }
  lib::Cli cli =
      lib::GenerateCliApp(options.version, options.appServiceBaseUrl, options.productName,
                          [&options](const lib::Config& settings) {
                            return lib::RunInteractiveStart(settings, options.appServiceLimits);
                          });

  std::vector<std::string> args(argv, argv + argc);
  if (Status ran = cli.App.Run(args); !ran) {
    log::Fatal("Error running CLI App: " + ran.error().message());
  }
  const Command* command = FindCommand(cli.Config->ChosenCommand);
  if (command == nullptr) return kExitHelpOnly;

  // The service's cancellation: every job and every run in flight consult it.
  // Nothing requests it yet while the service runs; it is requested once the
  // command is over, so that work still in flight ends at its next stage.
  std::stop_source cancellation;
  struct RequestStopOnExit {
    std::stop_source& source;
    ~RequestStopOnExit() { source.request_stop(); }
  } requestStop{cancellation};
  return command->run(options, *cli.Config, cancellation.get_token());
}

}  // namespace

int Main(int argc, char** argv, const Options& given) {
  Options options = given;
  // The operator's choice of app service for every start of this host,
  // before the build's; --app-service-url still overrides it.
  if (const char* url = std::getenv("TOVALO_APP_SERVICE_URL"); url != nullptr && *url != '\0') {
    options.appServiceBaseUrl = lib::TrimAppServiceUrl(url);
  }
  // The crash guard: a failure that nothing on this flow handled. Whatever the
  // flow had opened has been closed by the time this runs.
  try {
    // The pipeline file's report explains a refused cron pattern in the
    // scheduler's own words.
    utils::InstallCronPatternCheck();
    return RunMain(argc, argv, options);
  } catch (...) {
    log::Fatal("Unexpected Error caused a crash. Contact Quillonex.");
  }
}

}  // namespace tovalo::app
