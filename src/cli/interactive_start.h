#pragma once

#include "cli/run_settings.h"
#include "core/error.h"
#include "update/updates.h"

namespace tovalo::cli {

// The interactive start: the body of the `run` action without --daemon (the
// entry point passes it to GenerateCliApp).
//
// Puts the console of standard input into raw mode ("error setting up
// terminal: %s" with the system's reason when standard input is no console),
// asks through a LineEditor on standard input with the prompt ">", and runs
// the start-up checks with the Version, ProductName and AppServiceBaseUrl of
// `config`. On an error, which includes the instructions after a completed
// download, the service must not start: the error is returned unchanged. The console's previous
// mode is restored on every way out once raw mode was set.
[[nodiscard]] Status RunInteractiveStart(const Config& config,
                                         const update::AppServiceLimits& limits = {});

}  // namespace tovalo::cli
