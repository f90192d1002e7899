#include "net/source_request.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "core/build_info.h"
#include "core/secrets.h"
#include "net/request_rules.h"
#include "net/url.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"

namespace tovalo::net {
namespace {

using testing::ChildProcess;
using testing::FreeTcpPort;
using testing::TempDir;
using Headers = std::vector<std::pair<std::string, std::string>>;

using Recorded = testing::RecordedRequest;

// The body alone, for the cases where the status is not the point.
template <typename... Args>
Result<std::string> ExtractBody(Args&&... args) {
  TOVALO_ASSIGN_OR_RETURN(SourceAnswer answer, Extract(std::forward<Args>(args)...));
  return std::move(answer.body);
}

constexpr const char* kScript = R"({
  "/plain": {"body": "hello"},
  "/gzip": {"gzip": true, "body": "decoded content, decoded content, decoded content"},
  "/notfound": {"status": 404, "headers": [["Content-Type", "text/html"]],
                "body": "<html><body>nothing here</body></html>"},
  "/empty": {"body": ""},
  "/nocontent": {"status": 204},
  "/servererror": {"status": 500, "body": "{\"error\": \"down\"}"},
  "/unauthorized": {"status": 401, "body": "{\"error\":\"bad key\"}\r\n\u001b[31m"},
  "/unnamed": {"status": 599},
  "/toerror": {"status": 302, "headers": [["Location", "/servererror"]]},
  "/r301": {"status": 301, "headers": [["Location", "/target"]]},
  "/r302": {"status": 302, "headers": [["Location", "/target"]]},
  "/r303": {"status": 303, "headers": [["Location", "/target"]]},
  "/r307": {"status": 307, "headers": [["Location", "/target"]]},
  "/r308": {"status": 308, "headers": [["Location", "/target"]]},
  "/target": {"body": "landed"},
  "/cross": {"status": 302, "headers": [["Location", "http://localhost:{port}/cross2?x=1#frag"]]},
  "/cross2": {"status": 302, "headers": [["Location", "http://127.0.0.1:{port}/cross3"]]},
  "/cross3": {"body": "back home"},
  "/nolocation": {"status": 302, "body": "stay here"},
  "/badlocation": {"status": 302, "headers": [["Location", "http://[::1"]]},
  "/toftp": {"status": 302, "headers": [["Location", "ftp://127.0.0.1/file"]]},
  "/stall": {"stall_after": 10},
  "/drip": {"drip": true},
  "/endless": {"endless": true}
})";

// Starts the recording server once for the whole suite; each test looks only
// at the requests made after its own mark.
class ExtractTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new testing::RecordingServer(kScript); }
  static void TearDownTestSuite() { delete server_; }

  void SetUp() override {
    ASSERT_TRUE(server_->started()) << server_->error();
    port_ = server_->port();
    mark_ = server_->Requests().size();
  }

  // The requests the server received since this test began.
  std::vector<Recorded> Received() const {
    std::vector<Recorded> all = server_->Requests();
    return std::vector<Recorded>(all.begin() + static_cast<long>(mark_), all.end());
  }

  static std::string Url(const std::string& pathAndQuery) { return server_->Url(pathAndQuery); }

  static ExtractionOptions Get(Headers headers = {}) {
    ExtractionOptions options;
    options.HttpMethod = "GET";
    for (auto& [n, v] : headers) options.Headers[n] = v;
    return options;
  }

  static inline testing::RecordingServer* server_ = nullptr;
  int port_ = 0;
  size_t mark_ = 0;
};

TEST_F(ExtractTest, QueryIsReplacedBySortedFormEncodedParameters) {
  struct Case {
    const char* name;
    const char* source;
    std::map<std::string, std::vector<std::string>> params;
    const char* wantTarget;
  };
  const Case cases[] = {
      {"query of the source dropped", "/plain?a=1", {{"b", {"2"}}}, "/plain?b=2"},
      {"no parameters, no query", "/plain?a=1", {}, "/plain"},
      {"names in byte order",
       "/plain",
       {{"to", {"t"}}, {"from", {"f"}}, {"Z", {"z"}}},
       "/plain?Z=z&from=f&to=t"},
      {"space and reserved bytes", "/plain", {{"q", {"a b&c"}}}, "/plain?q=a+b%26c"},
      {"unreserved stay, others upper-case hex",
       "/plain",
       {{"k y", {"-_.~/:=?\xc3\xa9"}}},
       "/plain?k+y=-_.~%2F%3A%3D%3F%C3%A9"},
      {"empty value", "/plain", {{"e", {""}}}, "/plain?e="},
      {"fragment not sent", "/plain#part", {{"b", {"2"}}}, "/plain?b=2"},
  };
  for (const Case& c : cases) {
    const size_t before = Received().size();
    ExtractionOptions options = Get();
    options.QueryParams = c.params;
    Result<std::string> body = ExtractBody(Url(c.source), options);
    ASSERT_TRUE(body) << c.name << ": " << body.error().message();
    EXPECT_EQ(*body, "hello") << c.name;
    std::vector<Recorded> got = Received();
    ASSERT_EQ(got.size(), before + 1) << c.name;
    EXPECT_EQ(got.back().line, absl::StrCat("GET ", c.wantTarget, " HTTP/1.1")) << c.name;
  }
}

