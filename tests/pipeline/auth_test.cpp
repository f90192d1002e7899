/*
 * Checks how a pipeline run proves who it is, from single functions up to whole runs over local
 * HTTP. The first tests call the credential encoder and the token answer parser directly; the next
 * drive a token cache with a fake clock and fetch callbacks that count their calls. The fixture
 * tests then run the extraction against a local OAuth server and judge it by the requests that
 * server recorded. Time for the cache passes when a test moves the fake clock, so renewals and
 * hold times are exact. Recorded requests add up within a test, so counts are totals unless an
 * earlier count is subtracted.
 */
#include "pipeline/auth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "absl/time/civil_time.h"
#include "core/secrets.h"
#include "pipeline/extract.h"
#include "pipeline/oauth2.h"
#include "pipeline/production_environment.h"
#include "pipeline/token_cache.h"
#include "support/fake_clock.h"
#include "support/matchers.h"
#include "support/oauth_server.h"

namespace tovalo::pipeline {
namespace {

using testing::FakeClock;
using ::testing::HasSubstr;
using testing::OAuthServer;

// The space is deliberate: form encoding turns it into a plus, so the id shows up as
// "tovalo+client" in a token request's body. An id of plain letters would look the same encoded or
// not.
constexpr const char* kClientId = "tovalo client";
// Every character the form rules change, and one Basic's own separator.
constexpr const char* kClientSecret = "a:b+c/d=e%f-s3cr3t";

// A fixed instant that the tests measure from. Clock positions are written as this plus an offset,
// which keeps the expected renewal times independent of the day the tests run.
absl::Time Start() {
  return absl::FromCivil(absl::CivilSecond(2026, 3, 1, 12, 0, 0), absl::UTCTimeZone());
}

// Source and token endpoint are on the same server, so its records show both halves of a run. The
// last argument is appended to "/token" as it stands: it must bring its own "?" for a query, and
// it may also extend the path, as "/invalid" does. Retry stays unset, so a test that wants retries
// adds them.
config::DataPipeline OAuthPipeline(const OAuthServer& server, const std::string& sourcePath,
                                   const std::string& tokenQuery = "") {
  config::DataPipeline p;
  p.Name = "orders";
  p.Source = server.Url(sourcePath);
  config::AuthSettings auth;
  auth.Type = config::AuthSettings::Kind::kOAuth2ClientCredentials;
  auth.TokenUrl = server.Url("/token" + tokenQuery);
  auth.ClientId = kClientId;
  auth.ClientSecret = kClientSecret;
  auth.Scopes = {"orders.read"};
  p.Auth = auth;
  return p;
}

// Gives one entry for each matching request, in the order the server returns them. A request
// without the header is kept as "(none)", so the size of the result still equals the number of
// requests. If a request had several Authorization values, just the first is returned.
std::vector<std::string> AuthorizationsSent(const OAuthServer& server, const std::string& prefix) {
  std::vector<std::string> out;
  for (const testing::RecordedRequest& r : server.Requests(prefix)) {
    std::vector<std::string> values = r.Values("Authorization");
    out.push_back(values.empty() ? "(none)" : values[0]);
  }
  return out;
}

TEST(ClientBasicCredentialsTest, FormEncodesIdAndSecretBeforeBase64) {
  struct Case {
    const char* name;
    const char* id;
    const char* secret;
    const char* encoded;  // before base64
  } cases[] = {
      {"plain", "client", "secret", "client:secret"},
      {"every special character", "client", "a:b+c/d=e%f", "client:a%3Ab%2Bc%2Fd%3De%25f"},
      {"a space in the id", "my client", "x y", "my+client:x+y"},
      {"unreserved stay", "a-b_c.d~e", "Z9", "a-b_c.d~e:Z9"},
  };
  for (const Case& c : cases) {
    // Encoding comes before joining and before base64. For id "my client" and secret "x y" the
    // text is "my+client:x+y". A colon inside the secret becomes %3A, so the one bare colon left
    // is the separator between id and secret.
    EXPECT_EQ(ClientBasicCredentials(c.id, c.secret), "Basic " + absl::Base64Escape(c.encoded))
        << c.name;
  }
}

TEST(ParseTokenAnswerTest, ReadsTheTokenAndItsLifetime) {
  struct Case {
    const char* name;
    long status;
    const char* body;
    // Matched as a part of the message, so a row needs to hold only the part that tells its
    // failure from the others.
    const char* wantError;  // "" for success
    absl::Duration wantLifetime;
  } cases[] = {
      {"number", 200, R"({"access_token":"t-1","token_type":"Bearer","expires_in":2})", "",
       absl::Seconds(2)},
      {"numeric text", 200, R"({"access_token":"t-1","token_type":"bearer","expires_in":"3600"})",
       "", absl::Hours(1)},
      {"absent lasts 5 minutes", 200, R"({"access_token":"t-1"})", "", absl::Minutes(5)},
      {"any letter case", 200, R"({"access_token":"t-1","token_type":"BEARER"})", "",
       absl::Minutes(5)},
      {"mac", 200, R"({"access_token":"t-1","token_type":"mac"})",
       "token_type \"mac\" is not supported", absl::ZeroDuration()},
      {"no token", 200, R"({"token_type":"Bearer"})", "the answer has no access_token",
       absl::ZeroDuration()},
      {"empty token", 200, R"({"access_token":""})", "the answer has no access_token",
       absl::ZeroDuration()},
      {"expires_in words", 200, R"({"access_token":"t-1","expires_in":"soon"})",
       "expires_in is not a number of seconds", absl::ZeroDuration()},
      {"negative expires_in", 200, R"({"access_token":"t-1","expires_in":-5})",
       "expires_in is not a number of seconds", absl::ZeroDuration()},
      {"not JSON", 200, "<html>login</html>", "the answer is not a JSON object",
       absl::ZeroDuration()},
      {"invalid_client", 401,
       R"({"error":"invalid_client","error_description":"Client authentication failed"})",
       "status 401 Unauthorized: invalid_client (Client authentication failed)",
       absl::ZeroDuration()},
      {"error page", 503, "down for maintenance",
       "status 503 Service Unavailable: down for "
       "maintenance",
       absl::ZeroDuration()},
      {"redirect", 302, "",
       "status 302 Found: the token endpoint redirects; its redirects are not "
       "followed",
       absl::ZeroDuration()},
  };
  for (const Case& c : cases) {
    // The URL is passed in only to be named in the error: the status and the body are all the
    // answer there is, and no request is made.
    Result<FetchedToken> got = ParseTokenAnswer(c.status, c.body, "http://idp.test/token");
    // Looks at the first character because wantError is a char pointer: comparing it with "" would
    // compare addresses, not text.
    if (*c.wantError == '\0') {
      // ASSERT rather than EXPECT, because the lines below read the value and must not do so when
      // there is none. The message after the macro is evaluated only when the check fails, so
      // error() is read only when an error exists.
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
      EXPECT_EQ(got->value, "t-1") << c.name;
      EXPECT_EQ(got->lifetime, c.wantLifetime) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_THAT(got.error().message(),
                  ::testing::StartsWith("oauth2: token request to \"http://idp.test/token\": "))
          << c.name;
      EXPECT_THAT(got.error().message(), HasSubstr(c.wantError)) << c.name;
    }
  }
}

TEST(ParseTokenAnswerTest, AnErrorDescriptionIsCutAndMasked) {
  // The secret has to be registered before the answer is parsed, as the error message is built
  // during parsing. The description places it ahead of 500 filler characters, so one body
  // exercises both the masking and the cut.
  core::RegisterSecret("leaked-secret-in-description");
  const std::string body = absl::StrCat(
      R"({"error":"invalid_client","error_description":"the secret leaked-secret-in-description )",
      std::string(500, 'x'), R"("})");
  Result<FetchedToken> got = ParseTokenAnswer(401, body, "http://idp.test/token");
  ASSERT_FALSE(got.has_value());
  // The five x are the mask; the space and the single x after them are the start of the filler.
  // This shows that the text around the secret survives.
  EXPECT_THAT(got.error().message(), HasSubstr("the secret xxxxx x"));
  EXPECT_THAT(got.error().message(), HasSubstr(" more bytes)"));
  // Searches for the beginning of the secret instead of the whole, so a secret that was cut
  // through rather than masked would be noticed too.
  EXPECT_FALSE(absl::StrContains(got.error().message(), "leaked-secret"));
}

