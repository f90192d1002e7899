#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"

// The optional objects of a pipeline that shape its requests: how a failed
// request is tried again, where a value the run computes goes in the
// request, and how fast the source may be asked. Plain records, decoded from the pipeline file.
namespace tovalo::config {

// "retry": how a request of a run is tried again when it fails in a way that
// may pass (the statuses of `On`, a connection that failed). Without the
// object, a request is made once.
struct RetrySettings {
  // Attempts per request, the first included (1 to 20).
  int Attempts = 3;
  // The back-off: the first wait, doubled for each further one up to
  // MaxDelay.
  absl::Duration InitialDelay = absl::Seconds(1);
  absl::Duration MaxDelay = absl::Seconds(30);
  // The final statuses that are retried.
  std::vector<int> On = {408, 429, 500, 502, 503, 504};
  // Whether a failure to resolve, connect or complete the exchange is.
  bool OnConnectionErrors = true;
  // Whether a POST that may have reached the source is retried; one that
  // failed before a byte was sent always is.
  bool Post = false;
  // A longer Retry-After is not waited for.
  absl::Duration MaxRetryAfter = absl::Minutes(5);
  // No wait and no attempt passes this long after the run's start; absent:
  // only the pipeline's next due time bounds them.
  std::optional<absl::Duration> Deadline;

  friend bool operator==(const RetrySettings&, const RetrySettings&) = default;
};

// Where a value goes in a request: {"in": "query", "name": "cursor"},
// {"in": "header", "name": "X-Next"} or {"in": "body", "path": ["Data",
// "Page"]}. A query parameter or header of that name is replaced; a body
// path is created as nested objects where missing.
struct RequestInjection {
  enum class Place { kQuery, kHeader, kBody };
  Place In = Place::kQuery;
  // The parameter or header name (query, header).
  std::string Name;
  // The keys from the body's top to the value (body).
  std::vector<std::string> Path;

  friend bool operator==(const RequestInjection&, const RequestInjection&) = default;
};

// "pagination": how the pages of one answer are fetched in one run.
struct PaginationSettings {
  enum class Kind { kLinkHeader, kNextUrl, kCursor, kPageNumber, kOffset };
  Kind Type = Kind::kLinkHeader;
  // nextUrl: keys to the next page's URL in the decoded page.
  std::vector<std::string> NextUrlPath;
  // cursor: keys to the next token, and where it goes.
  std::vector<std::string> CursorPath;
  std::optional<RequestInjection> CursorParam;
  // cursor, nextUrl: keys to a boolean; false ends the pages.
  std::vector<std::string> HasMorePath;
  // pageNumber, offset: where the number goes, and its first value.
  std::optional<RequestInjection> Param;
  std::optional<int64_t> Start;
  // The page size sent on every page (with PageSizeParam) and expected.
  std::optional<int64_t> PageSize;
  std::optional<RequestInjection> PageSizeParam;
  // pageNumber, offset: a page with fewer records than PageSize is the last.
  bool StopOnShortPage = false;
  // pageNumber, offset: keys to the total number of records.
  std::vector<std::string> TotalPath;
  int MaxPages = 100;
  // Reaching MaxPages while a next page is named: fail, or publish.
  bool PublishOnLimit = false;
  // A page identical to the one before: fail, or end there.
  bool EndOnRepeatedPage = false;
  int MaxEmptyPages = 5;
  absl::Duration Interval = absl::ZeroDuration();
  bool AllowOtherOrigin = false;

  friend bool operator==(const PaginationSettings&, const PaginationSettings&) = default;
};

// "rateLimit": at most `Requests` requests to the source in any span of
// `Per`, for this pipeline alone (written as an object), or shared with
// every pipeline that names the same limit of the file's "rateLimits"
// (written as that name; `Requests` and `Per` are then the declared ones).
struct RateLimitSettings {
  // The name in "rateLimits"; empty for a limit of the pipeline's own.
  std::string Shared;
  int Requests = 1;
  absl::Duration Per = absl::Seconds(1);

  friend bool operator==(const RateLimitSettings&, const RateLimitSettings&) = default;
};

// The most requests one rate limit may allow per span: the limiter keeps the
// instant of each request of the last span.
inline constexpr int kMaxRateLimitRequests = 100000;

// The name of a pagination type as the file writes it ("linkHeader", ...).
[[nodiscard]] std::string_view PaginationTypeName(PaginationSettings::Kind kind);

// "query", "header" or "body".
[[nodiscard]] std::string_view PlaceName(RequestInjection::Place place);

}  // namespace tovalo::config