TEST_F(ExtractTest, HeadersGoOutCanonicalAndTheClientWritesItsOwn) {
  ExtractionOptions options = Get({{"x-api-key", "k1"},
                                   {"content-TYPE", "text/plain"},
                                   {"accept", "application/json"},
                                   {"X-EMPTY", ""},
                                   {"x-dup", "1"},
                                   {"X-Dup", "2"},
                                   {"Host", "evil.example"},
                                   {"content-length", "99"},
                                   {"transfer-encoding", "chunked"},
                                   {"trailer", "X-T"}});
  ASSERT_TRUE(Extract(Url("/plain"), options));
  std::vector<Recorded> got = Received();
  ASSERT_EQ(got.size(), 1u);
  Headers want = {{"Host", absl::StrCat("127.0.0.1:", port_)},
                  {"User-Agent", core::kUserAgent},
                  {"Accept-Encoding", "gzip"},
                  {"X-Api-Key", "k1"},
                  {"Content-Type", "text/plain"},
                  {"Accept", "application/json"},
                  {"X-Empty", ""},
                  {"X-Dup", "1"},
                  {"X-Dup", "2"},
                  {"Content-Length", "2"}};
  Headers have = got[0].headers;
  std::sort(want.begin(), want.end());
  std::sort(have.begin(), have.end());
  EXPECT_EQ(have, want);
  EXPECT_EQ(got[0].body, "{}");
}

TEST_F(ExtractTest, BodyIsCompactJsonWithEveryMethod) {
  std::vector<Value::Entry> entries;
  entries.emplace_back("t", Value::Text("a<b & \"c\"\n"));
  entries.emplace_back("n", Value::Number(5));
  entries.emplace_back("l", Value::List({Value::Text("NOW"), Value::Number(1e21), Value::Null()}));
  struct Case {
    const char* name;
    const char* method;
    Value postData;
    const char* wantBody;
  };
  const Case cases[] = {
      {"GET without post data", "GET", Value::EmptyMap(), "{}"},
      {"POST without post data", "POST", Value::EmptyMap(), "{}"},
      {"POST with post data", "POST", Value::Map(entries),
       R"({"l":["NOW",1e+21,null],"n":5,"t":"a\u003cb \u0026 \"c\"\n"})"},
      {"GET with post data", "GET", Value::Map(entries),
       R"({"l":["NOW",1e+21,null],"n":5,"t":"a\u003cb \u0026 \"c\"\n"})"},
  };
  for (const Case& c : cases) {
    const size_t before = Received().size();
    ExtractionOptions options = Get();
    options.HttpMethod = c.method;
    options.PostData = c.postData;
    ASSERT_TRUE(Extract(Url("/plain"), options)) << c.name;
    std::vector<Recorded> got = Received();
    ASSERT_EQ(got.size(), before + 1) << c.name;
    EXPECT_EQ(got.back().line, absl::StrCat(c.method, " /plain HTTP/1.1")) << c.name;
    EXPECT_EQ(got.back().body, c.wantBody) << c.name;
    EXPECT_EQ(got.back().Values("Content-Length"),
              std::vector<std::string>{std::to_string(std::string(c.wantBody).size())})
        << c.name;
    EXPECT_FALSE(got.back().Has("Content-Type")) << c.name;
  }
}

TEST_F(ExtractTest, UserAgentDefaultsUnlessConfigured) {
  struct Case {
    const char* name;
    Headers headers;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"default", {}, {core::kUserAgent}},
      {"configured", {{"user-agent", "mine/1.0"}}, {"mine/1.0"}},
      {"configured empty sends none", {{"User-Agent", ""}}, {}},
  };
  for (const Case& c : cases) {
    const size_t before = Received().size();
    ASSERT_TRUE(Extract(Url("/plain"), Get(c.headers))) << c.name;
    std::vector<Recorded> got = Received();
    ASSERT_EQ(got.size(), before + 1) << c.name;
    EXPECT_EQ(got.back().Values("User-Agent"), c.want) << c.name;
  }
}

