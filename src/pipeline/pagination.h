#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/data_pipeline.h"
#include "core/error.h"
#include "pipeline/client_json.h"
#include "pipeline/environment.h"
#include "pipeline/run_context.h"
#include "pipeline/watermark.h"

// Fetching the pages of one answer within one run (the pipeline's
// "pagination"): each page decoded and selected on its own, the records of
// all pages feeding one message.
namespace tovalo::pipeline {

// NextLink
//
// The target of the first link whose relation types include "next" among
// the Link field values `fields` (every Link line of one answer, in order),
// or nullopt. Commas inside <...> and inside quoted strings do not split
// links; "rel" may hold several relation types, compared without letter
// case; a second "rel" of one link is ignored, and a link with an "anchor"
// speaks of another resource and is skipped.
[[nodiscard]] std::optional<std::string> NextLink(const std::vector<std::string_view>& fields);

// RawJsonAt
//
// The text of the value at `path` (keys of nested objects) in the JSON
// document `body`, as written there, or nullopt when the path does not reach
// one. The later of repeated keys wins, as in decoding. `body` must be JSON
// the reader took.
[[nodiscard]] std::optional<std::string_view> RawJsonAt(std::string_view body,
                                                        const std::vector<std::string>& path);

// The largest sum of page bodies one run holds.
inline constexpr size_t kMaxRunBodyBytes = size_t{512} << 20;

// extractPages
//
// The pages of the pipeline's source as its "pagination" names them, from
// the first (today's request plus any start and page size values) to the
// one that names no next page, each page through RequestWithRetries, and
// the message built once from the records of all pages in page order. A
// page that fails fails the run, its error naming the page; so does a loop
// (a request made before in this run), a page identical to the one before
// (unless "repeatedPage" is "end"), too many empty pages, the page limit
// (unless "onLimit" is "publish"), a next page on another origin (unless
// "allowOtherOrigin"; https to http never) and more than kMaxRunBodyBytes of
// page bodies. With `state`, its values take the place of the state keywords
// in the first page's request, and so in every page built from it.
[[nodiscard]] Result<pipeline::ClientJSON> extractPages(const config::DataPipeline& pipeline,
                                                        const Environment& env, RunContext& context,
                                                        const StatePlan* state = nullptr);

}  // namespace tovalo::pipeline
