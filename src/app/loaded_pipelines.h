#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pipeline/built_pipeline.h"
#include "pipeline/rate_limit.h"

namespace tovalo::app {

// The pipeline file as `run`, `check` and `once` load it: read once, checked
// and decoded (GetPipelines), and every pipeline built once (zone and
// schedule); jobs share the built pipelines read-only.
struct LoadedPipelines {
  // The file's bytes; empty when it could not be read.
  std::string text;
  // The built pipelines, in file order. A pipeline that cannot be built is
  // left out, and its error is among `errors`.
  std::vector<std::shared_ptr<const pipeline::BuiltPipeline>> built;
  // What `run` reports at start, in its words: the file's own report
  // ("error loading pipeline configuration..."), or one line per pipeline
  // that cannot be built. `run` starts only when there is none.
  std::vector<std::string> errors;

  bool ok() const { return errors.empty(); }
};

// Pipelines that name the same shared rate limit get one limiter from
// `limiters`; the service passes the same `limiters` to every load, so that
// a reload keeps an unchanged limit's requests (see pipeline::RateLimiters).
// Without it, a registry of this load alone is used.
LoadedPipelines LoadBuiltPipelines(const std::string& configPath,
                                   pipeline::RateLimiters* limiters = nullptr);

}  // namespace tovalo::app
