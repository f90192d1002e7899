#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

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

// The longest error text a run's line carries. A decoding error can quote
// the document and a source error the body; a wrong `dataPath` on a large
// body must not write a log line of megabytes on every run.
inline constexpr size_t kMaxErrorTextBytes = 1024;

// `text` when it fits in `limit` bytes; otherwise its first bytes up to
// `limit`, never inside a UTF-8 character, followed by
// " ... (N more bytes)".
[[nodiscard]] std::string CutErrorText(std::string_view text, size_t limit = kMaxErrorTextBytes);

// The job that the cron runner calls at each due time of a pipeline: one run,
// then exactly one log line, "Successfully ran the pipeline for '<name>'" or
// "error: <name>: <error>", the error cut by CutErrorText. Anything thrown inside a run is caught
// and logged as that run's error, so no run can end the service. Once `stop` is requested the job
// starts no run and logs nothing.
std::function<void()> MakePipelineJob(std::shared_ptr<const BuiltPipeline> pipeline,
                                      Environment env, std::stop_token stop);

}  // namespace tovalo::pipeline