TEST_F(ExtractTest, GzipIsDecodedUnlessThePipelineChoosesItsOwnCoding) {
  const std::string content = "decoded content, decoded content, decoded content";
  Result<std::string> decoded = ExtractBody(Url("/gzip"), Get());
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, content);

  for (const Headers& headers :
       {Headers{{"accept-encoding", "gzip"}}, Headers{{"Range", "bytes=0-"}}}) {
    const size_t before = Received().size();
    Result<std::string> raw = ExtractBody(Url("/gzip"), Get(headers));
    ASSERT_TRUE(raw) << headers[0].first;
    ASSERT_GE(raw->size(), 2u) << headers[0].first;
    EXPECT_EQ(raw->substr(0, 2), "\x1f\x8b") << headers[0].first << ": body handed on as coded";
    EXPECT_NE(*raw, content) << headers[0].first;
    std::vector<Recorded> got = Received();
    ASSERT_EQ(got.size(), before + 1);
    std::vector<std::string> wantCoding;
    if (headers[0].first == "accept-encoding") wantCoding = {"gzip"};
    EXPECT_EQ(got.back().Values("Accept-Encoding"), wantCoding) << headers[0].first;
  }
}

TEST_F(ExtractTest, EveryStatusReturnsItsBody) {
  struct Case {
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {"/notfound", "<html><body>nothing here</body></html>"},
      {"/servererror", "{\"error\": \"down\"}"},
      {"/empty", ""},
      {"/nocontent", ""},
      {"/nolocation", "stay here"},
  };
  for (const Case& c : cases) {
    Result<std::string> body = ExtractBody(Url(c.path), Get());
    ASSERT_TRUE(body) << c.path << ": " << body.error().message();
    EXPECT_EQ(*body, c.want) << c.path;
  }
}

// An answer outside 2xx is the source failing: the error names where the
// final answer came from, its status and the start of its body, escaped so
// that a body can never add a line to the log.
TEST_F(ExtractTest, StatusOutside2xxFailsWithTheAnswer) {
  struct Case {
    const char* name;
    std::string url;
    long wantStatus;
    std::string wantError;  // empty: CheckStatus passes
  };
  const std::string base = absl::StrCat("http://127.0.0.1:", port_);
  const Case cases[] = {
      {"200", Url("/plain"), 200, ""},
      {"204 without body", Url("/nocontent"), 204, ""},
      {"500 with a JSON body", Url("/servererror"), 500,
       absl::StrCat("Get \"", base,
                    "/servererror\": status 500 Internal Server Error: ", "{\"error\": \"down\"}")},
      {"401 with control characters", Url("/unauthorized"), 401,
       absl::StrCat("Get \"", base, "/unauthorized\": status 401 Unauthorized: ",
                    R"({"error":"bad key"}\r\n\x1b[31m)")},
      {"302 without Location", Url("/nolocation"), 302,
       absl::StrCat("Get \"", base, "/nolocation\": status 302 Found: stay here")},
      {"unknown code, no body", Url("/unnamed"), 599,
       absl::StrCat("Get \"", base, "/unnamed\": status 599")},
      {"after a redirect, the final URL, password masked",
       absl::StrCat("http://user:s3cret@127.0.0.1:", port_, "/toerror"), 500,
       absl::StrCat("Get \"http://user:xxxxx@127.0.0.1:", port_,
                    "/servererror\": status 500 Internal Server Error: {\"error\": \"down\"}")},
  };
  for (const Case& c : cases) {
    Result<SourceAnswer> answer = Extract(c.url, Get());
    ASSERT_THAT(answer, testing::IsOk()) << c.name;
    EXPECT_EQ(answer->status, c.wantStatus) << c.name;
    if (c.wantError.empty()) {
      EXPECT_THAT(CheckStatus(*answer), testing::IsOk()) << c.name;
    } else {
      EXPECT_THAT(CheckStatus(*answer), testing::ErrorIs(c.wantError)) << c.name;
    }
  }
}