// Fetches that count themselves and hand out tokens of a given lifetime.
struct CountingFetch {
  // The count also names the token: call n returns "cached-token-n", so a token's value tells
  // which fetch produced it.
  std::atomic<int> calls{0};
  absl::Duration lifetime = absl::Seconds(10);
  // The returned callable holds a pointer to this object, which must therefore outlive each call
  // made through it. The lifetime is read when the fetch runs, not when the callable is made.
  TokenCache::Fetch fetch() {
    return [this](absl::Time) -> Result<FetchedToken> {
      const int n = ++calls;
      return FetchedToken{absl::StrCat("cached-token-", n), lifetime};
    };
  }
};

// The cache renews at the lifetime less the skew, where the skew counts for at most half the
// lifetime. 600 s with a skew of 60 s gives 540 s. For 10 s the same skew would lie before the
// token's start, so it is held to 5 s and the token is used for 5 s.
TEST(TokenCacheTest, RenewsBeforeExpiryByTheSkewAtMostHalfTheLifetime) {
  struct Case {
    const char* name;
    absl::Duration lifetime;
    absl::Duration skew;
    absl::Duration renewAfter;  // from the request's sending
  } cases[] = {
      {"skew", absl::Seconds(600), absl::Seconds(60), absl::Seconds(540)},
      {"half the lifetime", absl::Seconds(10), absl::Seconds(60), absl::Seconds(5)},
      {"no skew", absl::Seconds(30), absl::ZeroDuration(), absl::Seconds(30)},
  };
  for (const Case& c : cases) {
    FakeClock clock(Start());
    // Each case has its own cache and clock, because all of them use the key "k" and would
    // otherwise find the token of the case before.
    TokenCache cache;
    CountingFetch fetch;
    fetch.lifetime = c.lifetime;
    ASSERT_TRUE(cache.Get("k", c.skew, clock, fetch.fetch(), {}).has_value()) << c.name;
    // One millisecond before the limit the first token is still handed out; at the limit itself,
    // set below, it is not. The two looks together pin the boundary as exclusive.
    clock.Set(Start() + c.renewAfter - absl::Milliseconds(1));
    Result<CachedToken> before = cache.Get("k", c.skew, clock, fetch.fetch(), {});
    ASSERT_TRUE(before.has_value()) << c.name;
    EXPECT_EQ(before->value, "cached-token-1") << c.name;
    clock.Set(Start() + c.renewAfter);
    Result<CachedToken> after = cache.Get("k", c.skew, clock, fetch.fetch(), {});
    ASSERT_TRUE(after.has_value()) << c.name;
    EXPECT_EQ(after->value, "cached-token-2") << c.name;
    EXPECT_EQ(fetch.calls, 2) << c.name;
  }
}

