/*
 * Turns a pipeline's settings into one resolved request and returns the body of the answer. The
 * overload that takes a time zone builds a run context of its own and hands it to the other, which
 * fixes the instant, builds the options, puts state values in and sends them through
 * RequestWithRetries. The context carries the deadlines in and the figures out.
 */
#include "pipeline/extract.h"

#include <utility>

#include "pipeline/retry.h"

namespace tovalo::pipeline {
namespace {

// Body, query and header values all pass through here, so they follow the same two patterns and
// the same instant.
Value Resolve(const config::DataPipeline& pipeline, const Value& value, const ZonedTime& now) {
  return ParseIfTimestamp(value, pipeline.TimestampPattern, pipeline.DatePattern, now);
}

}  // namespace

Value getPostData(const config::DataPipeline& pipeline, const ZonedTime& now) {
  std::vector<Value::Entry> entries;
  entries.reserve(pipeline.PostData.entries().size());
  for (const auto& entry : pipeline.PostData.entries()) {
    entries.emplace_back(entry.key(), Resolve(pipeline, entry.value(), now));
  }
  return Value::Map(std::move(entries));
}

std::map<std::string, std::vector<std::string>> getQueryParams(const config::DataPipeline& pipeline,
                                                               const ZonedTime& now) {
  std::map<std::string, std::vector<std::string>> params;
  for (const auto& [name, value] : pipeline.QueryParams) {
    // Appending to the list under the name means that a name met twice would keep both values, in
    // the order met.
    params[name].emplace_back(Resolve(pipeline, Value::Text(value), now).asText());
  }
  return params;
}

std::map<std::string, std::string> getHeaders(const config::DataPipeline& pipeline,
                                              const ZonedTime& now) {
  std::map<std::string, std::string> headers;
  for (const auto& [name, value] : pipeline.Headers) {
    // Unlike the query parameters, emplace leaves an existing entry alone: of two headers with
    // exactly the same name the first would stay.
    headers.emplace(name, Resolve(pipeline, Value::Text(value), now).asText());
  }
  return headers;
}

net::ExtractionOptions RequestOptions(const config::DataPipeline& pipeline, const ZonedTime& now) {
  net::ExtractionOptions options;
  options.HttpMethod = std::string(config::HTTPMethodName(pipeline.HttpMethod));
  options.PostData = getPostData(pipeline, now);
  options.QueryParams = getQueryParams(pipeline, now);
  options.Headers = getHeaders(pipeline, now);
  options.Tls = pipeline.Tls.settings;
  return options;
}

Result<std::string> extract(const config::DataPipeline& pipeline, absl::TimeZone zone,
                            const Environment& env, int* finalStatus) {
  // A run of its own outside the cron runner: no due instant, no schedule.
  RunContext context;
  context.instant = env.clock->Now();
  context.zone = zone;
  // The pipeline's own retry deadline wins; without a Retry block, or with one that sets no
  // deadline, the manual-run default applies. It is a duration, while waitDeadline is a point in
  // time: an instant of 12:00 and a deadline of five minutes give 12:05.
  context.retryDeadline = pipeline.Retry && pipeline.Retry->Deadline ? *pipeline.Retry->Deadline
                                                                     : kManualRunRetryDeadline;
  context.waitDeadline = context.instant + context.retryDeadline;
  Result<std::string> body = extract(pipeline, env, context);
  // Copied whether or not the body came, so a caller can tell the status behind an error.
  if (finalStatus != nullptr) *finalStatus = context.figures.status;
  return body;
}

Result<std::string> extract(const config::DataPipeline& pipeline, const Environment& env,
                            RunContext& context, const StatePlan* state) {
  // One instant for the whole run: every expression resolves against it.
  const pipeline::ZonedTime now{context.instant, context.zone};
  net::ExtractionOptions options = RequestOptions(pipeline, now);
  // Comes after the time expressions are resolved, so the values put in here are not themselves
  // run through Resolve.
  if (state != nullptr) InjectStateValues(*state, options);
  TOVALO_ASSIGN_OR_RETURN(net::SourceAnswer answer,
                          RequestWithRetries(context, env, pipeline, pipeline.Source, options));
  // Reached only when the request succeeded: a failed one returns above and counts no page.
  ++context.figures.pages;
  return std::move(answer.body);
}

}  // namespace tovalo::pipeline