TEST(ShownBodyTest, CutsAtTheLimitAndEscapes) {
  struct Case {
    const char* name;
    std::string body;
    size_t limit;
    std::string want;
  };
  const Case cases[] = {
      {"short text as is", R"({"a":"b\"c"})", 200, R"({"a":"b\"c"})"},
      {"controls escaped", "a\nb\tc\x01\x7f", 200, R"(a\nb\tc\x01\x7f)"},
      {"UTF-8 kept", "caf\xc3\xa9", 200, "caf\xc3\xa9"},
      {"bytes that are not UTF-8 escaped", "a\xff\xc3(", 200, R"(a\xff\xc3()"},
      {"cut with the rest counted", std::string(250, 'x'), 200,
       std::string(200, 'x') + " ... (50 more bytes)"},
      {"never inside a character", "ab\xc3\xa9", 3, "ab ... (2 more bytes)"},
      {"empty", "", 200, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShownBody(c.body, c.limit), c.want) << c.name;
  }
}

// The reason phrases our lines have always carried, Beast's elsewhere.
TEST(StatusTextTest, NamesTheCodesOurLinesName) {
  const std::pair<long, std::string_view> cases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {413, "Request Entity Too Large"},
      {414, "Request URI Too Long"},
      {416, "Requested Range Not Satisfiable"},
      {418, "I'm a teapot"},
      {425, "Too Early"},
      {429, "Too Many Requests"},
      {451, "Unavailable For Legal Reasons"},
      {503, "Service Unavailable"},
      {511, "Network Authentication Required"},
      {102, ""},
      {226, ""},
      {499, ""},
      {599, ""},
      {299, ""},
      {600, ""},
      {-1, ""},
      {100000, ""},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(StatusText(code), want) << code;
}

// A secret across the 200-byte cut is masked whole before the cut.
TEST(ShownBodyTest, MasksBeforeItCuts) {
  core::RegisterSecret("BODYSECRET0123456789");
  for (size_t before : {185, 190, 199}) {
    const std::string body = std::string(before, 'b') + "BODYSECRET0123456789" + "tail";
    const std::string shown = ShownBody(body);
    EXPECT_EQ(shown.find("BODYSECRET"), std::string::npos) << before << ": " << shown;
    EXPECT_EQ(shown.find("0123"), std::string::npos) << before;
  }
}

TEST_F(ExtractTest, RedirectsChangeMethodAndBodyByStatus) {
  struct Case {
    const char* method;
    const char* path;
    const char* wantMethod;
    bool wantBody;
  };
  const Case cases[] = {
      {"POST", "/r301", "GET", false}, {"POST", "/r302", "GET", false},
      {"POST", "/r303", "GET", false}, {"GET", "/r303", "GET", false},
      {"POST", "/r307", "POST", true}, {"POST", "/r308", "POST", true},
      {"GET", "/r307", "GET", true},   {"HEAD", "/r301", "HEAD", false},
      {"PUT", "/r302", "GET", false},
  };
  std::vector<Value::Entry> entries;
  entries.emplace_back("k", Value::Text("v"));
  const Value postData = Value::Map(std::move(entries));
  for (const Case& c : cases) {
    const std::string name = absl::StrCat(c.method, " ", c.path);
    const size_t before = Received().size();
    ExtractionOptions options = Get({{"X-Keep", "kept"}});
    options.HttpMethod = c.method;
    options.PostData = postData;
    options.QueryParams = {{"q", {"1"}}};
    Result<std::string> body = ExtractBody(Url(c.path), options);
    ASSERT_TRUE(body) << name << ": " << body.error().message();
    EXPECT_EQ(*body, std::string(c.method) == "HEAD" ? "" : "landed") << name;
    std::vector<Recorded> got = Received();
    ASSERT_EQ(got.size(), before + 2) << name;
    const Recorded& first = got[before];
    const Recorded& second = got[before + 1];
    EXPECT_FALSE(first.Has("Referer")) << name;
    EXPECT_EQ(second.line, absl::StrCat(c.wantMethod, " /target HTTP/1.1")) << name;
    EXPECT_EQ(second.Values("Referer"), std::vector<std::string>{Url(absl::StrCat(c.path, "?q=1"))})
        << name;
    EXPECT_EQ(second.Values("X-Keep"), std::vector<std::string>{"kept"}) << name;
    if (c.wantBody) {
      EXPECT_EQ(second.body, R"({"k":"v"})") << name;
      EXPECT_EQ(second.Values("Content-Length"), std::vector<std::string>{"9"}) << name;
    } else {
      EXPECT_EQ(second.body, "") << name;
      EXPECT_FALSE(second.Has("Content-Length")) << name;
    }
  }
}

