#pragma once

#include <memory>

#include "core/error.h"
#include "pipeline/production_environment.h"
#include "spool/spool.h"

namespace tovalo::app {

// Opens the spool that `run` and `once` write through: `options.folder`,
// delivering to the queue of `env`, which the spool keeps alive as long as it
// delivers. Fails with the spool's own message.
[[nodiscard]] Result<std::shared_ptr<spool::Spool>> OpenSpool(
    const spool::SpoolOptions& options,
    const std::shared_ptr<pipeline::ProductionEnvironment>& env);

}  // namespace tovalo::app
