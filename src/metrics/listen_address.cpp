/*
 * Turns HOST:PORT text into a ListenAddress and back. Parsing splits the text, strips brackets,
 * has Boost.Asio judge the host and checks the port last; the first failed check words the error.
 * The host is stored without brackets, so ToString puts them back.
 */
#include "metrics/listen_address.h"

#include "absl/strings/numbers.h"
#include "absl/strings/str_cat.h"
#include "boost/asio/ip/address.hpp"

namespace tovalo::metrics {

std::string ListenAddress::ToString() const {
  // Only an IPv6 host contains a colon: "::1" with port 80 gives "[::1]:80".
  const bool v6 = host.find(':') != std::string::npos;
  return v6 ? absl::StrCat("[", host, "]:", port) : absl::StrCat(host, ":", port);
}

Result<ListenAddress> ParseListenAddress(std::string_view text) {
  const auto refuse = [](std::string_view why) -> Result<ListenAddress> {
    return Fail(absl::StrCat(
        "want HOST:PORT with HOST an IP address such as 127.0.0.1 or [::1] and PORT from 1 to "
        "65535 (",
        std::string(why), ")"));
  };
  // The last colon, since an IPv6 host has its own: "[::1]:80" splits into "[::1]" and "80".
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return refuse("no port");
  std::string_view host = text.substr(0, colon);
  const std::string_view portText = text.substr(colon + 1);
  const bool bracketed = host.starts_with('[') && host.ends_with(']') && host.size() >= 2;
  if (bracketed) host = host.substr(1, host.size() - 2);
  // Both ":80" and "[]:80" end here.
  if (host.empty()) return refuse("no host");

  boost::system::error_code error;
  const boost::asio::ip::address address = boost::asio::ip::make_address(host, error);
  if (error) return refuse("the host is not an IP address");
  // An IPv6 address needs its brackets, or its last group would read as the port.
  if (address.is_v6() != bracketed) {
    return refuse(bracketed ? "only an IPv6 address goes in brackets"
                            : "an IPv6 address goes in brackets");
  }
  uint32_t port = 0;
  // Digits are checked first because SimpleAtoi also accepts signs and surrounding spaces; 65536
  // parses but fails the range, so the cast below never truncates.
  if (portText.empty() || portText.find_first_not_of("0123456789") != std::string_view::npos ||
      !absl::SimpleAtoi(std::string(portText), &port) || port < 1 || port > 65535) {
    return refuse("the port is not a number from 1 to 65535");
  }
  return ListenAddress{std::string(host), static_cast<uint16_t>(port)};
}

}  // namespace tovalo::metrics
