#pragma once

#include "config/data_pipeline.h"
#include "core/error.h"
#include "pipeline/client_json.h"
#include "pipeline/environment.h"

// The last stage of a run: the message to the queue.
namespace tovalo::pipeline {

// load writes `message` as JSON and publishes it through `publisher` to the
// pipeline's Sendaro instance, with the pipeline's name as the message type
// and its auth data as the credentials. The text is written in pieces while
// it is sent (Publisher::PublishPieces), so the run never holds all of it.
// Fails with the writer's error for a number that is not finite before
// anything reaches the publisher, else with the publisher's error. When
// `bytes` is given it receives the length of the message's text once it is
// written, sent or not.
[[nodiscard]] Status load(const config::DataPipeline& pipeline, const ClientJSON& message,
                          Publisher& publisher, size_t* bytes = nullptr);

}  // namespace tovalo::pipeline
