#include "core/secrets.h"

#include <algorithm>
#include <utility>

#include "absl/strings/escaping.h"
#include "core/json_writer.h"

namespace tovalo::core {
namespace {

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

// Percent-encodes every byte outside the unreserved set and `keep`; a space
// becomes `space` when that is not empty.
std::string Escape(std::string_view text, std::string_view keep, std::string_view space,
                   bool lowerHex) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  const char* hex = lowerHex ? kLower : kUpper;
  std::string out;
  out.reserve(text.size() * 3);
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (IsUnreserved(u) || keep.find(c) != std::string_view::npos) {
      out += c;
    } else if (c == ' ' && !space.empty()) {
      out += space;
    } else {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 0xF];
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> SecretForms(std::string_view secret) {
  std::string json;
  AppendJsonString(json, secret);
  std::vector<std::string> forms = {
      std::string(secret),
      Escape(secret, "", "+", false),
      Escape(secret, "", "", false),
      Escape(secret, "", "", true),
      Escape(secret, "$&+,/:;=@", "", false),
      json.substr(1, json.size() - 2),
      absl::CHexEscape(std::string(secret)),
  };
  std::vector<std::string> unique;
  for (std::string& form : forms) {
    if (std::find(unique.begin(), unique.end(), form) == unique.end()) {
      unique.push_back(std::move(form));
    }
  }
  return unique;
}

SecretSet::SecretSet() : texts_(std::make_shared<const std::vector<std::string>>()) {}

void SecretSet::Add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<std::vector<std::string>>(*texts_);
  for (std::string& form : SecretForms(secret)) {
    if (std::find(next->begin(), next->end(), form) == next->end()) {
      next->push_back(std::move(form));
    }
  }
  std::stable_sort(next->begin(), next->end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  texts_ = std::move(next);
}

bool SecretSet::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_->empty();
}

std::string SecretSet::Redact(std::string_view text) const {
  std::shared_ptr<const std::vector<std::string>> texts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    texts = texts_;
  }
  // Mark every byte that belongs to some occurrence, overlapping ones
  // included, then write each marked stretch as one mask: two secrets that
  // overlap or touch leave no tail of either in view.
  std::vector<bool> hidden;
  for (const std::string& secret : *texts) {
    for (size_t at = text.find(secret); at != std::string_view::npos;
         at = text.find(secret, at + 1)) {
      if (hidden.empty()) hidden.assign(text.size(), false);
      std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
                hidden.begin() + static_cast<std::ptrdiff_t>(at + secret.size()), true);
    }
  }
  if (hidden.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (!hidden[i]) {
      out += text[i];
    } else if (i == 0 || !hidden[i - 1]) {
      out += kSecretMask;
    }
  }
  return out;
}

namespace {

SecretSet& ProcessSecrets() {
  static SecretSet* set = new SecretSet();  // never destroyed: logging may run at exit
  return *set;
}

}  // namespace

void RegisterSecret(std::string_view secret) { ProcessSecrets().Add(secret); }

std::string RedactSecrets(std::string_view text) { return ProcessSecrets().Redact(text); }

}  // namespace tovalo::core