TEST(TokenCacheTest, FiftyRunsAtOnceMakeOneTokenRequest) {
  FakeClock clock(Start());
  TokenCache cache;
  std::atomic<int> calls{0};
  constexpr int kRuns = 50;
  // The one fetch goes on only once every run has read the clock, that is,
  // has asked and found no token: they all wait for this fetch.
  auto fetch = [&](absl::Time) -> Result<FetchedToken> {
    // Counted before the wait, so a second fetch started meanwhile would show in the total. The
    // wait below has no time limit: if the clock were read fewer than 51 times, this test would
    // hang instead of failing.
    ++calls;
    while (clock.readings() < kRuns + 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return FetchedToken{"the-one-token", absl::Hours(1)};
  };
  // Sized before the threads start, so each run writes to its own element and the vector never
  // reallocates under them. That is why no lock is needed.
  std::vector<std::string> got(kRuns);
  {
    // The destructor of a jthread joins it, so the end of this inner block waits for all runs. The
    // checks after the block depend on that.
    std::vector<std::jthread> runs;
    for (int i = 0; i < kRuns; ++i) {
      runs.emplace_back([&, i] {
        Result<CachedToken> token = cache.Get("k", absl::Seconds(60), clock, fetch, {});
        // A failed run stores its message in place of a token, so the comparison below prints the
        // reason.
        got[i] = token ? token->value : token.error().message();
      });
    }
  }
  EXPECT_EQ(calls, 1);
  for (int i = 0; i < kRuns; ++i) EXPECT_EQ(got[i], "the-one-token") << "run " << i;
}

// The timeline is: the failure at 0 s, the same failure given again at 4 s without a request, and
// a new request at 5 s. The repeated failure carries its age in the message, so a reader of the
// error can tell that nothing was sent this time.
TEST(TokenCacheTest, AFailedRequestStandsForFiveSeconds) {
  FakeClock clock(Start());
  TokenCache cache;
  int calls = 0;
  auto failing = [&](absl::Time) -> Result<FetchedToken> {
    ++calls;
    return Fail("oauth2: Post \"https://idp.test/token\": connection refused");
  };
  Result<CachedToken> first = cache.Get("k", absl::Seconds(60), clock, failing, {});
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().message(), "oauth2: Post \"https://idp.test/token\": connection refused");
  clock.Advance(absl::Seconds(4));
  Result<CachedToken> held = cache.Get("k", absl::Seconds(60), clock, failing, {});
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().message(),
            "oauth2: Post \"https://idp.test/token\": connection refused (a token request 4s ago "
            "failed so; the next one is made 5s after it)");
  EXPECT_EQ(calls, 1);
  // Other credentials are not held back.
  EXPECT_FALSE(cache.Get("other", absl::Seconds(60), clock, failing, {}).has_value());
  // The second call belongs to the key "other": a failure is held for each key by itself.
  EXPECT_EQ(calls, 2);
  // This makes exactly 5 s since the first failure, and the request is made at that limit, not
  // after it. It also shows that the look at 4 s did not start the wait again.
  clock.Advance(absl::Seconds(1));
  EXPECT_FALSE(cache.Get("k", absl::Seconds(60), clock, failing, {}).has_value());
  EXPECT_EQ(calls, 3);
}

