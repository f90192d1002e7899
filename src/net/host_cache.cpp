/*
 * Keeps looked-up addresses in one map guarded by a mutex, keyed by host and port. Keep stores an
 * entry with its expiry time, and Find returns a copy until that time and erases the entry
 * afterwards. Nothing runs in the background, so an expired entry that nobody asks for stays until
 * Keep needs room.
 */
#include "net/host_cache.h"

#include <utility>

namespace tovalo::net {

HostCache::HostCache(core::Clock& clock, absl::Duration timeToLive, size_t maxEntries)
    : clock_(clock), timeToLive_(timeToLive), maxEntries_(maxEntries) {}

std::string HostCache::Key(std::string_view host, std::string_view port) {
  // A host name holds no space, so the pair reads back one way only.
  std::string key;
  key.reserve(host.size() + 1 + port.size());
  key.append(host).append(" ").append(port);
  return key;
}

std::optional<HostCache::Endpoints> HostCache::Find(std::string_view host, std::string_view port) {
  const absl::Time now = clock_.Now();
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(Key(host, port));
  if (found == entries_.end()) return std::nullopt;
  // The limit itself counts as expired: with 60 s to live, an entry is found at 59.9 s and erased
  // at 60 s.
  if (now >= found->second.expires) {
    entries_.erase(found);
    return std::nullopt;
  }
  return found->second.endpoints;
}

void HostCache::Keep(std::string_view host, std::string_view port, Endpoints endpoints) {
  if (endpoints.empty() || maxEntries_ == 0) return;
  const absl::Time now = clock_.Now();
  std::string key = Key(host, port);
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing a key already present does not grow the map, so it evicts nothing.
  if (entries_.size() >= maxEntries_ && !entries_.contains(key)) {
    std::erase_if(entries_, [now](const auto& entry) { return now >= entry.second.expires; });
    if (entries_.size() >= maxEntries_) entries_.clear();
  }
  entries_[std::move(key)] = Entry{std::move(endpoints), now + timeToLive_};
}

void HostCache::Forget(std::string_view host, std::string_view port) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = entries_.find(Key(host, port));
  if (found != entries_.end()) entries_.erase(found);
}

// Includes expired entries that are not yet erased.
size_t HostCache::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_.size();
}

HostCache& HostCache::Queues() {
  // Never destroyed: connections of runs may still end while the process
  // exits.
  static HostCache* const cache = new HostCache(core::SystemClock(), absl::Seconds(60), 1024);
  return *cache;
}

}  // namespace tovalo::net
