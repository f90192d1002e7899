#include "app/version_command.h"

#include <cstdio>

#include "absl/strings/str_format.h"
#include "core/build_info.h"

namespace tovalo::app {

int VersionCommand(const Options& options, const std::vector<std::string>& /*args*/) {
  absl::PrintF("%s v%s\n", options.productName, options.version);
  absl::PrintF("compiler: %s\n", core::kCompiler);
  absl::PrintF("build type: %s\n", core::kBuildType);
  absl::PrintF("app service: %s\n", options.appServiceBaseUrl);
  std::fflush(stdout);
  return 0;
}

}  // namespace tovalo::app
