#pragma once

#include <string>
#include <vector>

#include "app/options.h"

namespace tovalo::app {

// `tovalo version` and `tovalo --version`: "<product> v<version>" on the first
// line of standard output, then the build facts (compiler, build type, the
// app service asked about new versions). Status 0.
int VersionCommand(const Options& options, const std::vector<std::string>& args);

}  // namespace tovalo::app
