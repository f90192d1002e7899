#include "app/app.h"

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "app/check_command.h"
#include "app/command_args.h"
#include "app/once_command.h"
#include "app/schema_command.h"
#include "app/service.h"
#include "app/state_command.h"
#include "app/version_command.h"
#include "cli/cli.h"
#include "cli/interactive_start.h"
#include "core/logger.h"
#include "platform/platform.h"
#include "schedule/schedule.h"

namespace tovalo::app {
namespace {

// The operator's commands: each answers at once, without the service's
// start-up. They are registered with the one command line after `run`, and
// listed after its `help` line, whose text users and scripts rely on.
std::vector<OperatorCommand> OperatorCommands() {
  return {CheckCommand(), OnceCommand(), SchemaCommand(), StateCommand(), VersionCommand()};
}

// The command line's entry of an operator's command: its options fill `args`,
// and its action names the command in `chosen` for the caller to run.
cli::CliCommand CommandLineOf(const OperatorCommand& command,
                              const std::shared_ptr<CommandArgs>& args,
                              const OperatorCommand** chosen) {
  cli::CliCommand line;
  line.Name = command.name;
  line.Usage = command.usage;
  line.ArgsUsage = command.argsUsage;
  line.OptionsAfterArguments = command.optionsAfterArguments;
  line.UsageErrorsToErr = true;
  line.ListedAfterHelp = true;
  for (const CommandOption& option : command.options) {
    cli::CliFlag flag;
    flag.Name = option.name;
    flag.Alias = option.alias;
    flag.Usage = option.usage;
    flag.DefaultText = option.defaultText;
    if (option.isSwitch) {
      flag.SetSwitch = [args, name = option.name](bool on) {
        if (on) {
          args->switches.insert(name);
        } else {
          args->switches.erase(name);
        }
      };
    } else {
      flag.SetText = [args, name = option.name](const std::string& value) {
        args->values[name] = value;
      };
    }
    line.Flags.push_back(std::move(flag));
  }
  line.Action = [args, &command, chosen](const cli::CliContext& context) {
    args->plain = context.Args;
    *chosen = &command;
    return Status{};
  };
  return line;
}

int RunMain(int argc, char** argv, const Options& options) {
  cli::Cli cli =
      cli::GenerateCliApp(options.version, options.appServiceBaseUrl, options.productName,
                          [&options](const cli::Config& settings) {
                            return cli::RunInteractiveStart(settings, options.appServiceLimits);
                          });
  const std::vector<OperatorCommand> operatorCommands = OperatorCommands();
  auto operatorArgs = std::make_shared<CommandArgs>();
  const OperatorCommand* chosenOperator = nullptr;
  for (const OperatorCommand& command : operatorCommands) {
    cli.App.Commands.push_back(CommandLineOf(command, operatorArgs, &chosenOperator));
  }
  cli.App.VersionAction = [&] {
    for (const OperatorCommand& command : operatorCommands) {
      if (command.name == "version") chosenOperator = &command;
    }
  };
  const auto isOperator = [&](const cli::CliCommand* command) {
    return command != nullptr &&
           std::any_of(operatorCommands.begin(), operatorCommands.end(),
                       [command](const OperatorCommand& c) { return c.name == command->Name; });
  };

  std::vector<std::string> args(argv, argv + argc);
  if (Status ran = cli.App.Run(args); !ran) {
    // The parser has shown the usage error with the command's help.
    if (isOperator(cli.App.Chosen())) return kExitUsage;
    core::LogFatal("Error running CLI App: " + ran.error().message());
  }
  if (chosenOperator != nullptr) {
    Result<int> status = chosenOperator->run(options, *operatorArgs);
    if (status) return *status;
    // A value the command refused: shown as the parser shows its own.
    std::cerr << "Incorrect Usage: " << status.error().message() << "\n\n"
              << cli.App.CommandHelp(*cli.App.FindCommand(chosenOperator->name)) << std::flush;
    return kExitUsage;
  }
  if (cli.Config->ChosenCommand != "run") return kExitHelpOnly;

  // The service's cancellation: every job and every run in flight consult it.
  // Nothing requests it yet while the service runs; it is requested once the
  // command is over, so that work still in flight ends at its next stage.
  std::stop_source cancellation;
  int status;
  {
    struct RequestStopOnExit {
      std::stop_source& source;
      ~RequestStopOnExit() { source.request_stop(); }
    } requestStop{cancellation};
    status = StartService(options, *cli.Config, cancellation.get_token());
  }
  // The service has stopped in order: its runs, deliveries and files are
  // done with, and its log is closed. Idle threads of its worker pool may
  // still be ending, each running its libraries' thread exit handlers; the
  // process's own teardown beside them is a race. With https sources it
  // corrupted the heap at stop ("double free or corruption"): the TLS
  // library's exit cleanup freed what an ending thread's TLS state freed
  // too. Nothing is left for that teardown to do.
  platform::EndProcess(status);
}

}  // namespace

int Main(int argc, char** argv, const Options& given) {
  Options options = given;
  // The operator's choice of app service for every start of this host,
  // before the build's; --app-service-url still overrides it.
  if (const char* url = std::getenv("TOVALO_APP_SERVICE_URL"); url != nullptr && *url != '\0') {
    options.appServiceBaseUrl = cli::TrimAppServiceUrl(url);
  }
  // The crash guard: a failure that nothing on this flow handled. Whatever the
  // flow had opened has been closed by the time this runs.
  try {
    // A file that grows past `ulimit -f` (a spool message, the log) fails
    // that write with a line; the signal would end the service silently.
    platform::IgnoreFileSizeLimitSignal();
    return RunMain(argc, argv, options);
  } catch (...) {
    core::LogFatal("Unexpected Error caused a crash. Contact Quillonex.");
  }
}

}  // namespace tovalo::app
