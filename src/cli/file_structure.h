#pragma once

#include <string>

#include "core/error.h"

namespace tovalo::cli {

// The directory that holds the running executable (its full path without the
// last element). The working directory plays no part.
[[nodiscard]] Result<std::string> GetRootDirectory();

// "tovaloConfig.json" and "tovalo.log" beside the executable, or in the
// folders a packaged build names (core::kDefaultConfigDir, kDefaultLogDir). Both are
// computed once, on first use, and never change. If the executable's path
// cannot be obtained, the first use ends the process with a fatal log line
// holding the system's error: nothing can start without these defaults.
const std::string& defaultConfigFilePath();
const std::string& defaultLogFilePath();

}  // namespace tovalo::cli
