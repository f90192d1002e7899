#include "net/proxy.h"

#include <charconv>
#include <cstdlib>
#include <vector>

#include "absl/strings/str_format.h"
#include "boost/asio/ip/address.hpp"
#include "boost/asio/ip/network_v4.hpp"
#include "boost/asio/ip/network_v6.hpp"

namespace tovalo::loading {
namespace {

namespace ip = boost::asio::ip;

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool ParsePort(std::string_view text, int& port) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

std::vector<std::string_view> SplitCommas(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    auto comma = text.find(',', start);
    parts.push_back(text.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return parts;
    start = comma + 1;
  }
}

std::optional<ip::address> AsAddress(std::string_view text) {
  boost::system::error_code ec;
  auto address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  return address;
}

bool IsLoopback(std::string_view host) {
  if (host == "localhost") return true;
  auto address = AsAddress(host);
  if (!address) return false;
  if (address->is_v6() && address->to_v6().is_v4_mapped()) {
    return ip::make_address_v4(ip::v4_mapped, address->to_v6()).is_loopback();
  }
  return address->is_loopback();
}

bool InRange(const ip::address& address, std::string_view cidr) {
  boost::system::error_code ec;
  if (address.is_v4()) {
    auto network = ip::make_network_v4(std::string(cidr), ec);
    if (ec) return false;
    auto wanted = network.canonical();
    return ip::make_network_v4(address.to_v4(), network.prefix_length()).canonical() == wanted;
  }
  auto network = ip::make_network_v6(std::string(cidr), ec);
  if (ec) return false;
  auto wanted = network.canonical();
  return ip::make_network_v6(address.to_v6(), network.prefix_length()).canonical() == wanted;
}

// Splits "name:port" (or "[v6]:port"); port -1 when the entry has none.
void SplitEntryPort(std::string_view entry, std::string_view& name, int& port) {
  name = entry;
  port = -1;
  if (entry.starts_with("[")) {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return;
    name = entry.substr(1, close - 1);
    auto rest = entry.substr(close + 1);
    if (rest.starts_with(":") && !ParsePort(rest.substr(1), port)) port = -1;
    return;
  }
  auto colon = entry.rfind(':');
  // More than one colon without brackets: a bare IPv6 address, no port.
  if (colon == std::string_view::npos || entry.find(':') != colon) return;
  int parsed = 0;
  if (ParsePort(entry.substr(colon + 1), parsed)) {
    name = entry.substr(0, colon);
    port = parsed;
  }
}

bool Excluded(std::string_view noProxy, std::string_view host, int port) {
  auto address = AsAddress(host);
  for (std::string_view raw : SplitCommas(noProxy)) {
    std::string entry = Lower(Trim(raw));
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (entry.find('/') != std::string::npos) {
      if (address && InRange(*address, entry)) return true;
      continue;
    }
    std::string_view name;
    int entryPort = -1;
    SplitEntryPort(entry, name, entryPort);
    if (entryPort != -1 && entryPort != port) continue;
    if (auto entryAddress = AsAddress(name)) {
      if (address && *address == *entryAddress) return true;
      continue;
    }
    if (name.starts_with("*.")) name.remove_prefix(2);
    if (name.starts_with(".")) name.remove_prefix(1);
    if (name.empty()) continue;
    if (host == name) return true;
    if (host.size() > name.size() && host.ends_with(name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> FirstSet(const EnvLookup& env,
                                    std::initializer_list<const char*> names) {
  for (const char* name : names) {
    auto value = env(name);
    if (value && !value->empty()) return value;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

Result<std::optional<Url>> ProxyFor(std::string_view scheme, std::string_view host, int port,
                                    const EnvLookup& env) {
  std::string name = Lower(host);
  if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
    name = name.substr(1, name.size() - 2);
  }
  if (IsLoopback(name)) return std::nullopt;

  std::optional<std::string> proxy;
  if (scheme == "wss") {
    proxy = FirstSet(env, {"https_proxy", "HTTPS_PROXY"});
  } else if (env("REQUEST_METHOD")) {
    proxy = FirstSet(env, {"http_proxy"});
  } else {
    proxy = FirstSet(env, {"http_proxy", "HTTP_PROXY"});
  }
  if (!proxy) return std::nullopt;
  if (auto noProxy = FirstSet(env, {"no_proxy", "NO_PROXY"});
      noProxy && Excluded(*noProxy, name, port)) {
    return std::nullopt;
  }

  auto url = ParseUrl(*proxy);
  if (proxy->find("://") == std::string::npos) {
    url = ParseUrl("http://" + *proxy);
  }
  if (!url || url->Host.empty()) return Fail("proxy: invalid proxy address");
  if (url->Scheme != "http") {
    return Fail(absl::StrFormat("proxy: unsupported proxy scheme \"%s\"", url->Scheme));
  }
  return std::optional<Url>(std::move(*url));
}

}  // namespace tovalo::loading
