#include "config/auth_settings.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_join.h"
#include "config/pipeline_file.h"
#include "core/secrets.h"
#include "core/text.h"
#include "net/proxy.h"
#include "net/url.h"

namespace tovalo::config {
namespace {

using Kind = AuthSettings::Kind;

constexpr std::array<Kind, 3> kKinds = {Kind::kOAuth2ClientCredentials, Kind::kBasic,
                                        Kind::kBearer};

// The keys each type reads besides "type".
std::vector<std::string> KeysOf(Kind kind) {
  switch (kind) {
    case Kind::kOAuth2ClientCredentials:
      return {"tokenUrl", "clientId", "clientSecret", "clientSecretFile", "clientAuth",
              "scopes",   "audience", "tokenParams",  "expirySkew"};
    case Kind::kBasic:
      return {"username", "password"};
    case Kind::kBearer:
      return {"token", "tokenFile"};
  }
  return {};
}

const std::array<const char*, 13> kAllKeys = {
    "tokenUrl", "clientId", "clientSecret", "clientSecretFile", "clientAuth",
    "scopes",   "audience", "tokenParams",  "expirySkew",       "username",
    "password", "token",    "tokenFile"};

std::optional<Kind> KindNamed(std::string_view name) {
  for (Kind kind : kKinds) {
    if (AuthTypeName(kind) == name) return kind;
  }
  return std::nullopt;
}

struct Problem {
  std::string field;
  std::string description;
};

// Whether a token endpoint at `url` may be sent credentials: over TLS, or to
// this machine.
bool SafeTokenUrl(std::string_view url) {
  Result<net::Url> parsed = net::ParseUrl(url);
  if (!parsed) return false;
  if (parsed->Scheme == "https") return true;
  return parsed->Scheme == "http" && net::IsLoopbackHost(parsed->Hostname());
}

// Every combination that cannot work in the "auth" object `auth` of the
// pipeline object `pipeline` at `at`, in the order of the file's reading.
// Kinds of values are the schema's to check; a value of the wrong kind is
// passed over here.
std::vector<Problem> Problems(const Value& pipeline, const Value& auth, const std::string& at) {
  std::vector<Problem> problems;
  if (const Value* headers = pipeline.Find("headers"); headers != nullptr && headers->isMap()) {
    for (const auto& entry : headers->entries()) {
      if (core::LowerAscii(entry.key()) == "authorization") {
        problems.push_back({at.substr(0, at.rfind('.')),
                            absl::StrFormat("auth and headers.%s are both set; keep one",
                                            std::string(entry.key()))});
      }
    }
  }
  const Value* type = auth.Find("type");
  if (type == nullptr || !type->isText()) return problems;  // the schema says so
  const std::optional<Kind> kind = KindNamed(type->asText());
  if (!kind) return problems;
  const std::string typeName(type->asText());
  auto has = [&auth](std::string_view key) { return auth.Find(key) != nullptr; };
  auto needs = [&](std::string_view key) {
    if (!has(key)) problems.push_back({at, absl::StrFormat("type \"%s\" needs %s", typeName, key)});
  };
  auto oneOf = [&](std::string_view a, std::string_view b) {
    if (has(a) && has(b)) {
      problems.push_back({at, absl::StrFormat("%s and %s are both set; keep one", a, b)});
    } else if (!has(a) && !has(b)) {
      problems.push_back({at, absl::StrFormat("type \"%s\" needs %s or %s", typeName, a, b)});
    }
  };
  const std::vector<std::string> own = KeysOf(*kind);
  for (const char* key : kAllKeys) {
    if (has(key) && std::find(own.begin(), own.end(), key) == own.end()) {
      problems.push_back(
          {absl::StrCat(at, ".", key), absl::StrFormat("does not go with type \"%s\"; it takes %s",
                                                       typeName, absl::StrJoin(own, ", "))});
    }
  }
  switch (*kind) {
    case Kind::kOAuth2ClientCredentials: {
      needs("tokenUrl");
      needs("clientId");
      oneOf("clientSecret", "clientSecretFile");
      if (const Value* url = auth.Find("tokenUrl");
          url != nullptr && url->isText() && !SafeTokenUrl(url->asText())) {
        problems.push_back({absl::StrCat(at, ".tokenUrl"),
                            "must be an https URL (plain http only to a loopback host): the "
                            "client secret travels in the token request"});
      }
      break;
    }
    case Kind::kBasic: {
      needs("username");
      needs("password");
      if (const Value* user = auth.Find("username");
          user != nullptr && user->isText() && user->asText().find(':') != std::string::npos) {
        problems.push_back({absl::StrCat(at, ".username"),
                            "must not hold \":\": Basic credentials cannot carry one"});
      }
      break;
    }
    case Kind::kBearer:
      oneOf("token", "tokenFile");
      break;
  }
  return problems;
}

std::unexpected<Error> WrongKind(const std::string& at, std::string_view expected) {
  return Fail(absl::StrFormat("cannot decode %s: expected %s", at, expected));
}

Status Text(const Value& object, const char* key, const std::string& at, std::string& out) {
  const Value* v = object.Find(key);
  if (v == nullptr) return {};
  if (!v->isText()) return WrongKind(absl::StrCat(at, ".", key), "a string");
  out = std::string(v->asText());
  return {};
}

}  // namespace

std::string_view AuthTypeName(AuthSettings::Kind kind) {
  switch (kind) {
    case Kind::kOAuth2ClientCredentials:
      return "oauth2ClientCredentials";
    case Kind::kBasic:
      return "basic";
    case Kind::kBearer:
      return "bearer";
  }
  return "bearer";
}

Result<AuthSettings> DecodeAuthSettings(const Value& object, const std::string& at) {
  if (!object.isMap()) return WrongKind(at, "an object");
  AuthSettings auth;
  std::string type;
  TOVALO_RETURN_IF_ERROR(Text(object, "type", at, type));
  const std::optional<Kind> kind = KindNamed(type);
  if (!kind) {
    return Fail(absl::StrFormat("cannot decode %s.type: unknown auth type \"%s\"", at,
                                absl::CHexEscape(type)));
  }
  auth.Type = *kind;
  // The pipeline's headers are not in view here; the file's rules are
  // checked with them by CheckAuthRules before any pipeline is decoded.
  if (std::vector<Problem> problems = Problems(Value::EmptyMap(), object, at); !problems.empty()) {
    return Fail(absl::StrCat(problems.front().field, ": ", problems.front().description));
  }
  TOVALO_RETURN_IF_ERROR(Text(object, "tokenUrl", at, auth.TokenUrl));
  TOVALO_RETURN_IF_ERROR(Text(object, "clientId", at, auth.ClientId));
  TOVALO_RETURN_IF_ERROR(Text(object, "clientSecret", at, auth.ClientSecret));
  TOVALO_RETURN_IF_ERROR(Text(object, "clientSecretFile", at, auth.ClientSecretFile));
  TOVALO_RETURN_IF_ERROR(Text(object, "audience", at, auth.Audience));
  TOVALO_RETURN_IF_ERROR(Text(object, "username", at, auth.Username));
  TOVALO_RETURN_IF_ERROR(Text(object, "password", at, auth.Password));
  TOVALO_RETURN_IF_ERROR(Text(object, "token", at, auth.Token));
  TOVALO_RETURN_IF_ERROR(Text(object, "tokenFile", at, auth.TokenFile));
  std::string clientAuth = "basic";
  TOVALO_RETURN_IF_ERROR(Text(object, "clientAuth", at, clientAuth));
  if (clientAuth != "basic" && clientAuth != "body") {
    return Fail(
        absl::StrFormat("cannot decode %s.clientAuth: expected \"basic\" or \"body\", "
                        "given \"%s\"",
                        at, absl::CHexEscape(clientAuth)));
  }
  auth.ClientAuthInBody = clientAuth == "body";
  if (const Value* scopes = object.Find("scopes")) {
    if (!scopes->isList()) return WrongKind(at + ".scopes", "an array of strings");
    for (const Value& scope : scopes->items()) {
      if (!scope.isText()) return WrongKind(at + ".scopes", "an array of strings");
      auth.Scopes.emplace_back(scope.asText());
    }
  }
  if (const Value* params = object.Find("tokenParams")) {
    if (!params->isMap()) return WrongKind(at + ".tokenParams", "an object of strings");
    for (const auto& entry : params->entries()) {
      if (!entry.value().isText()) return WrongKind(at + ".tokenParams", "an object of strings");
      auth.TokenParams.emplace(entry.key(), entry.value().asText());
    }
  }
  if (const Value* skew = object.Find("expirySkew")) {
    absl::Duration d;
    if (!skew->isText() || !absl::ParseDuration(std::string(skew->asText()), &d) ||
        d < absl::ZeroDuration() || d == absl::InfiniteDuration()) {
      return Fail(
          absl::StrFormat("cannot decode %s.expirySkew: expected a duration such as \"60s\"", at));
    }
    auth.ExpirySkew = d;
  }
  // Whatever was written in the file itself, and what is made of it, is as
  // secret as a value from the environment.
  core::RegisterSecret(auth.ClientSecret);
  core::RegisterSecret(auth.Password);
  core::RegisterSecret(auth.Token);
  if (auth.Type == Kind::kBasic) {
    core::RegisterSecret(absl::Base64Escape(auth.Username + ":" + auth.Password));
  }
  return auth;
}

void CheckAuthRules(const Value& document, ValidationReport& report) {
  const Value* pipelines = document.Find("pipelines");
  if (pipelines == nullptr || !pipelines->isList()) return;
  for (size_t i = 0; i < pipelines->items().size(); ++i) {
    const Value& pipeline = pipelines->items()[i];
    const Value* auth = pipeline.Find("auth");
    if (auth == nullptr || !auth->isMap()) continue;
    for (Problem& problem : Problems(pipeline, *auth, absl::StrCat("pipelines.", i, ".auth"))) {
      if (report.listed.size() < kMaxListedViolations) {
        report.listed.push_back({std::move(problem.field), std::move(problem.description)});
      }
      ++report.total;
    }
  }
}

}  // namespace tovalo::config
