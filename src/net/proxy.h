#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/url.h"

namespace tovalo::loading {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// The HTTP proxy to tunnel through for a connection to `host` (as in a URL,
// IPv6 bracketed or not) on `port`, for the scheme "ws" or "wss":
//
// - "ws" reads http_proxy, then HTTP_PROXY; "wss" https_proxy, then
//   HTTPS_PROXY. HTTP_PROXY is ignored when REQUEST_METHOD is set, since a
//   CGI request can set it through its "Proxy" header.
// - no_proxy / NO_PROXY: comma-separated entries; "*" matches every host; a
//   name matches itself and its subdomains (a leading "." or "*." is
//   ignored); an IP address or CIDR range matches addresses; an entry with
//   ":port" matches only that port.
// - "localhost" and loopback addresses never go through a proxy.
//
// A proxy address without a scheme is read as "http://". Only "http"
// proxies are spoken; another scheme fails with
// `proxy: unsupported proxy scheme "<scheme>"`, and an address that does not
// parse with "proxy: invalid proxy address". Neither error shows the
// address, which may hold credentials.
[[nodiscard]] Result<std::optional<Url>> ProxyFor(std::string_view scheme, std::string_view host,
                                                  int port, const EnvLookup& env = ProcessEnv);

}  // namespace tovalo::loading
