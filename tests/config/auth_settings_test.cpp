/*
 * Checks how a pipeline's "auth" object is decoded, validated and kept out of output. Load writes
 * a one-pipeline file from fixed base fields plus the fields under test and passes it to
 * GetPipelines, and the tests look at the decoded settings or the error text. RedactSecrets is
 * given nothing but a text, so the secrets it masks come from state that a successful load leaves
 * behind in the process.
 */
#include "config/auth_settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "config/pipeline_file.h"
#include "core/secrets.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::config {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;
using testing::WriteFile;
using ::tovalo::testing::ErrorIs;
using ::tovalo::testing::IsOk;

// Holds the members of a pipeline object without braces or a trailing comma, and without "auth" or
// "headers", so that each test can add its own.
constexpr const char* kBaseFields = R"(
  "name": "orders", "cronPattern": "@every 1m", "source": "https://api.example.test/o",
  "sourceType": "JSON", "httpMethod": "GET", "isMultiple": false, "primaryFields": ["id"],
  "sendaroUrl": "ws://127.0.0.1:8765", "timestampPattern": "YYYY-MM-DD",
  "datePattern": "YYYY-MM-DD", "timezone": "UTC")";

// The fields follow a comma, so they must be one or more complete JSON members; an empty string
// would give malformed JSON. Each call overwrites the same file in dir.
Result<std::vector<DataPipeline>> Load(const TempDir& dir, const std::string& fields) {
  WriteFile(dir.File("c.json"),
            std::string(R"({"pipelines": [{)") + kBaseFields + ", " + fields + "}]}");
  return GetPipelines(dir.File("c.json"));
}

// Loads one pipeline for each auth type in turn, reusing loaded. The secrets are distinct strings,
// so that a masked result can be traced to the load that registered it.
TEST(AuthSettingsTest, EachTypeDecodes) {
  TempDir dir;
  Result<std::vector<DataPipeline>> loaded = Load(dir, R"("auth": {
      "type": "oauth2ClientCredentials", "tokenUrl": "https://idp.example.test/token",
      "clientId": "orders", "clientSecret": "decoded-secret-1", "clientAuth": "body",
      "scopes": ["a", "b"], "audience": "aud", "tokenParams": {"resource": "r"},
      "expirySkew": "30s"})");
  ASSERT_THAT(loaded, IsOk());
  // This reference points into loaded and ends with the next assignment to it, so the checks on it
  // have to stay above that.
  const AuthSettings& auth = *loaded->front().Auth;
  EXPECT_EQ(auth.Type, AuthSettings::Kind::kOAuth2ClientCredentials);
  EXPECT_EQ(auth.TokenUrl, "https://idp.example.test/token");
  EXPECT_EQ(auth.ClientId, "orders");
  EXPECT_EQ(auth.ClientSecret, "decoded-secret-1");
  // The file's word "body" is decoded into a boolean.
  EXPECT_TRUE(auth.ClientAuthInBody);
  EXPECT_EQ(auth.Scopes, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(auth.Audience, "aud");
  EXPECT_EQ(auth.TokenParams, (std::map<std::string, std::string>{{"resource", "r"}}));
  EXPECT_EQ(auth.ExpirySkew, absl::Seconds(30));
  // What the file wrote as a secret is masked like a value of the
  // environment.
  EXPECT_EQ(core::RedactSecrets("decoded-secret-1"), "xxxxx");

  loaded = Load(dir, R"("auth": {"type": "basic", "username": "u", "password": "decoded-pass-2"})");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->front().Auth->Type, AuthSettings::Kind::kBasic);
  // Basic credentials travel in an encoded form that does not contain the password as typed.
  // Masking therefore has to know that form too, and it leaves the scheme word readable.
  EXPECT_EQ(core::RedactSecrets("Basic dTpkZWNvZGVkLXBhc3MtMg=="), "Basic xxxxx");

  loaded = Load(dir, R"("auth": {"type": "bearer", "tokenFile": "/run/secrets/t"})");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ(loaded->front().Auth->TokenFile, "/run/secrets/t");
  // The file gives no expirySkew here, so this is the default of 60 seconds.
  EXPECT_EQ(loaded->front().Auth->ExpirySkew, absl::Seconds(60));

  // Without the key, nothing changes.
  loaded = Load(dir, R"("headers": {"Authorization": "Bearer x"})");
  ASSERT_THAT(loaded, IsOk());
  EXPECT_FALSE(loaded->front().Auth.has_value());
}