TEST(TokenCacheTest, InvalidateDropsOnlyTheTokenThatWasSent) {
  FakeClock clock(Start());
  TokenCache cache;
  CountingFetch fetch;
  // Long enough to keep expiry out of the test: the clock stands still here, so a second fetch can
  // only come from Invalidate.
  fetch.lifetime = absl::Hours(1);
  Result<CachedToken> first = cache.Get("k", absl::Seconds(60), clock, fetch.fetch(), {});
  ASSERT_TRUE(first.has_value());
  // The serial names the token this caller was given. The cache drops its token only if the
  // serials match, which is what makes a late second call with the same serial harmless further
  // down.
  cache.Invalidate("k", first->serial);
  Result<CachedToken> second = cache.Get("k", absl::Seconds(60), clock, fetch.fetch(), {});
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->value, "cached-token-2");
  // A run that still held the first token was refused too: the second one,
  // renewed meanwhile by another run, stays.
  cache.Invalidate("k", first->serial);
  Result<CachedToken> third = cache.Get("k", absl::Seconds(60), clock, fetch.fetch(), {});
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->value, "cached-token-2");
  EXPECT_EQ(fetch.calls, 2);
}

TEST(TokenCacheTest, TokensAreMaskedFromArrivalUntilTheyExpire) {
  FakeClock clock(Start());
  CountingFetch fetch;
  fetch.lifetime = absl::Seconds(100);
  {
    TokenCache cache;
    ASSERT_TRUE(cache.Get("mask", absl::ZeroDuration(), clock, fetch.fetch(), {}).has_value());
    EXPECT_EQ(core::RedactSecrets("Bearer cached-token-1"), "Bearer xxxxx");
    // With a skew of zero the token is renewed at its very expiry: fetched at 0 s with a lifetime
    // of 100 s, it is replaced at 100 s.
    clock.Advance(absl::Seconds(100));
    // The renewal retires the first token; it is still masked until it
    // expires, which it has: the next look forgets it.
    ASSERT_TRUE(cache.Get("mask", absl::ZeroDuration(), clock, fetch.fetch(), {}).has_value());
    // At 101 s the second token, good until 200 s, is returned without a fetch. The call still
    // matters, since it is this look that stops the masking of the first token. The checks below
    // show that the live token stays masked.
    clock.Advance(absl::Seconds(1));
    ASSERT_TRUE(cache.Get("mask", absl::ZeroDuration(), clock, fetch.fetch(), {}).has_value());
    EXPECT_EQ(core::RedactSecrets("cached-token-1"), "cached-token-1");
    EXPECT_EQ(core::RedactSecrets("cached-token-2"), "xxxxx");
  }
}

class AuthRunTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, and production_ is given clock_, so clock_
  // has to stay declared before it. GoogleTest makes a new fixture for each test, so no tokens or
  // recorded requests carry over between tests.
  AuthRunTest() : server_(kClientId, kClientSecret), clock_(Start()), production_({}, clock_) {}

  // Every call goes through the same production_, so a token fetched by one run is found by the
  // next run in the same test. Tests that count token requests rely on this.
  Result<std::string> Run(const config::DataPipeline& p) {
    return extract(p, absl::UTCTimeZone(), production_.Get());
  }

  OAuthServer server_;
  FakeClock clock_;
  ProductionEnvironment production_;
};

