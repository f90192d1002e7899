/*
 * Hands out one access token per credentials key and lets a single caller fetch it while the
 * others wait. Get returns the held token until its renewal instant; after that it marks the entry
 * as fetching, releases mutex_ for the request and takes it again to store the outcome. Tokens
 * that are replaced or invalidated move to a retired list and stay registered as secrets until
 * they expire or the list overflows. All entries and file secrets are guarded by mutex_, and
 * changed_ wakes the waiters when a fetch ends.
 */
#include "pipeline/token_cache.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "core/secrets.h"

namespace tovalo::pipeline {

TokenCache::~TokenCache() {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [key, entry] : entries_) {
    if (!entry.token.empty()) core::ForgetTemporarySecret(entry.token);
    for (const Retired& old : entry.retired) core::ForgetTemporarySecret(old.value);
  }
  for (auto& [path, secrets] : files_) {
    core::ForgetTemporarySecret(secrets.current);
    core::ForgetTemporarySecret(secrets.previous);
  }
}

void TokenCache::Retire(Entry& entry) {
  if (entry.token.empty()) return;
  entry.retired.push_back({std::move(entry.token), entry.expiresAt});
  // A moved-from string has no defined content, and empty() is the test for whether a token is
  // held, so it must be cleared.
  entry.token.clear();
  while (entry.retired.size() > kMaxRetiredTokens) {
    core::ForgetTemporarySecret(entry.retired.front().value);
    entry.retired.pop_front();
  }
}

void TokenCache::ForgetExpired(Entry& entry, absl::Time now) {
  std::erase_if(entry.retired, [now](const Retired& old) {
    if (old.expiresAt > now) return false;
    core::ForgetTemporarySecret(old.value);
    return true;
  });
}

Result<CachedToken> TokenCache::Get(const std::string& key, absl::Duration skew, core::Clock& clock,
                                    const Fetch& fetch, std::stop_token stop) {
  std::unique_lock<std::mutex> lock(mutex_);
  // A std::map keeps references valid while other keys are added, so entry stays usable across the
  // unlocked fetch below.
  Entry& entry = entries_[key];
  while (true) {
    const absl::Time now = clock.Now();
    ForgetExpired(entry, now);
    if (!entry.token.empty() && now < entry.renewAt) {
      return CachedToken{entry.token, entry.serial};
    }
    if (!entry.fetching) {
      if (!entry.failure.empty() && now - entry.failedAt < kFailedTokenRequestHold) {
        return Fail(absl::StrFormat(
            "%s (a token request %ds ago failed so; the next one is made %ds after it)",
            entry.failure,
            static_cast<int64_t>(std::floor(absl::ToDoubleSeconds(now - entry.failedAt))),
            static_cast<int64_t>(absl::ToInt64Seconds(kFailedTokenRequestHold))));
      }
      break;
    }
    // False means the stop came with the fetch still running. Otherwise the loop looks again from
    // the top, where a waiter finds the new token or the failure under its hold.
    if (!changed_.wait(lock, stop, [&entry] { return !entry.fetching; })) {
      return Fail("run cancelled: the service is stopping");
    }
  }

  entry.fetching = true;
  lock.unlock();
  const absl::Time sentAt = clock.Now();
  // Whatever happens in the fetch, the runs waiting for it must be woken.
  Result<FetchedToken> fetched = Fail("oauth2: the token request ended unexpectedly");
  try {
    fetched = fetch(sentAt);
  } catch (const std::exception& e) {
    fetched = Fail(absl::StrCat("oauth2: the token request ended unexpectedly: ", e.what()));
  } catch (...) {
  }
  if (fetched) core::RegisterTemporarySecret(fetched->value);
  lock.lock();
  entry.fetching = false;
  changed_.notify_all();
  if (!fetched) {
    entry.failure = fetched.error().message();
    entry.failedAt = clock.Now();
    return Fail(fetched.error());
  }
  entry.failure.clear();
  // Must run before the new values are stored: the old token is retired with its own expiresAt.
  Retire(entry);
  const absl::Duration lifetime = std::max(fetched->lifetime, absl::ZeroDuration());
  entry.token = std::move(fetched->value);
  entry.serial = nextSerial_++;
  entry.expiresAt = sentAt + lifetime;
  // A skew longer than half the lifetime is cut to that half: 60 s with a skew of 300 s renews 30
  // s after sending, while 3600 s renews after 3300 s.
  entry.renewAt = entry.expiresAt - std::min(skew, lifetime / 2);
  return CachedToken{entry.token, entry.serial};
}

void TokenCache::Invalidate(const std::string& key, uint64_t serial) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end() || it->second.serial != serial || it->second.token.empty()) return;
  Retire(it->second);
}

void TokenCache::NoteFileSecret(const std::string& path, const std::string& content) {
  std::lock_guard<std::mutex> lock(mutex_);
  FileSecrets& secrets = files_[path];
  if (secrets.current == content) return;
  core::RegisterTemporarySecret(content);
  core::ForgetTemporarySecret(secrets.previous);
  secrets.previous = std::move(secrets.current);
  secrets.current = content;
}

}  // namespace tovalo::pipeline
