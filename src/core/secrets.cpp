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

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of `secret` as it stands at `text[at]` in any URL encoding of
// it (each byte itself or "%XX" in either case, a space also "+"), or 0.
size_t EncodedMatchAt(std::string_view text, size_t at, std::string_view secret) {
  size_t i = at;
  for (char want : secret) {
    if (i >= text.size()) return 0;
    if (text[i] == want) {
      ++i;
    } else if (text[i] == '+' && want == ' ') {
      ++i;
    } else if (text[i] == '%' && i + 2 < text.size() && HexDigit(text[i + 1]) >= 0 &&
               HexDigit(text[i + 2]) >= 0 &&
               static_cast<char>(HexDigit(text[i + 1]) * 16 + HexDigit(text[i + 2])) == want) {
      i += 3;
    } else {
      return 0;
    }
  }
  return i - at;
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

SecretSet::SecretSet() : texts_(std::make_shared<const Texts>()) {}

void SecretSet::AddForms(Texts& texts, std::string_view secret) {
  for (std::string& form : SecretForms(secret)) {
    if (std::find(texts.forms.begin(), texts.forms.end(), form) == texts.forms.end()) {
      texts.forms.push_back(std::move(form));
    }
  }
  std::stable_sort(texts.forms.begin(), texts.forms.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  if (std::find(texts.secrets.begin(), texts.secrets.end(), secret) == texts.secrets.end()) {
    texts.secrets.emplace_back(secret);
  }
}

void SecretSet::Add(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Texts>(*texts_);
  AddForms(*next, secret);
  if (std::find(next->lasting.begin(), next->lasting.end(), secret) == next->lasting.end()) {
    next->lasting.emplace_back(secret);
  }
  texts_ = std::move(next);
}

void SecretSet::AddTemporary(std::string_view secret) {
  if (secret.empty()) return;
  std::lock_guard<std::mutex> lock(mutex_);
  auto next = std::make_shared<Texts>(*texts_);
  AddForms(*next, secret);
  auto it = std::find_if(next->temporary.begin(), next->temporary.end(),
                         [&](const auto& entry) { return entry.first == secret; });
  if (it == next->temporary.end()) {
    next->temporary.emplace_back(std::string(secret), 1);
  } else {
    ++it->second;
  }
  texts_ = std::move(next);
}

void SecretSet::Forget(std::string_view secret) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = std::find_if(texts_->temporary.begin(), texts_->temporary.end(),
                         [&](const auto& entry) { return entry.first == secret; });
  if (it == texts_->temporary.end()) return;
  auto next = std::make_shared<Texts>();
  next->lasting = texts_->lasting;
  next->temporary = texts_->temporary;
  auto mine = next->temporary.begin() + (it - texts_->temporary.begin());
  if (--mine->second == 0) next->temporary.erase(mine);
  // The forms are made again from what stays: a form that two secrets share
  // must not leave with one of them.
  for (const std::string& kept : next->lasting) AddForms(*next, kept);
  for (const auto& [kept, count] : next->temporary) AddForms(*next, kept);
  texts_ = std::move(next);
}

bool SecretSet::empty() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return texts_->forms.empty();
}

std::string SecretSet::Redact(std::string_view text) const {
  std::shared_ptr<const Texts> texts;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    texts = texts_;
  }
  // Mark every byte that belongs to some occurrence, overlapping ones
  // included, then write each marked stretch as one mask: two secrets that
  // overlap or touch leave no tail of either in view.
  std::vector<bool> hidden;
  const auto hide = [&](size_t at, size_t length) {
    if (hidden.empty()) hidden.assign(text.size(), false);
    std::fill(hidden.begin() + static_cast<std::ptrdiff_t>(at),
              hidden.begin() + static_cast<std::ptrdiff_t>(at + length), true);
  };
  for (const std::string& form : texts->forms) {
    for (size_t at = text.find(form); at != std::string_view::npos; at = text.find(form, at + 1)) {
      hide(at, form.size());
    }
  }
  // A URL may escape any byte, in either case, needed or not: only a
  // comparison byte by byte finds every way a secret can be written there.
  // Where nothing in the text is escaped, the forms above found it all.
  if (text.find_first_of("%+") != std::string_view::npos) {
    for (const std::string& secret : texts->secrets) {
      for (size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c != secret[0] && c != '%' && c != '+') continue;
        if (const size_t length = EncodedMatchAt(text, at, secret); length > 0) hide(at, length);
      }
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

void RegisterTemporarySecret(std::string_view secret) { ProcessSecrets().AddTemporary(secret); }

void ForgetTemporarySecret(std::string_view secret) { ProcessSecrets().Forget(secret); }

std::string RedactSecrets(std::string_view text) { return ProcessSecrets().Redact(text); }

}  // namespace tovalo::core
