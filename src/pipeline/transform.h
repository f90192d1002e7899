#pragma once

#include <string_view>

#include "config/data_pipeline.h"
#include "core/error.h"
#include "pipeline/client_json.h"

// The middle stage of a run: from the source's body to the message.
namespace tovalo::pipeline {

// transform decodes `body` by the pipeline's source type, selects the records
// (by its data path and record tag) and builds the message, with the
// pipeline's source, primary fields, separator and cron pattern as its meta.
// Fails with the decoder's or the selection's error.
[[nodiscard]] Result<transformation::ClientJSON> transform(const pipelines::DataPipeline& pipeline,
                                                           std::string_view body);

}  // namespace tovalo::pipeline
