#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The pure rules of a source request, kept apart from the transfer so that
// each can be read and tested on its own.
namespace tovalo::net {

// "name=value" pairs joined by "&", names in ascending byte order and one pair
// per value, each form-encoded by QueryEscape (net/url.h); empty when there is
// nothing to send.
std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& params);

// A header name: one or more token characters.
bool ValidHeaderName(std::string_view name);
// A header value: no control characters other than the horizontal tab.
bool ValidHeaderValue(std::string_view value);
// A method: one or more token characters.
bool ValidMethod(std::string_view method);

// The first letter and every letter after a "-" upper-case, the others
// lower-case ("x-api-key" -> "X-Api-Key"). A name that is not a valid header
// name comes back as written.
std::string CanonicalHeaderKey(std::string_view name);

// The method as error messages write it: "GET" -> "Get", "POST" -> "Post".
std::string MethodForMessage(std::string_view method);

// True when `host` is `domain` or one of its subdomains ("api.example.com"
// under "example.com"). Host names compare without regard to case; an IP
// version 6 address matches only itself.
bool IsDomainOrSubdomain(std::string_view host, std::string_view domain);

// Headers that follow a redirect only to the first host and its subdomains.
bool IsSensitiveOnRedirect(std::string_view canonicalName);

// `url` without user information and fragment, as sent in "Referer".
std::string WithoutUserInfo(std::string_view url);

// The "Referer" of a redirected request to `nextUrl`: `previousUrl` without
// user information and fragment, or none when the redirect leaves https for
// plain http. (The HTTP client cuts it to the origin when the redirect goes
// to another host or scheme.)
std::optional<std::string> RefererForRedirect(std::string_view previousUrl,
                                              std::string_view nextUrl);

}  // namespace tovalo::net
