#pragma once

#include <string>
#include <vector>

#include "app/command_args.h"
#include "app/options.h"

namespace tovalo::app {

// `tovalo once NAME [--config PATH] [--dry-run] [--spool DIR [--spool-max-bytes N]]`: one run of
// the pipeline named NAME now, over the production environment, with its one log line on standard
// error; status 0 when the message reached the queue, 1 otherwise (and for a file that `run` would
// refuse or an unknown name), kExitUsage for a wrong command line.
//
// With --dry-run nothing is sent to the queue: the source request is written
// to standard error (method, URL with its query, header names, post data;
// secrets masked) before it is made, and the exact bytes of the message that
// would have been sent go to standard output.
// A refused value is a usage error.
[[nodiscard]] Result<int> RunOnce(const Options& options, const CommandArgs& args);
OperatorCommand OnceCommand();

}  // namespace tovalo::app
