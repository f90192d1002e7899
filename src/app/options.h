#pragma once

#include <string>

#include "absl/time/time.h"
#include "core/build_info.h"
#include "pipeline/production_environment.h"
#include "update/updates.h"

namespace tovalo::app {

// Everything the entry point is given besides the command line: what the
// program calls itself and the bounds of every connection it opens. The
// shipped `tovalo` uses the defaults; a test build of the binary passes short
// limits through the same entry point, so the code under test is the code
// that ships.
struct Options {
  std::string productName = core::kProductName;
  std::string version = core::kVersion;
  // Asked about new versions (no trailing slash).
  std::string appServiceBaseUrl = core::kAppServiceBaseUrl;
  // The source request and the queue connection of every run.
  pipeline::EnvironmentLimits runLimits;
  // The new-version check and the download.
  update::AppServiceLimits appServiceLimits;
  // How long an idle worker thread of the scheduler waits for another run
  // before it ends.
  absl::Duration idleWorkerLimit = absl::Seconds(10);
};

}  // namespace tovalo::app
