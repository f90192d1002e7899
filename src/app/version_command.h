#pragma once

#include <string>
#include <vector>

#include "app/command_args.h"
#include "app/options.h"

namespace tovalo::app {

// `tovalo version` and `tovalo --version`: "<product> v<version>" on the first
// line of standard output, then the build facts (compiler, build type, the
// app service asked about new versions). Status 0.
[[nodiscard]] Result<int> RunVersion(const Options& options, const CommandArgs& args);
OperatorCommand VersionCommand();

}  // namespace tovalo::app
