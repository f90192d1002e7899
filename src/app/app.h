#pragma once

#include "app/options.h"

namespace tovalo::app {

// Exit status when the command line only printed help (no command, `help`,
// --help): the request was served, and the service does not start.
inline constexpr int kExitHelpOnly = 0;

// Main
//
// The entry point's flow: parses the command line (argv[0] first) with the
// one parser and runs the command it names: `run`, the service, with
// `options`; or one of the operator's commands (`check`, `once`, `schema`,
// `version`, also `--version`), which answer without starting anything. A
// usage error of an operator's command is status kExitUsage. Returns the
// exit status; a fatal start-up failure ends the process with status 1
// instead, after its log line.
int Main(int argc, char** argv, const Options& options = {});

}  // namespace tovalo::app