TEST_F(AuthRunTest, TheTokenTravelsAsBearerAndTheSecretFormEncoded) {
  ASSERT_TRUE(server_.started()) << server_.error();
  Result<std::string> body = Run(OAuthPipeline(server_, "/data"));
  ASSERT_TRUE(body.has_value()) << body.error().message();
  const std::vector<testing::RecordedRequest> tokens = server_.Requests("POST /token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_EQ(tokens[0].Values("Authorization"),
            std::vector<std::string>{ClientBasicCredentials(kClientId, kClientSecret)});
  EXPECT_EQ(tokens[0].Values("Content-Type"),
            std::vector<std::string>{"application/x-www-form-urlencoded"});
  // With the client's credentials in the header, the body has neither client_id nor client_secret.
  EXPECT_EQ(tokens[0].body, "grant_type=client_credentials&scope=orders.read");
  const std::vector<std::string> sent = AuthorizationsSent(server_, "GET /data");
  ASSERT_EQ(sent.size(), 1u);
  // Only the start is compared: the number tells which token this is, and what follows it is the
  // server's own.
  EXPECT_THAT(sent[0], ::testing::StartsWith("Bearer tok-1-"));
}

// Sends the token request by hand, joining id and secret without form encoding. The 401 proves
// that the test server tells the two forms apart, without which the success of the encoded form
// would show little.
TEST_F(AuthRunTest, TheRawFormOfTheSecretIsRefusedByTheEndpoint) {
  ASSERT_TRUE(server_.started()) << server_.error();
  net::ExtractionOptions raw;
  raw.HttpMethod = "POST";
  raw.RawBody = "grant_type=client_credentials";
  raw.Headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Authorization",
                  "Basic " + absl::Base64Escape(absl::StrCat(kClientId, ":", kClientSecret))}};
  Result<net::SourceAnswer> answer = net::Extract(server_.Url("/token"), raw);
  // At this level a 401 is an answer with a status, not an error; turning it into a failed run is
  // left to the callers.
  ASSERT_TRUE(answer.has_value()) << answer.error().message();
  EXPECT_EQ(answer->status, 401);
  EXPECT_THAT(answer->body, HasSubstr("invalid_client"));
}

TEST_F(AuthRunTest, ClientAuthInTheBodySendsFormFields) {
  ASSERT_TRUE(server_.started()) << server_.error();
  config::DataPipeline p = OAuthPipeline(server_, "/data");
  p.Auth->ClientAuthInBody = true;
  // Given out of alphabetical order on purpose. The form fields are sent sorted by name, but the
  // scopes keep their configured order: they are joined by a space, which is encoded as a plus,
  // giving "scope=b+a".
  p.Auth->Scopes = {"b", "a"};
  p.Auth->Audience = "https://api.test";
  p.Auth->TokenParams = {{"resource", "api://orders"}};
  Result<std::string> body = Run(p);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  const std::vector<testing::RecordedRequest> tokens = server_.Requests("POST /token");
  ASSERT_EQ(tokens.size(), 1u);
  EXPECT_FALSE(tokens[0].Has("Authorization"));
  EXPECT_EQ(tokens[0].body,
            "audience=https%3A%2F%2Fapi.test&client_id=tovalo+client&client_secret=a%3Ab%2Bc%2Fd%"
            "3De%25f-s3cr3t&grant_type=client_credentials&resource=api%3A%2F%2Forders&scope=b+a");
}

TEST_F(AuthRunTest, TokenAnswersThatFail) {
  ASSERT_TRUE(server_.started()) << server_.error();
  struct Case {
    const char* name;
    std::string tokenPath;
    std::string want;
  } cases[] = {
      {"token_type mac", "?type=mac", "token_type \"mac\" is not supported"},
      {"invalid_client", "/invalid",
       "status 401 Unauthorized: invalid_client (Client authentication failed)"},
      {"redirect", "/redirect", "status 302 Found: the token endpoint redirects"},
  };
  for (const Case& c : cases) {
    config::DataPipeline p = OAuthPipeline(server_, "/data", c.tokenPath);
    p.Auth->TokenUrl = server_.Url("/token" + c.tokenPath);
    Result<std::string> body = Run(p);
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_THAT(body.error().message(), HasSubstr(c.want)) << c.name;
    EXPECT_THAT(body.error().message(), ::testing::StartsWith("oauth2: token request to "))
        << c.name;
  }
  // The redirect was not followed, and no request reached the source.
  EXPECT_TRUE(server_.Requests("POST /token ").empty());
  // Both methods are looked for because HTTP clients commonly turn a POST into a GET when they
  // follow a 302.
  EXPECT_TRUE(server_.Requests("GET /token").empty());
  EXPECT_TRUE(server_.Requests("GET /data").empty());
}

