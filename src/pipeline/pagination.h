#pragma once

#include <functional>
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

// A value an answer holds: decoded, and as written there (for JSON, a
// number's exact digits; otherwise a text as it is, anything else as JSON).
struct AnswerValue {
  Value value;
  std::string raw;
};

// AnswerValueAt
//
// The value at `path` (keys of nested objects) in the answer `body` of the
// pipeline's source type, or nullopt when the path reaches none or the body
// cannot be read.
[[nodiscard]] std::optional<AnswerValue> AnswerValueAt(const config::DataPipeline& pipeline,
                                                       std::string_view body,
                                                       const std::vector<std::string>& path);

// Called with the body of each page (numbered from 1, after `recordsBefore`
// records of the pages before it) once it is known to be a new page, before
// it is decoded and let go: what a run needs from the text itself is read
// here. An error fails the run.
using PageBodyReader = std::function<Status(std::string_view body, int page, size_t recordsBefore)>;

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
// in the first page's request, and so in every page built from it. Each page
// that joins the message passes `readBody` first, when given.
[[nodiscard]] Result<pipeline::ClientJSON> extractPages(const config::DataPipeline& pipeline,
                                                        const Environment& env, RunContext& context,
                                                        const StatePlan* state = nullptr,
                                                        const PageBodyReader& readBody = {});

}  // namespace tovalo::pipeline
