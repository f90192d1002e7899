#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "core/error.h"

// A plain HTTP GET for the app-service requests: libcurl for one exchange at a
// time, with redirects followed by our own loop so that their bound and the
// request target of a redirected request are ours to decide.
namespace tovalo::utils {

struct HttpGetOptions {
  // Redirects followed before the request fails with "stopped after N
  // redirects".
  int maxRedirects = 10;
  // Limit for each TCP (and TLS) connection to be made.
  std::chrono::milliseconds connectTimeout{std::chrono::seconds(10)};
  // Limit for the whole request, redirects included; zero for none.
  std::chrono::milliseconds totalTimeout{0};
  // The request fails when fewer than one byte a second arrives for this long
  // (waiting for the answer included); zero for none. Whole seconds.
  std::chrono::seconds stallTimeout{0};
  // On a redirect, send the location's path percent-decoded on the request
  // line (then "?" and its query when it has one) instead of its usual form.
  // Bytes that cannot stand on a request line (controls, space, non-ASCII)
  // stay percent-encoded, so a location can never add to the request.
  bool decodedRedirectTarget = false;
};

// Receives the body of a final answer with status 200, piece by piece. An
// error stops the transfer and becomes the request's error, unchanged.
using BodySink = std::function<Status(std::string_view piece)>;

// GETs `url` with no extra headers, following 301, 302, 303, 307 and 308
// answers that carry a Location (http and https only). Proxies come from the
// environment (see ProxyFor). Yields the final status; only a 200 body goes to
// `sink`, any other body is not read. Transport faults fail with
// `Get "<url>": <reason>`, the URL's password hidden.
[[nodiscard]] Result<long> HttpGet(const std::string& url, const HttpGetOptions& options,
                                   const BodySink& sink);

// The proxy to use for a request to `scheme`://`host`:`port`, or "" for none:
//   - http uses HTTP_PROXY or http_proxy, https HTTPS_PROXY or https_proxy
//     (the upper-case name first); HTTP_PROXY is ignored when REQUEST_METHOD
//     is set, since in a CGI program it can come from a request header;
//   - "localhost" and loopback addresses never use a proxy;
//   - NO_PROXY or no_proxy lists exceptions separated by commas: "*" for all,
//     a host name ("example.com" matches it and its subdomains, ".example.com"
//     only the subdomains), an IP address or a CIDR range, each optionally
//     with ":port".
// `getenv` reads the environment (a seam for tests).
std::string ProxyFor(std::string_view scheme, std::string_view host, std::string_view port,
                     const std::function<const char*(const char*)>& getenv);

// `url` with its password, if any, replaced by "xxxxx", for messages.
std::string RedactedUrl(const std::string& url);

// A request target from a raw path and query, the path percent-decoded as
// described at HttpGetOptions::decodedRedirectTarget. Fails on a malformed
// escape.
[[nodiscard]] Result<std::string> DecodedRequestTarget(std::string_view rawPath,
                                                       std::string_view rawQuery);

}  // namespace tovalo::utils
