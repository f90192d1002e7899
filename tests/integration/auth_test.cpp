// "auth" against the built binary: fifty pipelines share one token, and no
// secret or token shows in the log, the JSON log, the metrics, `check` or
// `once --dry-run`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "core/secrets.h"
#include "net/source_request.h"
#include "support/oauth_server.h"
#include "support/process.h"
#include "support/service_harness.h"

namespace tovalo::testing {
namespace {

constexpr const char* kClientId = "it-client";
// Full of characters that change when escaped for a URL, and with a ':', which also separates the
// user from the password in Basic credentials. A leak in an escaped form would thus look different
// from the plain text.
constexpr const char* kClientSecret = "it:secret+/=%-4e1";

// Every form `value` can take in a URL or JSON text, and its base64 when it
// is the secret of a Basic header.
void ExpectNotIn(const std::string& what, const std::string& text,
                 const std::vector<std::string>& values) {
  // Each value is searched for in all the forms SecretForms lists. Base64 is not derived here:
  // Secrets() passes the encoded credentials as a value of their own.
  for (const std::string& value : values) {
    for (const std::string& form : core::SecretForms(value)) {
      EXPECT_FALSE(absl::StrContains(text, form)) << what << " shows " << form;
    }
  }
}

// Holds the two servers the binary talks to and builds its input: File writes the pipelines
// against their addresses, Options supplies the environment that the file refers to, and Secrets
// collects afterwards what must not have been shown.
class AuthBinaryTest : public ::testing::Test {
 protected:
  AuthBinaryTest() : server_(kClientId, kClientSecret) {}

  // The pipeline file: `count` pipelines of one OAuth2 client, and one with
  // Basic credentials, all every second.
  std::string File(int count) const {
    std::vector<PipelineSpec> pipelines;
    // The same text goes into every OAuth2 pipeline, so they agree in token address, client and
    // scopes and can share one token. The ${...} names stay in the file as they are; their values
    // reach the binary through the environment set in Options.
    const std::string oauth =
        absl::StrCat(R"("auth": {"type": "oauth2ClientCredentials", "tokenUrl": ")",
                     server_.Url("/token?delay=0.3"),
                     R"(", "clientId": "${IT_CLIENT_ID}", "clientSecret": "${IT_CLIENT_SECRET}",)"
                     R"( "scopes": ["orders.read"]})");
    for (int i = 0; i < count; ++i) {
      pipelines.push_back({.name = absl::StrCat("orders", i),
                           .source = server_.Url("/data"),
                           .sendaroUrl = receiver_.Url(),
                           .extra = oauth});
    }
    pipelines.push_back(
        {.name = "basic",
         .source = server_.Url("/plain"),
         .sendaroUrl = receiver_.Url(),
         .extra =
             R"("auth": {"type": "basic", "username": "it-user", "password": "it-basic-pw-2b7"})"});
    return PipelineFile(pipelines);
  }

  // The secrets, and every token and header the server saw.
  std::vector<std::string> Secrets() const {
    std::vector<std::string> out = {kClientSecret, "it-basic-pw-2b7",
                                    absl::Base64Escape("it-user:it-basic-pw-2b7")};
    // The tokens are not known beforehand, so they are taken from the Authorization headers the
    // server recorded. Call this after the binary has made its requests, or they are missing from
    // the list.
    for (const RecordedRequest& r : server_.Requests()) {
      for (const std::string& value : r.Values("Authorization")) {
        // Drops the scheme: "Bearer abc" gives "abc". A value without a blank is kept whole, since
        // npos + 1 is 0.
        out.push_back(value.substr(value.find(' ') + 1));
      }
    }
    return out;
  }

  RunOptions Options(const TempDir& dir) const {
    RunOptions options;
    // The client's id and secret are given only here, so the pipeline file on disk does not
    // contain them.
    options.env = {{"IT_CLIENT_ID", kClientId}, {"IT_CLIENT_SECRET", kClientSecret}};
    options.workingDir = dir.path();
    return options;
  }

  OAuthServer server_;
  Receiver receiver_;
};

