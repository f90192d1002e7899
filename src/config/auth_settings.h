#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "config/validation.h"
#include "core/error.h"
#include "core/value.h"

// The "auth" object of a pipeline: how the source learns who asks. A plain
// record, decoded from the pipeline file.
namespace tovalo::config {

struct AuthSettings {
  enum class Kind { kOAuth2ClientCredentials, kBasic, kBearer };
  Kind Type = Kind::kBearer;

  // oauth2ClientCredentials: where the token comes from and with what.
  std::string TokenUrl = {};
  std::string ClientId = {};
  // One of the two: the secret itself, or a file read at each token request.
  std::string ClientSecret = {};
  std::string ClientSecretFile = {};
  // "clientAuth": the id and secret in a Basic header (false, the default)
  // or as form fields of the body (true).
  bool ClientAuthInBody = false;
  std::vector<std::string> Scopes = {};
  std::string Audience = {};
  std::map<std::string, std::string> TokenParams = {};
  // A token is renewed this long before it expires (at most half its life).
  absl::Duration ExpirySkew = absl::Seconds(60);

  // basic.
  std::string Username = {};
  std::string Password = {};

  // bearer: the token itself, or a file read at every run.
  std::string Token = {};
  std::string TokenFile = {};

  friend bool operator==(const AuthSettings&, const AuthSettings&) = default;
};

// "oauth2ClientCredentials", "basic", "bearer".
[[nodiscard]] std::string_view AuthTypeName(AuthSettings::Kind kind);

// Decodes the "auth" object at `at` (e.g. "pipelines.0.auth") and registers
// its secrets (client secret, password, token, the Basic header made of
// them) with core::RegisterSecret, so that no report or line shows them.
// Refuses, with "<at>: ..." or "cannot decode <at>.<key>: ...", what
// CheckAuthRules reports.
[[nodiscard]] Result<AuthSettings> DecodeAuthSettings(const Value& object, const std::string& at);

// Adds to `report` the combinations of "auth" that cannot work, by path:
// keys the type needs or does not take, both forms of one secret, a ":" in a
// Basic username, a tokenUrl over plain http to a host that is not loopback,
// and "auth" beside a configured "Authorization" header.
void CheckAuthRules(const Value& document, ValidationReport& report);

}  // namespace tovalo::config
