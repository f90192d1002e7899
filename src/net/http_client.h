#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"
#include "net/tls_settings.h"

// The one HTTP client: libcurl for one HTTP/1.1 exchange at a time, with
// redirects followed by our own loop, so that the method changes, the Referer,
// the headers that stay with the first host and the bound on redirects are
// ours to decide. Both the source request and the app service go through it;
// this is the only file that creates libcurl handles.
namespace tovalo::net {

struct HttpHeader {
  std::string name;  // canonical ("X-Api-Key"); as received in an answer
  std::string value;
};

// The header fields of an answer in the order they came, a name that came
// twice kept twice. Names compare without letter case, as HTTP has them.
struct HeaderFields {
  std::vector<HttpHeader> fields;

  // The value of the first field named `name`, or nullptr.
  [[nodiscard]] const std::string* Find(std::string_view name) const;
  // The values of every field named `name`, in order.
  [[nodiscard]] std::vector<std::string_view> All(std::string_view name) const;
};

// The connections of one run, kept open between its requests: pages,
// retries and any other request of the run to an origin it already reached
// go over the same connection (HTTP keep-alive) instead of a new TCP and TLS
// handshake each. Every connection closes when this object is destroyed, so
// none outlives the run. Not thread-safe: one run, one thread.
class HttpConnections {
 public:
  HttpConnections();
  ~HttpConnections();
  HttpConnections(const HttpConnections&) = delete;
  HttpConnections& operator=(const HttpConnections&) = delete;

  // Closes every connection now; a later request opens new ones.
  void CloseAll();

  struct Handle;
  Handle& handle() { return *handle_; }

