#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "core/clock.h"
#include "core/error.h"

// The access tokens of the service, in memory only: one per set of
// credentials, shared by every pipeline that names the same set.
namespace tovalo::pipeline {

// A token as the token endpoint gave it.
struct FetchedToken {
  std::string value;
  // How long the endpoint said it lasts, from when the request was sent.
  absl::Duration lifetime;
};

// A token handed to a request.
struct CachedToken {
  std::string value;
  // Tells this token from the next one of the same credentials (see
  // TokenCache::Invalidate).
  uint64_t serial = 0;
};

// How long a failed token request stands for every run that asks for the
// same credentials meanwhile: an identity provider that is down gets one
// request every 5 seconds, not one per due pipeline.
inline constexpr absl::Duration kFailedTokenRequestHold = absl::Seconds(5);

// The tokens retired but not yet expired that one set of credentials keeps
// masked; past this the oldest is forgotten early.
inline constexpr size_t kMaxRetiredTokens = 64;

// Thread-safe: runs of any pipeline call it at once.
//
// Each token is registered as a temporary secret (core::RegisterTemporarySecret)
// as soon as it arrives and forgotten once it has expired, so no line shows
// it meanwhile.
class TokenCache {
 public:
  // Makes one token request for the credentials, sent at `sentAt`.
  using Fetch = std::function<Result<FetchedToken>(absl::Time sentAt)>;

  TokenCache() = default;
  ~TokenCache();
  TokenCache(const TokenCache&) = delete;
  TokenCache& operator=(const TokenCache&) = delete;

  // Get
  //
  // The token of the credentials named `key`: the one held while `clock`
  // reads before its renewal instant (sent + lifetime - min(skew,
  // lifetime / 2)), else a new one from `fetch`. One fetch per key at a
  // time: a run that asks while another fetches waits for that one's
  // result. A failed fetch is the answer for kFailedTokenRequestHold after
  // it, its error followed by a note that says so. Fails with "run
  // cancelled: the service is stopping" when `stop` comes while waiting.
  [[nodiscard]] Result<CachedToken> Get(const std::string& key, absl::Duration skew,
                                        core::Clock& clock, const Fetch& fetch,
                                        std::stop_token stop);

  // Drops the token of `key` when it is still the one with `serial` (the one
  // a source refused), so that the next Get fetches a new one; a token that
  // another run renewed meanwhile stays.
  void Invalidate(const std::string& key, uint64_t serial);

  // Tells that the file at `path` now holds `content`, a secret: it is
  // masked from now on, and the file's content before, when it differed,
  // is masked until the content after this one arrives.
  void NoteFileSecret(const std::string& path, const std::string& content);

 private:
  struct Retired {
    std::string value;
    absl::Time expiresAt;
  };
  struct Entry {
    std::string token;  // empty: none held
    uint64_t serial = 0;
    absl::Time renewAt = absl::InfinitePast();
    absl::Time expiresAt = absl::InfinitePast();
    bool fetching = false;
    // The last fetch's failure, and when it happened.
    std::string failure;
    absl::Time failedAt = absl::InfinitePast();
    std::deque<Retired> retired;
  };
  struct FileSecrets {
    std::string current;
    std::string previous;
  };

  // Moves the held token of `entry` to its retired ones.
  static void Retire(Entry& entry);
  // Forgets the retired tokens of `entry` that expired by `now`.
  static void ForgetExpired(Entry& entry, absl::Time now);

  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::map<std::string, Entry> entries_ ABSL_GUARDED_BY(mutex_);
  std::map<std::string, FileSecrets> files_ ABSL_GUARDED_BY(mutex_);
  uint64_t nextSerial_ ABSL_GUARDED_BY(mutex_) = 1;
};

}  // namespace tovalo::pipeline
