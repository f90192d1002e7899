/*
 * Prints the product, its version and the build facts, and describes this as a command for the
 * table.
 */
#include "app/version_command.h"

#include <cstdio>

#include "absl/strings/str_format.h"
#include "core/build_info.h"

namespace tovalo::app {

Result<int> RunVersion(const Options& options, const CommandArgs& args) {
  // Refused before anything is printed, so a failed call leaves standard output empty.
  if (!args.plain.empty()) return Fail("unexpected argument: " + args.plain.front());
  absl::PrintF("%s v%s\n", options.productName, options.version);
  absl::PrintF("compiler: %s\n", core::kCompiler);
  absl::PrintF("build type: %s\n", core::kBuildType);
  absl::PrintF("app service: %s\n", options.appServiceBaseUrl);
  // PrintF writes to the buffered C stream; this pushes the text out before the status is
  // returned.
  std::fflush(stdout);
  return 0;
}

OperatorCommand VersionCommand() {
  return OperatorCommand{.name = "version",
                         .usage = "Show the version and the facts of this build",
                         .run = RunVersion};
}

}  // namespace tovalo::app