TEST_F(ExtractTest, SensitiveHeadersFollowOnlyToTheFirstHost) {
  ExtractionOptions options = Get({{"authorization", "Bearer secret"},
                                   {"Cookie", "c=1"},
                                   {"Cookie2", "c2"},
                                   {"www-authenticate", "w"},
                                   {"X-Keep", "kept"}});
  Result<std::string> body = ExtractBody(Url("/cross"), options);
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_EQ(*body, "back home");
  std::vector<Recorded> got = Received();
  ASSERT_EQ(got.size(), 3u);
  const char* sensitive[] = {"Authorization", "Cookie", "Cookie2", "Www-Authenticate"};
  for (const char* name : sensitive) {
    EXPECT_TRUE(got[0].Has(name)) << name;
    EXPECT_FALSE(got[1].Has(name)) << name << " must not reach localhost";
    EXPECT_TRUE(got[2].Has(name)) << name << " goes again to the first host";
  }
  for (const Recorded& r : got) EXPECT_EQ(r.Values("X-Keep"), std::vector<std::string>{"kept"});
  EXPECT_EQ(got[1].Values("Host"), std::vector<std::string>{absl::StrCat("localhost:", port_)});
  // Another host learns only where the request came from.
  EXPECT_EQ(got[1].Values("Referer"), std::vector<std::string>{Url("/")});
  EXPECT_EQ(got[2].Values("Referer"),
            std::vector<std::string>{absl::StrCat("http://localhost:", port_, "/")});
}

TEST_F(ExtractTest, UserInformationSignsInButStaysOutOfTheReferer) {
  ExtractionOptions options = Get();
  options.HttpMethod = "POST";
  Result<std::string> body =
      ExtractBody(absl::StrCat("http://user:pw@127.0.0.1:", port_, "/r307"), options);
  ASSERT_TRUE(body) << body.error().message();
  std::vector<Recorded> got = Received();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Values("Authorization"),
            std::vector<std::string>{"Basic " + absl::Base64Escape("user:pw")});
  EXPECT_EQ(got[1].Values("Referer"), std::vector<std::string>{Url("/r307")});
}

TEST_F(ExtractTest, TenRedirectsAreFollowedAndTheEleventhFails) {
  Result<std::string> ten = ExtractBody(Url("/chain/10"), Get());
  ASSERT_TRUE(ten) << ten.error().message();
  EXPECT_EQ(*ten, "end of chain");
  EXPECT_EQ(Received().size(), 11u);

  const size_t before = Received().size();
  Result<std::string> eleven = ExtractBody(Url("/chain/11"), Get());
  ASSERT_FALSE(eleven);
  EXPECT_EQ(eleven.error().message(),
            absl::StrCat("Get \"", Url("/chain/1"), "\": stopped after 10 redirects"));
  EXPECT_EQ(Received().size(), before + 11) << "the eleventh redirect is not followed";
}

TEST_F(ExtractTest, RequestErrorsNameMethodUrlAndCause) {
  const int closedPort = FreeTcpPort();
  struct Case {
    const char* name;
    std::string url;
    const char* method;
    Headers headers;
    std::string want;
  };
  const std::string closed = absl::StrCat("127.0.0.1:", closedPort);
  const Case cases[] = {
      {"refused",
       "http://" + closed + "/x",
       "GET",
       {},
       "Get \"http://" + closed + "/x\": connection refused"},
      {"password hidden",
       "http://u:pw-secret@" + closed + "/x",
       "POST",
       {},
       "Post \"http://u:xxxxx@" + closed + "/x\": connection refused"},
      {"invalid header name",
       Url("/plain"),
       "GET",
       {{"x y", "secret-value"}},
       "Get \"" + Url("/plain") + "\": invalid header field name \"x y\""},
      {"header value that would inject a line",
       Url("/plain"),
       "GET",
       {{"x-token", "secret\r\nX-Injected: 1"}},
       "Get \"" + Url("/plain") + "\": invalid header field value for \"X-Token\""},
      {"invalid method", Url("/plain"), "GE T", {}, "invalid method \"GE T\""},
      {"unsupported scheme",
       "ftp://127.0.0.1/x",
       "GET",
       {},
       "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\""},
      {"redirect to another scheme",
       Url("/toftp"),
       "GET",
       {},
       "Get \"ftp://127.0.0.1/file\": unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    const size_t before = Received().size();
    ExtractionOptions options = Get(c.headers);
    options.HttpMethod = c.method;
    Result<std::string> body = ExtractBody(c.url, options);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().message(), c.want) << c.name;
    EXPECT_EQ(body.error().message().find("secret"), std::string::npos) << c.name;
    if (std::string(c.name) != "redirect to another scheme") {
      EXPECT_EQ(Received().size(), before) << c.name << ": nothing may be sent";
    }
  }

  Result<std::string> bad = ExtractBody(Url("/badlocation"), Get());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind(
                absl::StrCat("Get \"", Url("/badlocation"),
                             "\": failed to parse Location header \"http://[::1\""),
                0),
            0u)
      << bad.error().message();
}

