#pragma once

#include "core/build_info.h"

namespace tovalo::app {

// Exit status when the command line only printed help (no command, `help`,
// --help): the request was served, and the service does not start.
inline constexpr int kExitHelpOnly = 0;

// The entry point's flow: the command line, start-up and the wait.
int Main(int argc, char** argv);

}  // namespace tovalo::app