TEST_F(AuthRunTest, ExpiresInDecidesWhenTheTokenIsRenewed) {
  ASSERT_TRUE(server_.started()) << server_.error();
  struct Step {
    absl::Duration at;  // from the start
    // The total since the case began, not the number made at this step: 1, 1, 2 means that only
    // the last step fetched again.
    int wantTokenRequests;
  };
  struct Case {
    const char* name;
    const char* query;
    std::vector<Step> steps;
  } cases[] = {
      // 2 s, skew 60 s: renewed after half its life.
      {"short",
       "?expires=2",
       {{absl::ZeroDuration(), 1}, {absl::Milliseconds(900), 1}, {absl::Seconds(1), 2}}},
      {"as a string",
       "?expires=s3600",
       {{absl::ZeroDuration(), 1}, {absl::Minutes(58), 1}, {absl::Minutes(59), 2}}},
      // Absent: 5 minutes less the skew.
      {"absent",
       "?expires=none",
       {{absl::ZeroDuration(), 1}, {absl::Seconds(239), 1}, {absl::Seconds(240), 2}}},
  };
  for (const Case& c : cases) {
    // A separate environment for each case, since the clock goes back to the start and a token
    // left from the case before must not be found. The server is shared, which is why the count
    // taken before the steps is subtracted.
    ProductionEnvironment production({}, clock_);
    config::DataPipeline p = OAuthPipeline(server_, "/data", c.query);
    const size_t before = server_.Requests("POST /token").size();
    for (const Step& step : c.steps) {
      // For the lifetime of 3600 s the renewal falls at 3600 - 60 = 3540 s, that is 59 minutes:
      // the look at 58 minutes reuses the token and the one at 59 does not.
      clock_.Set(Start() + step.at);
      Result<std::string> body = extract(p, absl::UTCTimeZone(), production.Get());
      ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().message();
      EXPECT_EQ(server_.Requests("POST /token").size() - before,
                static_cast<size_t>(step.wantTokenRequests))
          << c.name << " at " << absl::FormatDuration(step.at);
    }
  }
}

TEST_F(AuthRunTest, A401RenewsTheTokenOnceAndRepeatsTheRequestOnce) {
  ASSERT_TRUE(server_.started()) << server_.error();
  Result<std::string> once = Run(OAuthPipeline(server_, "/data/once401"));
  ASSERT_TRUE(once.has_value()) << once.error().message();
  EXPECT_EQ(server_.Requests("POST /token").size(), 2u);
  const std::vector<std::string> sent = AuthorizationsSent(server_, "GET /data/once401");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_THAT(sent[0], ::testing::StartsWith("Bearer tok-1-"));
  EXPECT_THAT(sent[1], ::testing::StartsWith("Bearer tok-2-"));

  // Refused whatever is sent: one renewal, then the run fails, with retries
  // configured too.
  config::DataPipeline always = OAuthPipeline(server_, "/data/always401");
  always.Retry = config::RetrySettings{};
  // Listing 401 as a status to retry must not add attempts: the single repeat with a fresh token
  // is all a refused request gets.
  always.Retry->On.push_back(401);
  always.Retry->InitialDelay = absl::Milliseconds(1);
  // This run starts with the second token, still cached from the run above. It is refused, renewed
  // to a third and refused again, which makes two requests to the source and three token requests
  // in the whole test.
  Result<std::string> refused = Run(always);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().message(),
              ::testing::MatchesRegex(R"(Get "http://127\.0\.0\.1:[0-9]+/data/always401": status )"
                                      R"(401 Unauthorized: token refused \(also with a fresh )"
                                      R"(token\))"));
  EXPECT_EQ(server_.Requests("GET /data/always401").size(), 2u);
  EXPECT_EQ(server_.Requests("POST /token").size(), 3u);
}

TEST_F(AuthRunTest, ATokenRequestThatMayPassIsRetriedWithThePipelinesRetry) {
  ASSERT_TRUE(server_.started()) << server_.error();
  config::RetrySettings retry;
  // Only the delays are set, to keep the test quick; the number of attempts stays at its default,
  // which the expected counts show to be three.
  retry.InitialDelay = absl::Milliseconds(1);
  retry.MaxDelay = absl::Milliseconds(2);
  struct Case {
    const char* name;
    std::string tokenPath;
    std::optional<config::RetrySettings> retry;
    std::string wantError;  // "" for success
    size_t wantTokenRequests;
  } cases[] = {
      {"without retry", "/token?fail=1&n=1", std::nullopt,
       "status 503 Service Unavailable: temporarily_unavailable", 1},
      {"with retry", "/token?fail=2&n=2", retry, "", 3},
      {"attempts used up", "/token?fail=5&n=3", retry,
       "status 503 Service Unavailable: temporarily_unavailable", 3},
      {"a refused client is not retried", "/token/invalid?n=4", retry, "invalid_client", 1},
  };
  // The parameter n makes each case's token URL its own, so the server's requests can be counted
  // by case. With fail=2, two 503 answers are followed by a token on the third request; with
  // fail=5, the third answer still fails and the run gives up.
  for (const Case& c : cases) {
    config::DataPipeline p = OAuthPipeline(server_, "/data");
    p.Auth->TokenUrl = server_.Url(c.tokenPath);
    p.Retry = c.retry;
    Result<std::string> body = Run(p);
    if (c.wantError.empty()) {
      EXPECT_TRUE(body.has_value()) << c.name << ": " << body.error().message();
    } else {
      ASSERT_FALSE(body.has_value()) << c.name;
      EXPECT_THAT(body.error().message(), HasSubstr(c.wantError)) << c.name;
    }
    // The space after the path ends the match there, so a URL that merely begins with the same
    // text is not counted.
    EXPECT_EQ(server_.Requests("POST " + c.tokenPath + " ").size(), c.wantTokenRequests) << c.name;
  }
}

