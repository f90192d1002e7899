#pragma once

namespace tovalo::app {

inline constexpr const char* kVersion = "0.0.1-alpha.3";
inline constexpr const char* kProductName = "Tovalo";
inline constexpr const char* kAppServiceBaseUrl = TOVALO_APP_SERVICE_BASE_URL;

// Exit status when the command line only printed help (no command, `help`,
// --help): the request was served, and the service does not start.
inline constexpr int kExitHelpOnly = 0;

// The entry point's flow: the command line, start-up and the wait.
int Main(int argc, char** argv);

}  // namespace tovalo::app
