#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "core/error.h"
#include "pipeline/built_pipeline.h"
#include "pipeline/environment.h"

namespace tovalo::pipeline {

// Run
//
// One run of `pipeline` over `env`: extract, transform, load, each a plain
// stage; the first error is returned unchanged. `stop` is the service's
// cancellation: it is consulted before each stage, and a run that sees it
// requested ends there with "run cancelled: the service is stopping" (a stage
// already in flight finishes first, within its own bounds).
[[nodiscard]] Status Run(const BuiltPipeline& pipeline, const Environment& env,
                         std::stop_token stop);

// The job that the cron runner calls at each due time of a pipeline: one run,
// then exactly one log line, "Successfully ran the pipeline for '<name>'" or
// "error: <name>: <error>". Anything thrown inside a run is caught and logged
// as that run's error, so no run can end the service. Once `stop` is
// requested the job starts no run and logs nothing.
std::function<void()> MakePipelineJob(std::shared_ptr<const BuiltPipeline> pipeline,
                                      Environment env, std::stop_token stop);

}  // namespace tovalo::pipeline