// A 403 means that the token was accepted but does not permit the request, so a fresh one would
// not help. The run ends after one request, and the error quotes the source's own answer.
TEST_F(AuthRunTest, A403NeverRenewsTheToken) {
  ASSERT_TRUE(server_.started()) << server_.error();
  Result<std::string> body = Run(OAuthPipeline(server_, "/data/forbidden"));
  ASSERT_FALSE(body.has_value());
  EXPECT_THAT(body.error().message(),
              ::testing::EndsWith("/data/forbidden\": status 403 Forbidden: "
                                  "{\"error\": \"insufficient_scope\"}"));
  EXPECT_EQ(server_.Requests("POST /token").size(), 1u);
  EXPECT_EQ(server_.Requests("GET /data/forbidden").size(), 1u);
}

TEST_F(AuthRunTest, FiftyPipelinesDueAtOnceMakeOneTokenRequest) {
  ASSERT_TRUE(server_.started()) << server_.error();
  constexpr int kPipelines = 50;
  std::vector<config::DataPipeline> pipelines;
  for (int i = 0; i < kPipelines; ++i) {
    // The endpoint takes a while, so that every run asks while the first
    // request is out.
    pipelines.push_back(OAuthPipeline(server_, "/data", "?delay=0.5"));
    // The names differ while the token settings are equal, so the single token request shows that
    // the token is shared by credentials and not by pipeline.
    pipelines.back().Name = absl::StrCat("p", i);
  }
  std::vector<std::string> errors(kPipelines);
  {
    std::vector<std::jthread> runs;
    for (int i = 0; i < kPipelines; ++i) {
      runs.emplace_back([&, i] {
        Result<std::string> body = Run(pipelines[i]);
        if (!body) errors[i] = body.error().message();
      });
    }
  }
  for (int i = 0; i < kPipelines; ++i) EXPECT_EQ(errors[i], "") << "pipeline " << i;
  // Holds for a late run too: one that starts after the answer has arrived finds the token in the
  // cache. The delay only makes it likely that the runs really overlap.
  EXPECT_EQ(server_.Requests("POST /token").size(), 1u);
  EXPECT_EQ(server_.Requests("GET /data").size(), static_cast<size_t>(kPipelines));
}

TEST_F(AuthRunTest, BasicAndBearerHeaders) {
  ASSERT_TRUE(server_.started()) << server_.error();
  testing::TempDir dir;
  testing::WriteFile(dir.File("token"), "file-token-7f1\n");
  struct Case {
    const char* name;
    config::AuthSettings auth;
    std::string want;
  } cases[] = {
      {"basic",
       {.Type = config::AuthSettings::Kind::kBasic, .Username = "api user", .Password = "p:a+ss"},
       "Basic " + absl::Base64Escape("api user:p:a+ss")},
      {"bearer",
       {.Type = config::AuthSettings::Kind::kBearer, .Token = "bearer-token-3a9"},
       "Bearer bearer-token-3a9"},
      {"bearer from a file",
       {.Type = config::AuthSettings::Kind::kBearer, .TokenFile = dir.File("token")},
       "Bearer file-token-7f1"},
  };
  // Unlike OAuth client credentials, the user name and password are joined without form encoding,
  // so the space, plus and second colon stay as they are. The token from the file is sent without
  // its line end, which would not be allowed in a header.
  for (const Case& c : cases) {
    config::DataPipeline p;
    p.Name = "plain";
    p.Source = server_.Url("/plain");
    p.Auth = c.auth;
    const size_t before = server_.Requests("GET /plain").size();
    Result<std::string> body = Run(p);
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().message();
    const std::vector<std::string> sent = AuthorizationsSent(server_, "GET /plain");
    // Must come before back() is read: it proves that this case added exactly one request, so the
    // last entry is its own and not the previous case's.
    ASSERT_EQ(sent.size(), before + 1) << c.name;
    EXPECT_EQ(sent.back(), c.want) << c.name;
  }
}

