#pragma once

#include <stop_token>

#include "app/options.h"
#include "cli/run_settings.h"

namespace tovalo::app {

// StartService
//
// The service after the command line: directs the log to the log file, starts
// the periodic new-version check, loads the pipelines and builds each once
// (zone and schedule), registers one job per pipeline with the cron runner,
// starts the runner and waits for the life of the service. Every start-up
// failure is a fatal log line (exit status 1).
//
// `stop` is the service's cancellation: once requested, the runner's loop
// ends, no job starts another run, and runs in flight end at their next
// stage. Returns 0 when the runner has stopped, which the running service
// never does on its own. What it opened closes in the reverse order of
// opening as it returns: the runner, the new-version check, the log file.
int StartService(const Options& options, const cli::Config& settings, std::stop_token stop);

}  // namespace tovalo::app