TEST_F(ExtractTest, LimitsEndASourceThatNeverFinishes) {
  struct Case {
    const char* name;
    const char* path;
    ExtractionLimits limits;
    std::string wantCause;
  };
  ExtractionLimits stall;
  stall.stallTimeout = absl::Seconds(1);
  ExtractionLimits total;
  total.responseTimeout = absl::Seconds(2);
  ExtractionLimits size;
  size.maxBodyBytes = size_t{1} << 20;
  ExtractionLimits tiny;
  tiny.maxBodyBytes = 3;
  const Case cases[] = {
      {"stops mid-body", "/stall", stall, "transfer stalled: nothing received for 1s"},
      {"drips for ever", "/drip", total, "no complete response within 2s"},
      {"sends for ever", "/endless", size, "response body exceeds the limit of 1 MiB"},
      {"announces more than the bound", "/plain", tiny,
       "response body exceeds the limit of 3 bytes"},
  };
  for (const Case& c : cases) {
    Result<std::string> body = ExtractBody(Url(c.path), Get(), c.limits);
    ASSERT_FALSE(body) << c.name;
    EXPECT_EQ(body.error().message(), absl::StrCat("Get \"", Url(c.path), "\": ", c.wantCause))
        << c.name;
  }
}

// Answers that lie about themselves fail with their real cause, never as a
// memory or transport fault.
TEST(ExtractMalformedTest, MalformedAnswersNameTheirCause) {
  const std::string huge(size_t{2} << 20, 'h');
  const std::string script = absl::StrCat(
      R"({"/hugeheader": {"headers": [["X-Huge", ")", huge, R"("]], "body": "hello"},)",
      R"( "/manyheaders": {"headers": [)",
      [] {
        std::string lines;
        for (int i = 0; i < 2000; ++i)
          absl::StrAppend(&lines, i ? "," : "", R"(["X-N", ")", std::string(40, 'n'), R"("])");
        return lines;
      }(),
      R"(], "body": "hello"},)",
      R"( "/twolengths": {"headers": [["Content-Length", "3"]], "body": "hello"},)",
      R"( "/cutheaders": {"cut_headers": true},)",
      R"( "/samelength": {"headers": [["Content-Length", "5"]], "body": "hello"}})");
  testing::RecordingServer server(script);
  ASSERT_TRUE(server.started()) << server.error();
  struct Case {
    const char* name;
    const char* path;
    std::string wantCause;  // "" for success
  };
  const Case cases[] = {
      {"one header line of 2 MiB", "/hugeheader", "response header exceeds the limit of 64 KiB"},
      {"headers of 80 KiB together", "/manyheaders", "response header exceeds the limit of 64 KiB"},
      {"two different Content-Length values", "/twolengths",
       "malformed response: different Content-Length values"},
      {"the same Content-Length twice", "/samelength", ""},
      {"an answer cut inside its header section", "/cutheaders",
       "connection closed inside the response header section"},
  };
  for (const Case& c : cases) {
    ExtractionOptions options;
    options.HttpMethod = "GET";
    Result<std::string> body = ExtractBody(server.Url(c.path), options);
    if (c.wantCause.empty()) {
      EXPECT_THAT(body, testing::IsOkAndHolds(std::string("hello"))) << c.name;
      continue;
    }
    EXPECT_THAT(body,
                testing::ErrorIs(absl::StrCat("Get \"", server.Url(c.path), "\": ", c.wantCause)))
        << c.name;
  }
}

TEST(ExtractMalformedTest, AnAnswerCutInsideItsHeadersIsATransferFailure) {
  testing::RecordingServer server(R"({"/cut": {"cut_headers": true}})");
  ASSERT_TRUE(server.started()) << server.error();
  ExtractionOptions options;
  options.HttpMethod = "GET";
  ExtractionCall call;
  Result<SourceAnswer> answer = Extract(server.Url("/cut"), options, ExtractionLimits{}, call);
  ASSERT_FALSE(answer);
  // Worth trying again, as any answer cut short, and the source had the request.
  EXPECT_EQ(call.failure, HttpFailure::kTransport);
  EXPECT_TRUE(call.reachedSource);
}

