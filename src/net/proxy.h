#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "net/url.h"

// The one proxy rule of every connection the program makes: the source
// request, the app service and the queue's WebSocket. Callers hand the
// decided proxy to their transport explicitly, so that no library reads the
// environment on its own.
namespace tovalo::net {

// Reads one environment variable; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Whether `host` (a name, an address, an IPv6 address in brackets or not)
// is this machine's loopback: "localhost" in any letter case, 127.0.0.0/8,
// ::1, or ::ffff:127.x.x.x.
[[nodiscard]] bool IsLoopbackHost(std::string_view host);

// The HTTP proxy for a connection to `host` (as in a URL, IPv6 bracketed or
// not) for `scheme` ("http", "https", "ws" or "wss"), or nullopt for none.
// The variables are read as libcurl reads them:
//
// - "http": http_proxy only (never HTTP_PROXY: in a CGI program a request's
//   "Proxy" header arrives as HTTP_PROXY). "https": https_proxy, then
//   HTTPS_PROXY. "ws": ws_proxy, WS_PROXY, then http_proxy. "wss": wss_proxy,
//   WSS_PROXY, then https_proxy, HTTPS_PROXY. Then all_proxy, ALL_PROXY.
//   The first variable that is set decides; set but empty means no proxy.
// - no_proxy, else NO_PROXY: entries separated by commas or blanks. "*" as
//   the whole value matches every host. A name matches itself and its
//   subdomains (a leading or trailing "." is ignored; "example.com" matches
//   "api.example.com", not "badexample.com"). An IP address matches itself,
//   an address with "/bits" the addresses of that range. Letter case does
//   not matter; ports are not part of an entry.
// - "localhost" and loopback addresses never go through a proxy.
//
// A proxy address without a scheme is read as "http://". Only "http"
// proxies are spoken; another scheme fails with
// `proxy: unsupported proxy scheme "<scheme>"`, and an address that does not
// parse with "proxy: invalid proxy address". Neither error shows the
// address, which may hold credentials.
[[nodiscard]] Result<std::optional<Url>> ProxyFor(std::string_view scheme, std::string_view host,
                                                  const EnvLookup& env = ProcessEnv);

}  // namespace tovalo::net