// Each case is well-formed JSON whose auth keys do not fit together. The whole report is compared,
// so an additional line, a missing one or another order fails too.
TEST(AuthSettingsTest, CombinationsThatCannotWorkAreReportedByPath) {
  struct Case {
    std::string name;
    std::string fields;
    std::string want;  // the report's lines after its first
  };
  // The header name is matched without regard to letter case but reported as the file spells it:
  // "authorization" here. When several keys are missing, each gets its own line, as with the three
  // for oauth2.
  const Case cases[] = {
      {"auth beside an Authorization header",
       R"("headers": {"authorization": "Bearer x"}, "auth": {"type": "bearer", "token": "abcd"})",
       "- pipelines.0: auth and headers.authorization are both set; keep one\n"},
      {"oauth2 without its keys", R"("auth": {"type": "oauth2ClientCredentials"})",
       "- pipelines.0.auth: type \"oauth2ClientCredentials\" needs tokenUrl\n"
       "- pipelines.0.auth: type \"oauth2ClientCredentials\" needs clientId\n"
       "- pipelines.0.auth: type \"oauth2ClientCredentials\" needs clientSecret or "
       "clientSecretFile\n"},
      {"both forms of the secret",
       R"("auth": {"type": "oauth2ClientCredentials", "tokenUrl": "https://idp.test/t",
                   "clientId": "c", "clientSecret": "abcd", "clientSecretFile": "/s"})",
       "- pipelines.0.auth: clientSecret and clientSecretFile are both set; keep one\n"},
      {"a token endpoint over plain http",
       R"("auth": {"type": "oauth2ClientCredentials", "tokenUrl": "http://idp.example.test/t",
                   "clientId": "c", "clientSecret": "abcd"})",
       "- pipelines.0.auth.tokenUrl: must be an https URL (plain http only to a loopback host): "
       "the client secret travels in the token request\n"},
      {"a colon in a Basic username",
       R"("auth": {"type": "basic", "username": "a:b", "password": "abcd"})",
       "- pipelines.0.auth.username: must not hold \":\": Basic credentials cannot carry one\n"},
      {"basic without a password", R"("auth": {"type": "basic", "username": "u"})",
       "- pipelines.0.auth: type \"basic\" needs password\n"},
      {"bearer with neither", R"("auth": {"type": "bearer"})",
       "- pipelines.0.auth: type \"bearer\" needs token or tokenFile\n"},
      {"a key of another type", R"("auth": {"type": "bearer", "token": "abcd", "username": "u"})",
       "- pipelines.0.auth.username: does not go with type \"bearer\"; it takes token, "
       "tokenFile\n"},
      {"an unknown type", R"("auth": {"type": "digest"})",
       "- pipelines.0.auth.type: pipelines.0.auth.type must be one of the following: "
       "\"oauth2ClientCredentials\", \"basic\", \"bearer\"\n"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    EXPECT_THAT(Load(dir, c.fields), ErrorIs("The config is not valid. see errors :\n" + c.want))
        << c.name;
  }
  // Loopback may be plain http.
  EXPECT_THAT(Load(dir, R"("auth": {"type": "oauth2ClientCredentials",
                                    "tokenUrl": "http://127.0.0.1:9/t", "clientId": "c",
                                    "clientSecret": "abcd"})"),
              IsOk());
}

// "Auth" must meet the same rules as "auth", so that a different spelling is no way around them.
// The second message carries the path as spelled in the file, "pipelines.0.Auth".
TEST(AuthSettingsTest, AnotherLetterCaseOfTheKeyIsCheckedWhenDecoded) {
  TempDir dir;
  EXPECT_THAT(Load(dir, R"("headers": {"Authorization": "x"}, "Auth": {"type": "bearer",
                                                                      "token": "abcd"})"),
              ErrorIs(HasSubstr("pipelines.0: auth and headers.Authorization are both set")));
  EXPECT_THAT(Load(dir, R"("Auth": {"type": "bearer"})"),
              ErrorIs(HasSubstr("pipelines.0.Auth: type \"bearer\" needs token or tokenFile")));
}

}  // namespace
}  // namespace tovalo::config