// A body is counted in 64 KiB steps before it is held; a count refused stops
// the transfer with the refusal as the error. A coded body of several MiB,
// whose announced length is not its size, arrives whole and in order.
TEST(ExtractBodyTest, TheBodyIsCountedBeforeItIsHeldAndArrivesWhole) {
  std::string large;
  for (int i = 0; large.size() < (size_t{9} << 20); ++i) absl::StrAppend(&large, "record ", i, ",");
  testing::RecordingServer server(absl::StrCat(R"({"/large": {"gzip": true, "body": ")", large,
                                               R"("}, "/endless": {"endless": true}})"));
  ASSERT_TRUE(server.started()) << server.error();
  ExtractionOptions options;
  options.HttpMethod = "GET";

  std::vector<size_t> counted;
  ExtractionCall call;
  call.bodyGrowth = [&counted](size_t bytes) -> Status {
    counted.push_back(bytes);
    return {};
  };
  Result<SourceAnswer> answer = Extract(server.Url("/large"), options, ExtractionLimits{}, call);
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_TRUE(answer->body == large) << "a body of " << answer->body.size() << " bytes";
  ASSERT_FALSE(counted.empty());
  for (size_t i = 0; i < counted.size(); ++i) {
    EXPECT_EQ(counted[i] % (size_t{64} << 10), 0u) << i;
    if (i > 0) {
      EXPECT_GT(counted[i], counted[i - 1]) << i;
    }
  }
  EXPECT_GE(counted.back(), large.size());
  EXPECT_LT(counted.back(), large.size() + (size_t{64} << 10));

  counted.clear();
  call.bodyGrowth = [&counted](size_t bytes) -> Status {
    if (bytes > (size_t{256} << 10)) return Fail("no room for more");
    counted.push_back(bytes);
    return {};
  };
  EXPECT_THAT(Extract(server.Url("/endless"), options, ExtractionLimits{}, call),
              testing::ErrorIs("no room for more"));
  EXPECT_EQ(counted, (std::vector<size_t>{64 << 10, 128 << 10, 192 << 10, 256 << 10}));
}

TEST_F(ExtractTest, TlsHandshakeThatNeverEndsIsBounded) {
  // A socket that listens but never answers: the kernel completes the TCP
  // handshake, and the TLS handshake waits for ever.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string url = absl::StrCat("https://127.0.0.1:", ntohs(addr.sin_port), "/x");

  ExtractionLimits limits;
  limits.connectTimeout = absl::Seconds(1);
  Result<std::string> body = ExtractBody(url, Get(), limits);
  close(fd);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "Get \"" + url + "\": TLS handshake did not finish within 1s");
}

TEST_F(ExtractTest, UntrustedCertificateIsRefused) {
  TempDir tls;
  testing::ProcessResult made =
      testing::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                           tls.File("key.pem"), "-out", tls.File("cert.pem"), "-days", "1", "-subj",
                           "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  testing::RecordingServer server(kScript, {"--tls", tls.File("cert.pem"), tls.File("key.pem")});
  ASSERT_TRUE(server.started()) << server.error();

  const std::string url = absl::StrCat("https://127.0.0.1:", server.port(), "/plain");
  Result<std::string> body = ExtractBody(url, Get());
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message().rfind("Get \"" + url + "\": ", 0), 0u) << body.error().message();
  EXPECT_NE(body.error().message().find("certificate"), std::string::npos)
      << body.error().message();
  EXPECT_TRUE(server.Requests().empty()) << "no request reaches an untrusted peer";
}

