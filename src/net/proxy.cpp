/*
 * Decides which proxy, if any, a request to a given scheme and host goes through, from environment
 * variables read through the caller's lookup. The host is lower-cased and stripped of brackets and
 * one trailing dot first, since the later comparisons rely on that form. Loopback hosts leave
 * before a variable is read; then the scheme's variables, the general fallback and the exception
 * list are consulted in that order, and only a proxy that will be used is parsed.
 */
#include "net/proxy.h"

#include <cstdlib>
#include <initializer_list>

#include "absl/strings/str_format.h"
#include "boost/asio/ip/address.hpp"
#include "boost/asio/ip/network_v4.hpp"
#include "boost/asio/ip/network_v6.hpp"
#include "core/text.h"

namespace tovalo::net {
namespace {

namespace ip = boost::asio::ip;

std::optional<ip::address> AsAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

// An address entry, with or without "/bits", against the host's address.
bool AddressMatches(const ip::address& address, std::string_view entry) {
  boost::system::error_code ec;
  if (entry.find('/') == std::string_view::npos) {
    auto wanted = AsAddress(entry);
    return wanted && *wanted == address;
  }
  if (address.is_v4()) {
    auto network = ip::make_network_v4(std::string(entry), ec);
    if (ec) return false;
    return ip::make_network_v4(address.to_v4(), network.prefix_length()).canonical() ==
           network.canonical();
  }
  auto network = ip::make_network_v6(std::string(entry), ec);
  if (ec) return false;
  return ip::make_network_v6(address.to_v6(), network.prefix_length()).canonical() ==
         network.canonical();
}

bool NameMatches(std::string_view host, std::string_view entry) {
  if (entry.ends_with(".")) entry.remove_suffix(1);
  if (entry.starts_with(".")) entry.remove_prefix(1);
  if (entry.empty()) return false;
  if (host == entry) return true;
  // The dot keeps a match on a label boundary: for entry "example.com", "a.example.com" matches
  // and "badexample.com" does not.
  return host.size() > entry.size() && host.ends_with(entry) &&
         host[host.size() - entry.size() - 1] == '.';
}

bool Excluded(std::string_view noProxy, std::string_view host) {
  // The wildcard counts only as the whole value; inside a list "*" is compared like any other
  // entry.
  if (core::TrimAsciiWhitespace(noProxy) == "*") return true;
  const auto address = AsAddress(host);
  size_t at = 0;
  while (at < noProxy.size()) {
    const size_t end = noProxy.find_first_of(", \t", at);
    const std::string entry =
        core::LowerAscii(noProxy.substr(at, end == std::string_view::npos ? end : end - at));
    at = end == std::string_view::npos ? noProxy.size() : end + 1;
    // Separators in a row, as in "a, b", leave empty pieces between them.
    if (entry.empty()) continue;
    // An entry names addresses when the host is one, names otherwise.
    if (address ? AddressMatches(*address, entry) : NameMatches(host, entry)) return true;
  }
  return false;
}

// The value of the first of `names` that is set, even when empty.
std::optional<std::string> FirstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (auto value = env(name)) return value;
  }
  return std::nullopt;
}

}  // namespace

bool IsLoopbackHost(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (core::LowerAscii(host) == "localhost") return true;
  auto address = AsAddress(host);
  if (!address) return false;
  if (address->is_v6() && address->to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address->to_v6()).is_loopback();
  }
  return address->is_loopback();
}

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::optional<Url>> ProxyFor(std::string_view scheme, std::string_view host,
                                    const EnvLookup& env) {
  std::string name = core::LowerAscii(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (name.ends_with(".")) name.pop_back();
  if (IsLoopbackHost(name)) return std::nullopt;

  const std::string lower = core::LowerAscii(scheme);
  std::optional<std::string> proxy;
  if (lower == "http") {
    // The upper-case name is left out because a CGI program can receive HTTP_PROXY from a request
    // header.
    proxy = FirstSet(env, {"http_proxy"});
  } else if (lower == "https") {
    proxy = FirstSet(env, {"https_proxy", "HTTPS_PROXY"});
  } else if (lower == "ws") {
    proxy = FirstSet(env, {"ws_proxy", "WS_PROXY", "http_proxy"});
  } else if (lower == "wss") {
    proxy = FirstSet(env, {"wss_proxy", "WSS_PROXY", "https_proxy", "HTTPS_PROXY"});
  }
  // A scheme variable that is set but empty still counts as found, so it turns the proxy off
  // instead of falling back to all_proxy.
  if (!proxy) proxy = FirstSet(env, {"all_proxy", "ALL_PROXY"});
  if (!proxy || proxy->empty()) return std::nullopt;
  // Checked before parsing, so an excluded host does not fail on a malformed proxy value.
  if (auto noProxy = FirstSet(env, {"no_proxy", "NO_PROXY"}); noProxy && Excluded(*noProxy, name)) {
    return std::nullopt;
  }

  auto url = ParseUrl(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy);
  if (!url || url->Host.empty()) return Fail("proxy: invalid proxy address");
  if (url->Scheme != "http") {
    return Fail(absl::StrFormat("proxy: unsupported proxy scheme \"%s\"", url->Scheme));
  }
  return std::optional<Url>(std::move(*url));
}

}  // namespace tovalo::net
