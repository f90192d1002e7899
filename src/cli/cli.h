#pragma once

#include <functional>
#include <string>

#include "core/error.h"
#include "core/wait_group.h"
#include "cli/run_settings.h"

namespace tovalo::lib {

// Builds the command line of the service: the application named
// "<productName> v<version>" with its one command `run` and the options
// --config/-c, --daemon/-d and --log/-l bound to the fields of the returned
// Config. The `run` action keeps references to that Config and to `waitGroup`
// (which must outlive the application); this function does not touch the wait
// group itself.
//
// The `run` action:
//  - daemon mode: an empty LogFilePath becomes defaultLogFilePath(); the wait
//    group is released; success.
//  - interactive mode: the interactive start (see SetInteractiveStart) runs
//    and its result is the action's result. It releases the wait group only
//    when its start-up checks succeed.
[[nodiscard]] Cli GenerateCliApp(const std::string& version, const std::string& appServiceBaseUrl,
                                 const std::string& productName, WaitGroup& waitGroup);

// The interactive start: given the settings and the wait group, it runs the
// start-up checks and releases the wait group when they succeed.
using InteractiveStart = std::function<Status(Config&, WaitGroup&)>;

// Installs the interactive start used by every later `run` action in
// interactive mode; nullptr restores the built-in one, which fails with
// "interactive start is not available in this build; start with --daemon".
void SetInteractiveStart(InteractiveStart start);

}  // namespace tovalo::lib