TEST(RequestRulesTest, SubdomainsAndReferers) {
  struct DomainCase {
    const char* host;
    const char* domain;
    bool want;
  };
  const DomainCase domains[] = {
      {"example.com", "example.com", true},
      {"api.example.com", "example.com", true},
      {"API.Example.com", "example.COM", true},
      {"badexample.com", "example.com", false},
      {"example.com", "api.example.com", false},
      {"localhost", "127.0.0.1", false},
      {"[::1]", "[::1]", true},
      {"x.[::1]", "[::1]", false},
  };
  for (const auto& c : domains) {
    EXPECT_EQ(IsDomainOrSubdomain(c.host, c.domain), c.want) << c.host << " under " << c.domain;
  }

  struct UrlCase {
    const char* url;
    const char* redacted;
    const char* referer;
  };
  const UrlCase urls[] = {
      {"http://h/p?q=1", "http://h/p?q=1", "http://h/p?q=1"},
      {"https://u:p@h:8/p#f", "https://u:xxxxx@h:8/p#f", "https://h:8/p"},
      {"http://u@h/p", "http://u@h/p", "http://h/p"},
      {"http://u:p:q@h/a@b", "http://u:xxxxx@h/a@b", "http://h/a@b"},
  };
  for (const auto& c : urls) {
    EXPECT_EQ(MaskUrlPassword(c.url), c.redacted) << c.url;
    EXPECT_EQ(WithoutUserInfo(c.url), c.referer) << c.url;
  }

  struct RefererCase {
    const char* from;
    const char* to;
    std::optional<std::string> want;
  };
  const RefererCase referers[] = {
      {"http://u:p@a/x?q=1#f", "http://b/y", "http://a/x?q=1"},
      {"https://a/x", "https://b/y", "https://a/x"},
      {"http://a/x", "https://b/y", "http://a/x"},
      {"https://a/x", "http://b/y", std::nullopt},
  };
  for (const auto& c : referers) {
    EXPECT_EQ(RefererForRedirect(c.from, c.to), c.want) << c.from << " -> " << c.to;
  }

  EXPECT_EQ(CanonicalHeaderKey("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderKey("WWW-AUTHENTICATE"), "Www-Authenticate");
  EXPECT_EQ(CanonicalHeaderKey("x y"), "x y");
  EXPECT_EQ(MethodForMessage("POST"), "Post");
}

// nginx with gzip switched on, as an independent server.
class ExtractNginxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeTcpPort();
    content_ = "[";
    for (int i = 0; i < 200; ++i)
      content_ += absl::StrCat(i ? "," : "", "{\"id\":", i, ",\"name\":\"row\"}");
    content_ += "]";
    testing::RunProcess({"mkdir", "-p", dir_.File("www"), dir_.File("logs")});
    testing::WriteFile(dir_.File("www/data.json"), content_);
    const std::string p = dir_.path();
    testing::WriteFile(dir_.File("nginx.conf"), absl::StrCat(R"(
daemon off;
master_process off;
pid )",
                                                             p, R"(/nginx.pid;
error_log )",
                                                             p, R"(/logs/error.log;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path )",
                                                             p, R"(/body;
  proxy_temp_path )",
                                                             p, R"(/proxy;
  fastcgi_temp_path )",
                                                             p, R"(/fastcgi;
  uwsgi_temp_path )",
                                                             p, R"(/uwsgi;
  scgi_temp_path )",
                                                             p, R"(/scgi;
  types { application/json json; }
  gzip on;
  gzip_types application/json;
  gzip_min_length 1;
  server {
    listen 127.0.0.1:)",
                                                             port_, R"(;
    root )",
                                                             p, R"(/www;
    location = /old { return 301 /data.json; }
  }
}
)"));
    nginx_ = std::make_unique<ChildProcess>(std::vector<std::string>{
        "nginx", "-p", p, "-c", dir_.File("nginx.conf"), "-e", dir_.File("logs/error.log")});
    ASSERT_TRUE(testing::WaitUntil([&] { return Connectable(port_); })) << nginx_->Stderr();
  }

  static bool Connectable(int port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
  }

  std::string Url(const std::string& path) const {
    return absl::StrCat("http://127.0.0.1:", port_, path);
  }

  TempDir dir_;
  int port_ = 0;
  std::string content_;
  std::unique_ptr<ChildProcess> nginx_;
};

TEST_F(ExtractNginxTest, GzipRedirectAndErrorPage) {
  ExtractionOptions options;
  options.HttpMethod = "GET";

  Result<std::string> decoded = ExtractBody(Url("/data.json"), options);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, content_);

  Result<std::string> moved = ExtractBody(Url("/old"), options);
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(*moved, content_);

  Result<std::string> missing = ExtractBody(Url("/missing"), options);
  ASSERT_TRUE(missing) << missing.error().message();
  EXPECT_NE(missing->find("404 Not Found"), std::string::npos) << *missing;

  options.Headers = {{"Accept-Encoding", "gzip"}};
  Result<std::string> coded = ExtractBody(Url("/data.json"), options);
  ASSERT_TRUE(coded) << coded.error().message();
  ASSERT_GE(coded->size(), 2u);
  EXPECT_EQ(coded->substr(0, 2), "\x1f\x8b");
  EXPECT_LT(coded->size(), content_.size());
}

}  // namespace
}  // namespace tovalo::net
