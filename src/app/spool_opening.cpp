/*
 * Wraps an environment's publisher in a newly opened spool and returns it for shared ownership.
 */
#include "app/spool_opening.h"

#include <utility>

namespace tovalo::app {

Result<std::shared_ptr<spool::Spool>> OpenSpool(
    const spool::SpoolOptions& options,
    const std::shared_ptr<pipeline::ProductionEnvironment>& env) {
  // The aliasing shared_ptr points at the publisher but owns `env`.
  TOVALO_ASSIGN_OR_RETURN(
      std::unique_ptr<spool::Spool> opened,
      spool::Spool::Open(options, std::shared_ptr<pipeline::Publisher>(env, env->Get().publisher)));
  return std::shared_ptr<spool::Spool>(std::move(opened));
}

}  // namespace tovalo::app
