#pragma once

#include <string_view>
#include <vector>

#include "config/data_pipeline.h"
#include "core/error.h"

namespace tovalo::config {

// Checks one pipeline name. A name is written into every log line of its
// runs and is the last segment of the queue path "/send/<name>", so it must
// neither forge a line nor leave that path:
// - no control character: C0 (U+0000 to U+001F), DEL, C1 (U+0080 to U+009F),
//   and the line and paragraph separators U+2028 and U+2029;
// - not "." or "..", which a server would read as a step within or out of
//   "/send/".
// The error says what is wrong and where (a code point and its byte offset),
// never the name itself: it may hold the very bytes being refused, or a value
// from the environment.
[[nodiscard]] Status CheckPipelineName(std::string_view name);

// CheckPipelineName over the pipelines of a file, in order. The error names
// the pipeline by its position: "pipelines.2.name: ...".
[[nodiscard]] Status CheckPipelineNames(const std::vector<DataPipeline>& pipelines);

}  // namespace tovalo::config
