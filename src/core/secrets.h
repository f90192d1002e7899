#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"

namespace tovalo::core {

// Texts that must never be shown: values taken from the environment when the
// pipeline file is loaded. They travel to where they are meant to go (the
// source request, the queue connection) and nowhere else: every log line, error
// and message that can carry one passes through RedactSecrets first.

// What a masked occurrence reads as; the same mask as a URL's password.
inline constexpr std::string_view kSecretMask = "xxxxx";

// A secret shorter than this is refused where it would be registered: a mask
// over every "5" or "ab" in every line would leave the log unreadable, and so
// short a value hides next to nothing anyway.
inline constexpr size_t kMinSecretBytes = 4;

// The forms `secret` takes when it lands in a URL or a JSON text, the secret
// itself first: form-encoded (space as "+"), percent-encoded with upper- and
// lower-case hex, path-escaped, JSON-escaped (with the writer's HTML-safe
// escapes) and C-escaped. Each form appears once.
std::vector<std::string> SecretForms(std::string_view secret);

// A set of secret texts and the masking of them. Thread-safe: Add and Redact
// may be called from any thread; a Redact that runs beside an Add sees the set
// as it was before or after the Add.
class SecretSet {
 public:
  SecretSet();

  // Adds `secret` with all its SecretForms. The empty text is ignored: it
  // hides nothing.
  void Add(std::string_view secret);

  // `text` with every occurrence of every registered form replaced by kMask,
  // and every occurrence of a secret as a URL may encode it: any of its bytes
  // written as "%XX" (upper- or lower-case hex, even where no escape was
  // needed) and a space as "+". Occurrences that overlap or touch are masked
  // as one stretch, so no part of either secret shows, whichever is longer; a
  // text without any is returned unchanged.
  std::string Redact(std::string_view text) const;

  // Adds `secret` as Add does, for a while only: a value learned at run time
  // (an access token, the content of a token file) that Forget takes out
  // again once it can no longer be used. Each AddTemporary is undone by one
  // Forget; a text that Add registered stays for good.
  void AddTemporary(std::string_view secret);
  void Forget(std::string_view secret);

  // True when nothing is registered.
  bool empty() const;

 private:
  struct Texts {
    std::vector<std::string> forms;    // longest first
    std::vector<std::string> secrets;  // as registered
    std::vector<std::string> lasting;  // those Add registered
    // Those AddTemporary registered, with how many times.
    std::vector<std::pair<std::string, int>> temporary;
  };
  static void AddForms(Texts& texts, std::string_view secret);
  mutable std::mutex mutex_;
  // Replaced, never changed, so Redact works on a snapshot without holding
  // the lock.
  std::shared_ptr<const Texts> texts_ ABSL_GUARDED_BY(mutex_);
};

// The process-wide set, filled when the pipeline file is loaded.
void RegisterSecret(std::string_view secret);

// SecretSet::AddTemporary and SecretSet::Forget on the process-wide set.
void RegisterTemporarySecret(std::string_view secret);
void ForgetTemporarySecret(std::string_view secret);

// `text` masked by the process-wide set. The logger applies it to every line;
// apply it to any other text that leaves the process and may hold a value of
// the pipeline file: a message's meta data, a report of the file.
std::string RedactSecrets(std::string_view text);

}  // namespace tovalo::core
