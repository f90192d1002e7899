#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovalo::metrics {

// Where the metrics endpoint listens: one IP address and one port.
struct ListenAddress {
  std::string host;  // an IPv4 or IPv6 address, without brackets
  uint16_t port = 0;

  // "127.0.0.1:9464", "[::1]:9464".
  [[nodiscard]] std::string ToString() const;
};

// ParseListenAddress
//
// Reads "HOST:PORT": HOST an IPv4 address or an IPv6 address in brackets
// ("[::1]"), PORT from 1 to 65535. A host name is refused: it may stand for
// several addresses, and the endpoint binds exactly the one given (the
// endpoint has no authentication, so where it listens must be plain).
// Fails with "want HOST:PORT ..." naming what is wrong.
[[nodiscard]] Result<ListenAddress> ParseListenAddress(std::string_view text);

}  // namespace tovalo::metrics