 private:
  std::unique_ptr<Handle> handle_;
};

// Why a call failed, for a caller that decides whether to try again. The
// error's text says the same for the reader.
enum class HttpFailure {
  kNone,
  // Resolving, connecting, the TLS handshake, or the answer cut short or
  // late: the same request may well succeed a moment later.
  kTransport,
  // The request itself, its answer or a bound is at fault (a malformed URL,
  // a certificate refused, a limit passed, too many redirects): trying again
  // gives the same result.
  kPermanent,
};

// What a call learned besides the status, filled as far as the call got.
struct HttpCallInfo {
  // The final answer's header fields (of the last answer on a failure after
  // its headers).
  HeaderFields headers;
  // The URL of the final answer's request as sent (may hold a password).
  std::string finalUrl;
  HttpFailure failure = HttpFailure::kNone;
  // Whether a request of the call may have reached the source: false only
  // when the call failed before any byte of its first request was sent
  // (resolving, connecting, the TLS handshake), so the source cannot have
  // acted on it.
  bool reachedSource = false;
};

// One request, as the caller means it to go out.
struct HttpRequest {
  // Sent as written.
  std::string method = "GET";
  // An absolute http or https URL, taken as written (its path is not
  // normalised).
  std::string url;
  // When set, replaces the URL's query (and drops its fragment); "" for none.
  std::optional<std::string> query;
  // The request body; nullptr for none. Must outlive the call.
  const std::string* body = nullptr;
  // Header lines besides those the client writes itself. "Authorization",
  // "Www-Authenticate", "Cookie" and "Cookie2" follow a redirect only to the
  // first request's host and its subdomains. An empty value is sent as such.
  std::vector<HttpHeader> headers;
  // Whether those headers follow a redirect only to the first request's
  // origin (scheme, host and port), not to its subdomains: credentials the
  // program made itself (a token, a Basic header).
  bool credentialsToSameOriginOnly = false;
  // The User-Agent; nullopt or "" sends none.
  std::optional<std::string> userAgent;
  // Ask for gzip and hand on the decoded body; false hands the body on as
  // coded.
  bool acceptGzip = true;
};

// The largest response header section the client reads: every header line of
// one answer together, status line included. curl refuses a single line over
// 100 KiB on its own, which this bound covers.
inline constexpr size_t kMaxResponseHeaderBytes = size_t{64} << 10;

// How a call behaves besides the request itself.
struct HttpOptions {
  // Redirects (301, 302, 303, 307, 308 with a Location) followed before the
  // call fails with "stopped after N redirects". A Location is escaped as by
  // EscapeReceivedUrl and resolved against the request's URL by ResolveUrl
  // (net/url.h). After 301, 302 and 303 the
  // next request is a GET without body (HEAD stays HEAD); after 307 and 308
  // method and body are repeated.
  int maxRedirects = 10;
  // False: an answer with a Location is the final one, its body not read;
  // nothing is sent to where it points.
  bool followRedirects = true;
  // Connecting, TLS handshake included, on each request of the call.
  absl::Duration connectTimeout = absl::Seconds(30);
  // The whole call, redirects included.
  absl::Duration totalTimeout = absl::InfiniteDuration();
  // Once the request is on its way, the longest time without a byte.
  absl::Duration stallTimeout = absl::InfiniteDuration();
  // The body of the final answer held or handed on.
  size_t maxBodyBytes = ~size_t{0};
  // The response header section of each answer.
  size_t maxHeaderBytes = kMaxResponseHeaderBytes;
  // Redirected requests carry "Referer": the previous URL without user
  // information and fragment when it stays on the same scheme, host and port,
  // only its origin when it goes elsewhere, none from https to http.
  bool sendReferer = false;
  // On a redirect, send the location's path percent-decoded on the request
  // line (see DecodedRequestTarget).
  bool decodedRedirectTarget = false;
  // Only the body of a final 200 answer is read; any other is not.
  bool bodyOnlyForStatus200 = false;
  // Errors read `<operation> "<url>": <cause>`.
  std::string operation = "Get";
  // The connections to reuse; nullptr: the call opens its own and closes
  // them before it returns. Must outlive the call.
  HttpConnections* connections = nullptr;
  // The TLS settings of https requests (net/tls_settings.h): extra or other
  // authorities, a client certificate, the oldest version, the name to
  // verify. nullptr: the system's authorities and the library's defaults.
  // Connections and TLS sessions made with one set of settings are never
  // used with another. A certificate the server presents and that is
  // refused fails with "certificate verification failed: <expired | not
  // valid yet | unknown authority | name mismatch | refused> (<detail>)".
  std::shared_ptr<const TlsSettings> tls;
  // A fault the caller found in the request before sending (a header it
  // refuses): once the URL has been checked, the call fails with it as the
  // cause, and nothing is sent.
  std::optional<std::string> preflightError;
};

// Receives the body of the final answer piece by piece. An error stops the
// transfer and becomes the call's error, unchanged.
using BodySink = std::function<Status(std::string_view piece)>;

// Told, before the first piece, the body size the answer announced when it
// is within HttpOptions::maxBodyBytes and is the size handed on (not that of
// a coded body the client decodes): a sink that holds the body grows once
// instead of by doubling, which could briefly hold twice the bound.
using AnnouncedSize = std::function<void(size_t bytes)>;

// Initialises the client's libraries now (the TLS library reads its
// configuration and builds its tables, some 3 million instructions) rather
// than inside the first call, whose duration would count it. Calls see to it
// themselves when this was not called. Thread-safe.
void PrepareHttpClient();

// Performs `request`, following redirects, and yields the final status. The
// final answer's body goes to `sink` (see HttpOptions::bodyOnlyForStatus200).
// The proxy is decided by ProxyFor (net/proxy.h) for every request of the
// chain; curl never reads the environment itself.
//
// Errors read `<operation> "<url>": <cause>`, the URL being the one of the
// failing request with its password shown as "xxxxx", e.g.
//   parse "<url>": <reason>                    (the URL itself, no request made)
//   unsupported protocol scheme "ftp"
//   connection refused
//   could not connect within 30s
//   TLS handshake did not finish within 30s
//   no complete response within 5m
//   transfer stalled: nothing received for 1m
//   response body exceeds the limit of 512 MiB
//   response header exceeds the limit of 64 KiB
//   malformed response: different Content-Length values
//   connection closed inside the response header section
//   failed to parse Location header "<location>": <reason>
//   stopped after 10 redirects
// Header values never appear in errors.
//
// When `finalUrl` is given, it receives the URL of the final answer's request
// as sent (it can hold secrets: show it only through MaskUrlPassword). When
// `info` is given, it receives the final answer's header fields and, on a
// failure, what kind of failure it was.
[[nodiscard]] Result<long> HttpFetch(const HttpRequest& request, const HttpOptions& options,
                                     const BodySink& sink, const AnnouncedSize& announced = nullptr,
                                     std::string* finalUrl = nullptr, HttpCallInfo* info = nullptr);

// The PEM authorities that https requests with `tls` are given: the system's
// bundle followed by the caFile's, or with caOnly the caFile's alone (the
// system's directory of authorities is then not looked in either); "" when
// the settings name no caFile, and the library's own are used.
[[nodiscard]] std::string TrustedAuthoritiesFor(const TlsSettings& tls);

// The standard reason phrase of an HTTP status code ("Internal Server Error"
// for 500), or "" for a code without one.
[[nodiscard]] std::string_view StatusText(long code);

// A request target from a raw path and query, the path percent-decoded except
// for bytes that cannot stand on a request line (controls, space, non-ASCII),
// which stay percent-encoded, so that a location can never add to the request.
// Fails on a malformed escape.
[[nodiscard]] Result<std::string> DecodedRequestTarget(std::string_view rawPath,
                                                       std::string_view rawQuery);

}  // namespace tovalo::net
