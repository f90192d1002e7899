#pragma once

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "boost/asio/ip/tcp.hpp"
#include "core/clock.h"

namespace tovalo::net {

// The addresses that a lookup gave for a host name and port, kept for a time
// to live, so that the connections of later runs to the same queue start
// without a lookup (and the thread that the resolver runs it on).
//
// An entry older than its time to live is never returned: the next
// connection looks the name up again and keeps what that gives, so a host
// whose address changed is reached at its new address within the time to
// live. A connection that cannot reach any kept address forgets the entry.
// At most `maxEntries` names are kept; keeping one more when full drops the
// expired ones, or else all of them.
//
// Thread-safe.
class HostCache {
 public:
  using Endpoints = std::vector<boost::asio::ip::tcp::endpoint>;

  HostCache(core::Clock& clock, absl::Duration timeToLive, size_t maxEntries);

  // The addresses kept for host:port, while younger than the time to live.
  [[nodiscard]] std::optional<Endpoints> Find(std::string_view host, std::string_view port);
  // Keeps `endpoints` for host:port from now (an empty list is not kept).
  void Keep(std::string_view host, std::string_view port, Endpoints endpoints);
  // Forgets what is kept for host:port.
  void Forget(std::string_view host, std::string_view port);
  [[nodiscard]] size_t Size();

  // The queue connections' cache: the system clock, 60 s, 1,024 names.
  static HostCache& Queues();

 private:
  struct Entry {
    Endpoints endpoints;
    absl::Time expires;
  };
  static std::string Key(std::string_view host, std::string_view port);

  core::Clock& clock_;
  const absl::Duration timeToLive_;
  const size_t maxEntries_;
  std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> entries_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tovalo::net
