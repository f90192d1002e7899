#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "core/value.h"
#include "net/http_client.h"
#include "net/tls_settings.h"

namespace tovalo::net {

// What Extract needs besides the URL.
struct ExtractionOptions {
  // The request method, sent as written: any token ("GET", "POST", "HEAD",
  // ...). A pipeline's own is config::HTTPMethodEnum, written by its name.
  std::string HttpMethod;
  // Form values: parameter name to its texts (one each here).
  std::map<std::string, std::vector<std::string>> QueryParams;
  // A map; encoded as the JSON body ("{}" when empty).
  Value PostData = Value::EmptyMap();
  std::map<std::string, std::string> Headers;
  // Take the URL's own query as it stands and leave QueryParams unsent: a
  // next page's URL named by the source is requested as given.
  bool KeepUrlQuery = false;
  // The pipeline's "tls" (see HttpOptions::tls); nullptr: the defaults.
  std::shared_ptr<const TlsSettings> Tls;
  // When set, the body sent as it stands in place of PostData's JSON (a
  // form for a token endpoint; its Content-Type goes in Headers).
  std::optional<std::string> RawBody;
  // False: a redirect is not followed but is the final answer (a 3xx with
  // its Location among the headers and no body).
  bool FollowRedirects = true;
  // "Authorization" and the other credentials follow a redirect only to the
  // same origin (see HttpRequest::credentialsToSameOriginOnly).
  bool CredentialsToSameOriginOnly = false;
  // Tighter bounds than the client's own for this request (the smaller of
  // the two applies): the body held, and the whole exchange.
  std::optional<size_t> MaxBodyBytes;
  std::optional<absl::Duration> ResponseTimeout;
};

// Bounds of one Extract call, so that no source can hold a run for ever or
// fill the memory. The defaults are the program's own; tests pass smaller ones.
struct ExtractionLimits {
  // Connecting, TLS handshake included, on each request of the call.
  absl::Duration connectTimeout = absl::Seconds(30);
  // The whole call, redirects included.
  absl::Duration responseTimeout = absl::Minutes(5);
  // Once connected, the longest time without a single byte from the source.
  absl::Duration stallTimeout = absl::Seconds(60);
  // The decoded body held in memory.
  size_t maxBodyBytes = size_t{512} << 20;
};

// The final answer of one Extract call.
struct SourceAnswer {
  // Its status code.
  long status = 0;
  // Its whole body, whatever the status.
  std::string body;
  // The request's method as errors write it ("Get") and the URL of the final
  // request with its password shown as "xxxxx": enough to word an error
  // about this answer without holding a secret.
  std::string operation;
  std::string shownUrl;
  // The URL of the final request as sent, password included: for resolving
  // a reference the answer holds. Never shown.
  std::string url;
  // Its header fields, in order.
  HeaderFields headers;
};

// How one Extract call went besides its answer or error: the connections of
// the run to reuse (in) and, on a failure, what kind it was (out).
struct ExtractionCall {
  HttpConnections* connections = nullptr;
  // The final status of the answer the call got; 0 when none came.
  long status = 0;
  HttpFailure failure = HttpFailure::kNone;
  // See HttpCallInfo::reachedSource.
  bool reachedSource = false;
  // Told, before the body held passes each further 64 KiB, the bytes it will
  // hold then (a multiple of 64 KiB): a caller counts the body against its
  // memory before it is held. An error stops the transfer and is the call's
  // error, unchanged. Optional.
  std::function<Status(size_t bodyBytes)> bodyGrowth;
  // Which page of a run's pages the request asks for, from 1, for whoever
  // shows the requests; 0 for a pipeline that does not page.
  int page = 0;
};

// Extract
//
// Performs one HTTP/1.1 request and returns the final status code with the
// whole response body, whatever that status (see CheckStatus).
//
// The request: `options.HttpMethod` on `url` with its query replaced by the
// form-encoded `QueryParams` (sorted by name; none without parameters); the
// body is the compact JSON of `PostData` ("{}" when empty), sent with every
// method; the headers under their canonical names, except "Host",
// "Content-Length", "Transfer-Encoding" and "Trailer", which the client writes
// itself; "User-Agent: Tovalo/<version>" unless configured (an empty
// configured value sends none); "Accept-Encoding: gzip" with the body decoded,
// unless the pipeline sets "Accept-Encoding" or "Range".
//
// Up to ten redirects are followed: after 301, 302 and 303 as GET without body
// (HEAD stays HEAD), after 307 and 308 with method and body repeated; the
// headers "Authorization", "Www-Authenticate", "Cookie" and "Cookie2" go only
// to the first request's host and its subdomains; each redirected request
// carries the previous URL, without user information, as "Referer", unless
// it goes from https to http.
//
// Through the proxy that ProxyFor (net/proxy.h) decides for the URL's scheme
// and host, if any; server certificates checked against the system's roots,
// and no connection outlives the call.
//
// Errors read `Get "<url>": <cause>`: the first request's method with only its
// first letter capital, and the URL of the failing request with any password
// shown as "xxxxx". Header values never appear in errors.
[[nodiscard]] Result<SourceAnswer> Extract(const std::string& url,
                                           const ExtractionOptions& options);

// The same with other bounds; for tests.
[[nodiscard]] Result<SourceAnswer> Extract(const std::string& url, const ExtractionOptions& options,
                                           const ExtractionLimits& limits);

// The same over the connections of `call` (kept open for the run's next
// request), telling in `call` what kind of failure a failure was.
[[nodiscard]] Result<SourceAnswer> Extract(const std::string& url, const ExtractionOptions& options,
                                           const ExtractionLimits& limits, ExtractionCall& call);

// The bytes of a body an error shows at most.
inline constexpr size_t kShownBodyBytes = 200;
// How far past the limit the body is masked (see core::RedactSecrets) before it
// is cut, so that a secret the cut goes through is hidden whole.
inline constexpr size_t kShownBodyMaskWindow = 4096;

// CheckStatus
//
// Succeeds for a 2xx answer. Any other final status is the source saying it
// could not answer, and its body (an error page, `{"error": ...}`) is no data
// to publish: fails with
//   Get "<url>": status 500 Internal Server Error: {"error":"boom"}
// the URL as in every other request error, the body's first 200 bytes with
// control characters and bytes that are not UTF-8 written as escapes
// ("\n", "\x1b"), followed by " ... (N more bytes)" when cut, and nothing
// after the status when the body is empty.
[[nodiscard]] Status CheckStatus(const SourceAnswer& answer);

// The first `limit` bytes of `body` as an error shows them (see CheckStatus).
[[nodiscard]] std::string ShownBody(std::string_view body, size_t limit = kShownBodyBytes);

}  // namespace tovalo::net