TEST_F(AuthBinaryTest, FiftyPipelinesShareOneTokenAndNoSecretShows) {
  ASSERT_TRUE(server_.started()) << server_.error();
  ASSERT_TRUE(receiver_.started());
  constexpr int kPipelines = 50;
  TempDir dir;
  WriteFile(dir.File("pipelines.json"), File(kPipelines));
  const int metricsPort = FreeTcpPort();
  ChildProcess service({ShortLimitsTovaloExe(), "run", "-d", "-c", dir.File("pipelines.json"), "-l",
                        dir.File("tovalo.log"), "--log-format", "json", "--metrics-address",
                        absl::StrCat("127.0.0.1:", metricsPort)},
                       Options(dir));
  auto log = [&] { return ReadFile(dir.File("tovalo.log")); };
  // Reads the log anew at each call, so WaitUntil sees the lines as they arrive.
  auto successes = [&](const std::string& name) {
    const std::string text = log();
    // The closing quote matters: without it the count for orders1 would include orders10 to
    // orders19.
    const std::string line = absl::StrCat("Successfully ran the pipeline for '", name, "'");
    int n = 0;
    for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int i = 0; i < kPipelines; ++i) {
          // Two runs each, so that every pipeline has also run after its first token was fetched;
          // with one run, the check for a single token request would say nothing about later runs.
          if (successes(absl::StrCat("orders", i)) < 2) return false;
        }
        return successes("basic") >= 1;
      },
      std::chrono::seconds(60)))
      << log() << service.Stderr();

  // One token for every pipeline and every run.
  EXPECT_EQ(server_.Requests("POST /token").size(), 1u);
  // At least 100 requests, two for each of the 50 pipelines. It is a lower bound because the
  // service goes on running while the test looks.
  EXPECT_GE(server_.Requests("GET /data").size(), 2u * kPipelines);
  const std::vector<RecordedRequest> basic = server_.Requests("GET /plain");
  ASSERT_FALSE(basic.empty());
  EXPECT_EQ(basic[0].Values("Authorization"),
            std::vector<std::string>{"Basic " + absl::Base64Escape("it-user:it-basic-pw-2b7")});

  net::ExtractionOptions get;
  get.HttpMethod = "GET";
  get.RawBody = "";  // the endpoint takes no body
  Result<net::SourceAnswer> metrics =
      net::Extract(absl::StrCat("http://127.0.0.1:", metricsPort, "/metrics"), get);
  ASSERT_TRUE(metrics.has_value()) << metrics.error().message();
  // Shows that the metrics do list the pipelines, up to the last one. An empty answer would pass
  // the search for secrets without proving anything.
  EXPECT_THAT(metrics->body, ::testing::HasSubstr("orders49"));

  const std::vector<std::string> secrets = Secrets();
  // Three entries are fixed, so five means that at least two came from recorded headers and the
  // search below covers more than the configured secrets.
  ASSERT_GE(secrets.size(), 5u);
  ExpectNotIn("the JSON log", log(), secrets);
  ExpectNotIn("standard error", service.Stderr(), secrets);
  ExpectNotIn("the metrics", metrics->body, secrets);
  for (const ReceivedMessage& message : receiver_.Messages()) {
    ExpectNotIn("a message", message.message, secrets);
  }
  // The service must still be up after all this, not have exited once its lines were logged.
  EXPECT_TRUE(service.Running());
}

TEST_F(AuthBinaryTest, CheckAndDryRunShowNoSecret) {
  ASSERT_TRUE(server_.started()) << server_.error();
  ASSERT_TRUE(receiver_.started());
  TempDir dir;
  // One OAuth2 pipeline, orders0, and the Basic one that File adds each time.
  WriteFile(dir.File("pipelines.json"), File(1));
  RunOptions options = Options(dir);
  const ProcessResult check = RunProcess(
      {TovaloExe(), "check", "-c", dir.File("pipelines.json"), "--format", "json"}, options);
  EXPECT_EQ(check.exitCode, 0) << check.out << check.err;

  const ProcessResult dryRun = RunProcess(
      {TovaloExe(), "once", "orders0", "-c", dir.File("pipelines.json"), "--dry-run"}, options);
  EXPECT_EQ(dryRun.exitCode, 0) << dryRun.out << dryRun.err;
  // The token request and the source request are shown, neither's
  // credentials.
  EXPECT_THAT(dryRun.err, ::testing::HasSubstr("POST " + server_.Url("/token?delay=0.3")));
  EXPECT_THAT(dryRun.err, ::testing::HasSubstr("form body: "));
  EXPECT_THAT(dryRun.err, ::testing::HasSubstr("GET " + server_.Url("/data")));
  // The header's name is to be shown; that its value is not is checked by ExpectNotIn below.
  EXPECT_THAT(dryRun.err, ::testing::HasSubstr("header: Authorization"));
  // Counted over both commands, `check` and the dry run together.
  EXPECT_EQ(server_.Requests("POST /token").size(), 1u);

  // Taken after both commands, so that a token the server saw from either is searched for in the
  // output of both.
  const std::vector<std::string> secrets = Secrets();
  ExpectNotIn("check", check.out + check.err, secrets);
  ExpectNotIn("once --dry-run", dryRun.out + dryRun.err, secrets);
}

// The source refuses every token. The run must try once more with a new token, then give up and
// say that the fresh one was refused too.
TEST_F(AuthBinaryTest, ASecondRefusalFailsTheRunWithALineSayingSo) {
  ASSERT_TRUE(server_.started()) << server_.error();
  ASSERT_TRUE(receiver_.started());
  TempDir dir;
  PipelineSpec p{
      .name = "refused",
      .source = server_.Url("/data/always401"),
      .sendaroUrl = receiver_.Url(),
      .extra = absl::StrCat(
          R"("auth": {"type": "oauth2ClientCredentials", "tokenUrl": ")", server_.Url("/token"),
          R"(", "clientId": "${IT_CLIENT_ID}", "clientSecret": "${IT_CLIENT_SECRET}"})")};
  WriteFile(dir.File("pipelines.json"), PipelineFile({p}));
  const ProcessResult once =
      RunProcess({TovaloExe(), "once", "refused", "-c", dir.File("pipelines.json")}, Options(dir));
  EXPECT_EQ(once.exitCode, 1);
  EXPECT_THAT(once.out + once.err, ::testing::HasSubstr(absl::StrCat(
                                       "error: refused: Get \"", server_.Url("/data/always401"),
                                       "\": status 401 Unauthorized: token refused (also "
                                       "with a fresh token)")));
  // Two tokens and two source requests: the first refusal leads to one new token and one repeat,
  // and the second ends the run without a third try.
  EXPECT_EQ(server_.Requests("POST /token").size(), 2u);
  EXPECT_EQ(server_.Requests("GET /data/always401").size(), 2u);
  ExpectNotIn("once", once.out + once.err, Secrets());
}

}  // namespace
}  // namespace tovalo::testing
