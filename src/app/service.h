#pragma once

#include <stop_token>

#include "cli/run_settings.h"

namespace tovalo::app {

// The service after the command line: directs the log to the log file, starts
// the periodic new-version check, loads the pipelines, registers one job per
// pipeline with the cron runner, starts the runner and waits for the life of
// the service. Every start-up failure is a fatal log line (exit status 1).
// Returns only when the runner has been stopped, which the running service
// never does on its own.
int StartService(const lib::Config& config, std::stop_source cancellation);

}  // namespace tovalo::app
