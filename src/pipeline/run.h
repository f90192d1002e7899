#pragma once

#include <functional>
#include <memory>
#include <stop_token>

#include "config/data_pipeline.h"

namespace tovalo::pipelines {

// The job that the cron runner calls at each due time of a pipeline: one run,
// then exactly one log line, "Successfully ran the pipeline for '<name>'" or
// "error: <name>: <error>". Anything thrown inside a run is caught and logged
// as that run's error, so no run can end the service.
std::function<void()> MakePipelineJob(std::shared_ptr<const DataPipeline> pipeline,
                                      std::stop_token ctx);

}  // namespace tovalo::pipelines