TEST_F(AuthRunTest, ATokenFileIsReadAtEveryRun) {
  ASSERT_TRUE(server_.started()) << server_.error();
  testing::TempDir dir;
  config::DataPipeline p;
  p.Name = "rotated";
  p.Source = server_.Url("/plain");
  p.Auth = config::AuthSettings{.Type = config::AuthSettings::Kind::kBearer,
                                .TokenFile = dir.File("token")};
  // The first file ends with a carriage return and a newline, the second with no line end at all;
  // both must give the bare token.
  testing::WriteFile(dir.File("token"), "first-token-aa1\r\n");
  ASSERT_TRUE(Run(p).has_value());
  testing::WriteFile(dir.File("token"), "second-token-bb2");
  ASSERT_TRUE(Run(p).has_value());
  EXPECT_THAT(AuthorizationsSent(server_, "GET /plain"),
              ::testing::ElementsAre("Bearer first-token-aa1", "Bearer second-token-bb2"));
  // Both tokens are masked, including the first, which the file no longer holds.
  EXPECT_EQ(core::RedactSecrets("first-token-aa1 second-token-bb2"), "xxxxx xxxxx");

  struct Case {
    const char* name;
    std::string content;  // nullopt-like: "" with `missing`
    bool missing;
    std::string want;
  } cases[] = {
      {"missing", "", true,
       absl::StrCat("auth: cannot read token file \"", dir.File("token"),
                    "\": No such file or directory")},
      {"empty", "\n", false,
       absl::StrCat("auth: cannot read token file \"", dir.File("token"), "\": the file is empty")},
      {"too large", std::string(16 * 1024 + 1, 'x'), false,
       absl::StrCat("auth: cannot read token file \"", dir.File("token"),
                    "\": the file is larger than 16 KiB, the most it may hold")},
  };
  for (const Case& c : cases) {
    // Clears what the step before left behind, so the "missing" case really finds no file. The
    // "empty" case holds a newline: a file counts as empty when nothing is left without its line
    // end. The "too large" case is one byte over the limit, 16385 bytes.
    std::remove(dir.File("token").c_str());
    if (!c.missing) testing::WriteFile(dir.File("token"), c.content);
    Result<std::string> body = Run(p);
    ASSERT_FALSE(body.has_value()) << c.name;
    EXPECT_EQ(body.error().message(), c.want) << c.name;
  }
  // Still the two requests from the successful runs: when the token file cannot be used, the run
  // fails before it contacts the source.
  EXPECT_EQ(server_.Requests("GET /plain").size(), 2u);
}

TEST_F(AuthRunTest, CredentialsGoToTheSourcesOriginOnly) {
  ASSERT_TRUE(server_.started()) << server_.error();
  // The same host on another port is another origin: a configured header
  // would follow the redirect there, the credentials of "auth" do not.
  OAuthServer other(kClientId, kClientSecret);
  ASSERT_TRUE(other.started()) << other.error();
  config::DataPipeline p;
  p.Name = "elsewhere";
  // The path carries the port and path of the second server, to which the first one redirects.
  p.Source = server_.Url(absl::StrCat("/elsewhere/", other.port(), "/plain"));
  p.Headers = {{"X-Api-Key", "configured-key-9c4"}};
  p.Auth = config::AuthSettings{.Type = config::AuthSettings::Kind::kBearer,
                                .Token = "origin-token-5d2"};
  Result<std::string> body = Run(p);
  ASSERT_TRUE(body.has_value()) << body.error().message();
  EXPECT_EQ(AuthorizationsSent(server_, "GET /elsewhere"),
            std::vector<std::string>{"Bearer origin-token-5d2"});
  const std::vector<testing::RecordedRequest> redirected = other.Requests("GET /plain");
  ASSERT_EQ(redirected.size(), 1u);
  EXPECT_FALSE(redirected[0].Has("Authorization"));
  // The configured header arriving on the same request shows that the redirect did carry headers
  // along, so the missing Authorization was held back by itself.
  EXPECT_EQ(redirected[0].Values("X-Api-Key"), std::vector<std::string>{"configured-key-9c4"});
}

}  // namespace
}  // namespace tovalo::pipeline
