// Every URL the HTTP client works out on its own: the next page's link, the
// origin two URLs share, the target of a redirect and the URL it reports.
// These tables fix what a source sees (request line, Host, Referer) and what
// the program shows, whichever parser does the work.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "net/http_client.h"
#include "net/url.h"
#include "support/recording_server.h"

namespace tovalo::net {
namespace {

using testing::RecordedRequest;

TEST(ResolveReferenceTest, ReferencesResolveAgainstTheirBase) {
  struct Case {
    const char* name;
    std::string base;
    std::string reference;
    std::string want;
  };
  // The ";p" is part of the last path segment, so a relative path replaces "d;p" together with the
  // query. "?y" keeps "d;p" and swaps only the query, an empty reference keeps both, and ";x"
  // counts as a new last segment and gives "/b/c/;x".
  const std::string b = "http://a/b/c/d;p?q";
  // A base's fragment never reaches a result here, while its user information stays only as long
  // as its host does. An empty segment counts as a segment: "..//x" on "/a/b" merges to
  // "/a/..//x", the ".." removes "a", and "//x" is left.
  const Case cases[] = {
      // The normal examples of reference resolution.
      {"segment", b, "g", "http://a/b/c/g"},
      {"dot segment", b, "./g", "http://a/b/c/g"},
      {"trailing slash", b, "g/", "http://a/b/c/g/"},
      {"absolute path", b, "/g", "http://a/g"},
      {"network path", b, "//g", "http://g/"},
      {"query only", b, "?y", "http://a/b/c/d;p?y"},
      {"segment and query", b, "g?y", "http://a/b/c/g?y"},
      {"segment and fragment", b, "g#s", "http://a/b/c/g#s"},
      {"segment, query, fragment", b, "g?y#s", "http://a/b/c/g?y#s"},
      {"parameter only", b, ";x", "http://a/b/c/;x"},
      {"segment with parameter", b, "g;x", "http://a/b/c/g;x"},
      {"all parts", b, "g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"empty is the base", b, "", "http://a/b/c/d;p?q"},
      {"dot", b, ".", "http://a/b/c/"},
      {"dot slash", b, "./", "http://a/b/c/"},
      {"dot dot", b, "..", "http://a/b/"},
      {"dot dot slash", b, "../", "http://a/b/"},
      {"up one", b, "../g", "http://a/b/g"},
      {"up two", b, "../..", "http://a/"},
      {"up two slash", b, "../../", "http://a/"},
      {"up two segment", b, "../../g", "http://a/g"},
      // Abnormal ones: no climbing above the root, dots inside names kept.
      {"above the root", b, "../../../g", "http://a/g"},
      {"far above the root", b, "../../../../g", "http://a/g"},
      {"absolute dot", b, "/./g", "http://a/g"},
      {"absolute dot dot", b, "/../g", "http://a/g"},
      {"trailing dot in name", b, "g.", "http://a/b/c/g."},
      {"leading dot in name", b, ".g", "http://a/b/c/.g"},
      {"trailing dots in name", b, "g..", "http://a/b/c/g.."},
      {"leading dots in name", b, "..g", "http://a/b/c/..g"},
      {"dot then up", b, "./../g", "http://a/b/g"},
      {"trailing dot segment", b, "./g/.", "http://a/b/c/g/"},
      {"inner dot", b, "g/./h", "http://a/b/c/g/h"},
      {"inner dot dot", b, "g/../h", "http://a/b/c/h"},
      {"dot after parameter", b, "g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"dot dot after parameter", b, "g;x=1/../y", "http://a/b/c/y"},
      {"dots in the query stay", b, "g?y/./x", "http://a/b/c/g?y/./x"},
      {"dot dots in the query stay", b, "g?y/../x", "http://a/b/c/g?y/../x"},
      {"dots in the fragment stay", b, "g#s/./x", "http://a/b/c/g#s/./x"},
      {"dot dots in the fragment stay", b, "g#s/../x", "http://a/b/c/g#s/../x"},
      {"up to an empty segment", "http://h/a/b", "..//x", "http://h//x"},
      // What links from real sources look like.
      {"absolute URL", "http://h/a/b", "https://other.example:8443/x?y=1",
       "https://other.example:8443/x?y=1"},
      {"absolute URL, scheme lower-cased, host kept", "http://h/a/b", "HTTP://Ex.COM:8443/y",
       "http://Ex.COM:8443/y"},
      {"absolute URL without a path", "http://h/a/b", "https://other/", "https://other/"},
      {"network path with a port", "http://h/a/b", "//h2:81", "http://h2:81/"},
      {"network path keeps an https base's scheme", "https://h/a", "//h2/x", "https://h2/x"},
      {"base without a path", "http://h:8080", "x", "http://h:8080/x"},
      {"query on a base without a path", "http://h:8080", "?p=2", "http://h:8080/?p=2"},
      {"query replaces the base's", "http://h/list?page=1&size=10", "?page=2&size=10",
       "http://h/list?page=2&size=10"},
      {"base's dot segments go with the resolution", "http://h/a/./b/../c", "d", "http://h/a/d"},
      {"base's fragment dropped", "http://h/a/b#f", "c", "http://h/a/c"},
      {"base's user information kept on its host", "http://u:p@h/a/b", "c", "http://u:p@h/a/c"},
      {"network path leaves the user information", "http://u:p@h/a/b", "//o/x", "http://o/x"},
      {"up from the root", "http://h/", "..", "http://h/"},
      {"port as written", "http://h:80/x", "/y", "http://h:80/y"},
      {"IPv6 host", "http://[::1]:8080/a/b", "c?d=1", "http://[::1]:8080/a/c?d=1"},
      // Bytes a URL cannot hold are escaped, escapes already there kept as sent.
      {"space escaped", "http://h/a/b", "a b", "http://h/a/a%20b"},
      {"non-ASCII escaped", "http://h/a/b", "\xC3\xA9", "http://h/a/%C3%A9"},
      {"space in query and fragment", "http://h/a/b", "/p?q=a b#c d", "http://h/p?q=a%20b#c%20d"},
      {"escapes kept as written", "http://h/a/b", "/a%2Fb%7e", "http://h/a%2Fb%7e"},
      {"escaped space kept", "http://h/a/b", "a%20b", "http://h/a/a%20b"},
      {"plus kept", "http://h/a/b", "a+b", "http://h/a/a+b"},
      {"malformed escape passed on", "http://h/a/b", "%zz", "http://h/a/%zz"},
      {"lone percent passed on", "http://h/a/b", "/%", "http://h/%"},
      {"nested query marks kept", "http://h/a/b", "/?a?b", "http://h/?a?b"},
      // Where curl's parser, which did this before, strayed from reference
      // resolution: a fragment alone keeps the base's path and query.
      {"fragment only", b, "#s", "http://a/b/c/d;p?q#s"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveReference(c.base, c.reference);
    // A failed row ends the test here, because the next line reads the value, which a failed
    // result does not hold. A wrong value is only noted, so the rows after it still run.
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    // The comparison is exact, so a change in the case of an escape, such as "%7e" becoming "%7E",
    // fails the row.
    EXPECT_EQ(*got, c.want) << c.name;
  }
}

// A failure may come from the reference or from the base: the last row has a plain reference and a
// base with an unclosed bracket. Rows without a wanted reason ask only that no URL comes back,
// which leaves the wording of that error free to change.
TEST(ResolveReferenceTest, UnreadableReferencesFail) {
  struct Case {
    const char* name;
    std::string base;
    std::string reference;
    std::optional<std::string> want;  // the reason, when it is ours to word
  };
  // In "a\x01z" the letter after the escape matters: C++ takes as many hex digits as follow "\x",
  // and "z" is not one, so the character stays 0x01.
  const Case cases[] = {
      {"control character", "http://h/a", "a\x01z", "control character in URL"},
      {"line feed", "http://h/a", "a\nz", "control character in URL"},
      {"unclosed IPv6 bracket", "http://h/a", "http://[::1", std::nullopt},
      {"port out of range", "http://h/a", "http://h:99999/", std::nullopt},
      {"no host", "http://h/a", "http://", std::nullopt},
      {"unreadable base", "http://[::1", "x", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<std::string> got = ResolveReference(c.base, c.reference);
    // The streamed message is evaluated only when the assertion fails, that is, when a URL did
    // come back, so reading the value there is valid.
    ASSERT_FALSE(got) << c.name << ": " << *got;
    if (c.want) {
      EXPECT_EQ(got.error().message(), *c.want) << c.name;
    }
  }
}

TEST(OriginOfTest, SchemeHostAndPortWithTheDefaultSpelledOut) {
  struct Case {
    const char* name;
    std::string url;
    std::string want;
  };
  const Case cases[] = {
      {"http default port", "http://h/x", "http://h:80"},
      {"https default port", "https://h/x", "https://h:443"},
      {"scheme and host lower-cased", "HTTP://Example.COM/x", "http://example.com:80"},
      {"port given", "http://h:8080/", "http://h:8080"},
      {"default port given", "http://h:80/", "http://h:80"},
      {"https default port given", "https://h:443", "https://h:443"},
      {"no path", "https://h", "https://h:443"},
      {"user information, query and fragment ignored", "https://u:p@h:444/x?y#z", "https://h:444"},
      {"IPv6 with port", "http://[::1]:9/", "http://[::1]:9"},
      {"IPv6 without port", "http://[::1]/", "http://[::1]:80"},
      {"dot segments ignored", "http://h/a/../../b", "http://h:80"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = OriginOf(c.url);
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.name;
  }
  for (const std::string bad : {"http://[::1", "not a url", "http://h:99999/", "http://"}) {
    EXPECT_FALSE(OriginOf(bad)) << bad;
  }
}

// The requests a redirect chain sends, as the source receives them.
constexpr const char* kRedirects = R"({
  "/land": {"body": "landed"},
  "/dir/up": {"status": 302, "headers": [["Location", "../land?x=1"]]},
  "/dir/dots": {"status": 302, "headers": [["Location", "./a/./b/../c"]]},
  "/dir/a/c": {"body": "dots"},
  "/other": {"status": 302, "headers": [["Location", "http://localhost:{port}/land#frag"]]},
  "/network": {"status": 302, "headers": [["Location", "//localhost:{port}/land"]]},
  "/upper": {"status": 302, "headers": [["Location", "HTTP://LOCALHOST:{port}/land"]]},
  "/list": {"status": 302, "headers": [["Location", "?page=2"]]},
  "/list?page=2": {"body": "page 2"},
  "/escapes": {"status": 302, "headers": [["Location", "/a%2Fb%7e?q=%41+b"]]},
  "/space": {"status": 302, "headers": [["Location", "/a b"]]},
  "/update": {"status": 302, "headers": [["Location", "/files/a b/\u00e9%2Fx?q=1"]]},
  "/fragment": {"status": 302, "headers": [["Location", "/land#part"]]},
  "/spacequery": {"status": 302, "headers": [["Location", "/land?q=a b"]]},
  "/absspace": {"status": 302, "headers": [["Location", "http://127.0.0.1:{port}/a b"]]},
  "/badport": {"status": 302, "headers": [["Location", "http://127.0.0.1:99999/x"]]},
  "/absolute": {"status": 302, "headers": [["Location", "http://127.0.0.1:{port}/dir/../land"]]}
})";

class UrlResolutionOnTheWireTest : public ::testing::Test {
 protected:
  // Created once before the first test of the suite and deleted after the last one; the fixture
  // objects made for each test only borrow the pointer.
  static void SetUpTestSuite() { server_ = new testing::RecordingServer(kRedirects); }
  static void TearDownTestSuite() { delete server_; }
  // A fatal failure in SetUp keeps the test body from running, so no test sends requests to a
  // server that did not start, and each one reports the server's own error.
  void SetUp() override { ASSERT_TRUE(server_->started()) << server_->error(); }

  static std::string Url(const std::string& pathAndQuery) { return server_->Url(pathAndQuery); }
  static std::string Local(const std::string& pathAndQuery) {
    return absl::StrCat("http://localhost:", server_->port(), pathAndQuery);
  }

  // What one call of Fetch left behind: the status or error, the URL HttpFetch reported, and the
  // requests that arrived during that call, in order of arrival.
  struct Fetched {
    Result<long> status;
    std::string finalUrl;
    std::vector<RecordedRequest> received;
  };
  // Counts the recorded requests, runs HttpFetch to its end and returns the requests past the old
  // count. With 5 recorded before and a redirect that sends 2 more, the result holds entries 5 and
  // 6. This needs the list to grow only at its end and no other request to run at the same time.
  // If nothing was sent, the received list is empty.
  static Fetched Fetch(const HttpRequest& request, const HttpOptions& options) {
    const size_t before = server_->Requests().size();
    std::string finalUrl;
    // The callback ignores the body and returns an empty Status, because the tests look at
    // requests and URLs, not at content.
    Result<long> status = HttpFetch(
        request, options, [](std::string_view) -> Status { return {}; }, nullptr, &finalUrl);
    std::vector<RecordedRequest> all = server_->Requests();
    return {status, finalUrl,
            std::vector<RecordedRequest>(all.begin() + static_cast<long>(before), all.end())};
  }

  // Declared inline so that the class itself holds the definition. It is null until SetUpTestSuite
  // has run, so Url, Local and Fetch can be used only after that.
  static inline testing::RecordingServer* server_ = nullptr;
};

// The first URL is sent as the caller wrote it: "/a/./b/../land" keeps its dot segments, whereas
// those in a redirect's location are removed. Only small repairs are made: the scheme is
// lower-cased and an empty path becomes "/". The fragment stays off the request line but remains
// in the reported URL.
TEST_F(UrlResolutionOnTheWireTest, TheFirstRequestGoesOutAsWritten) {
  struct Case {
    const char* name;
    std::string url;
    // Three states: no value keeps the URL's own query, an empty string removes it, and other text
    // replaces it. Setting it also drops the fragment, so "/land?a=1#part" with "b=2&c=%7E" ends
    // as "/land?b=2&c=%7E".
    std::optional<std::string> query;
    std::string wantLine;
    std::string wantFinalUrl;
  };
  // The rows are built inside the test because the port is known only once the server runs.
  const Case cases[] = {
      {"plain", Url("/land"), std::nullopt, "GET /land HTTP/1.1", Url("/land")},
      {"no path", Url(""), std::nullopt, "GET / HTTP/1.1", Url("/")},
      {"query only", Url("?a=1"), std::nullopt, "GET /?a=1 HTTP/1.1", Url("/?a=1")},
      {"dot segments sent as written", Url("/a/./b/../land"), std::nullopt,
       "GET /a/./b/../land HTTP/1.1", Url("/a/./b/../land")},
      {"escapes sent as written", Url("/a%2Fb%7e?q=%41+b"), std::nullopt,
       "GET /a%2Fb%7e?q=%41+b HTTP/1.1", Url("/a%2Fb%7e?q=%41+b")},
      {"fragment not sent", Url("/land#part"), std::nullopt, "GET /land HTTP/1.1",
       Url("/land#part")},
      {"query replaced, fragment dropped", Url("/land?a=1#part"), "b=2&c=%7E",
       "GET /land?b=2&c=%7E HTTP/1.1", Url("/land?b=2&c=%7E")},
      {"query removed", Url("/land?a=1#part"), "", "GET /land HTTP/1.1", Url("/land")},
      {"query put on a URL without a path", Url(""), "b=2", "GET /?b=2 HTTP/1.1", Url("/?b=2")},
      {"scheme lower-cased", absl::StrCat("HTTP://127.0.0.1:", server_->port(), "/land"),
       std::nullopt, "GET /land HTTP/1.1", Url("/land")},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.query = c.query;
    Fetched got = Fetch(request, HttpOptions{});
    // A status must have come back, but its number is not compared, so a row may use a path for
    // which the server has no entry.
    ASSERT_TRUE(got.status) << c.name << ": " << got.status.error().message();
    // Exactly one request shows that nothing was repeated or redirected, and it makes reading
    // element 0 below valid.
    ASSERT_EQ(got.received.size(), 1u) << c.name;
    EXPECT_EQ(got.received[0].line, c.wantLine) << c.name;
    // Comparing the whole list of values also fails when the header is missing or sent twice.
    EXPECT_EQ(got.received[0].Values("Host"),
              std::vector<std::string>{absl::StrCat("127.0.0.1:", server_->port())})
        << c.name;
    EXPECT_EQ(got.finalUrl, c.wantFinalUrl) << c.name;
  }
}

// Each row starts at a path that answers with a redirect and checks the second request. On the
// same host the Referer is the full first URL; on another host it is cut down to the origin and
// "/". The reported URL is the resolved location with its fragment, even though the fragment is
// not sent.
TEST_F(UrlResolutionOnTheWireTest, RedirectTargetsAsTheSourceSeesThem) {
  struct Case {
    const char* name;
    std::string path;
    // When set, escapes in the target's path are decoded before sending: "/a%2Fb%7e?q=%41+b" goes
    // out as "/a/b~?q=%41+b". The query is left alone, characters that cannot stand in a request
    // line, such as a space, are escaped again, and the reported URL keeps the escapes as they
    // came.
    bool decodedTarget;
    std::string wantLine;  // of the second request
    std::string wantHost;
    std::string wantReferer;
    std::string wantFinalUrl;
  };
  const std::string here = absl::StrCat("127.0.0.1:", server_->port());
  const std::string local = absl::StrCat("localhost:", server_->port());
  // Host names keep their case: a location on LOCALHOST shows up in capitals in both the Host
  // header and the reported URL. In "/dir/dots" the location "./a/./b/../c" starts from "/dir/",
  // drops "b" and ends as "/dir/a/c".
  const Case cases[] = {
      {"up a level", "/dir/up", false, "GET /land?x=1 HTTP/1.1", here, Url("/dir/up"),
       Url("/land?x=1")},
      {"dot segments removed", "/dir/dots", false, "GET /dir/a/c HTTP/1.1", here, Url("/dir/dots"),
       Url("/dir/a/c")},
      {"another host learns only the origin", "/other", false, "GET /land HTTP/1.1", local,
       Url("/"), Local("/land#frag")},
      {"network path", "/network", false, "GET /land HTTP/1.1", local, Url("/"), Local("/land")},
      {"scheme lower-cased, host as written", "/upper", false, "GET /land HTTP/1.1",
       absl::StrCat("LOCALHOST:", server_->port()), Url("/"),
       absl::StrCat("http://LOCALHOST:", server_->port(), "/land")},
      {"query only", "/list", false, "GET /list?page=2 HTTP/1.1", here, Url("/list"),
       Url("/list?page=2")},
      {"escapes kept", "/escapes", false, "GET /a%2Fb%7e?q=%41+b HTTP/1.1", here, Url("/escapes"),
       Url("/a%2Fb%7e?q=%41+b")},
      {"fragment kept in the URL, not sent", "/fragment", false, "GET /land HTTP/1.1", here,
       Url("/fragment"), Url("/land#part")},
      {"absolute location's dot segments removed", "/absolute", false, "GET /land HTTP/1.1", here,
       Url("/absolute"), Url("/land")},
      {"decoded target: space and non-ASCII escaped, slash decoded", "/update", true,
       "GET /files/a%20b/%E9/x?q=1 HTTP/1.1", here, "", Url("/files/a%20b/%E9%2Fx?q=1")},
      {"decoded target: escapes decoded", "/escapes", true, "GET /a/b~?q=%41+b HTTP/1.1", here, "",
       Url("/a%2Fb%7e?q=%41+b")},
      {"space escaped", "/space", false, "GET /a%20b HTTP/1.1", here, Url("/space"), Url("/a%20b")},
      // One rule for every location, relative or absolute (curl's parser
      // wrote "+" for a space in a relative location's query and refused one
      // in an absolute location).
      {"space in the query escaped", "/spacequery", false, "GET /land?q=a%20b HTTP/1.1", here,
       Url("/spacequery"), Url("/land?q=a%20b")},
      {"space in an absolute location escaped", "/absspace", false, "GET /a%20b HTTP/1.1", here,
       Url("/absspace"), Url("/a%20b")},
      {"decoded target: space escaped", "/space", true, "GET /a%20b HTTP/1.1", here, "",
       Url("/a%20b")},
  };
  for (const Case& c : cases) {
    HttpRequest request;
    request.url = Url(c.path);
    HttpOptions options;
    // Each row runs with exactly one of the two options on, which is why the rows with a decoded
    // target want no Referer.
    options.sendReferer = !c.decodedTarget;
    options.decodedRedirectTarget = c.decodedTarget;
    Fetched got = Fetch(request, options);
    ASSERT_TRUE(got.status) << c.name << ": " << got.status.error().message();
    // One request would mean the redirect was not followed, three that the chain went on past its
    // target. The check also makes reading element 1 valid.
    ASSERT_EQ(got.received.size(), 2u) << c.name;
    const RecordedRequest& second = got.received[1];
    EXPECT_EQ(second.line, c.wantLine) << c.name;
    EXPECT_EQ(second.Values("Host"), std::vector<std::string>{c.wantHost}) << c.name;
    // An empty wanted Referer means the header must be absent, not present with an empty value, so
    // it is compared with an empty list.
    EXPECT_EQ(second.Values("Referer"), c.wantReferer.empty()
                                            ? std::vector<std::string>{}
                                            : std::vector<std::string>{c.wantReferer})
        << c.name;
    EXPECT_EQ(got.finalUrl, c.wantFinalUrl) << c.name;
  }
}

// A space is refused in the first URL, in the path as well as in the query, whereas the same space
// in a redirect's location is escaped. The error quotes the URL as it was given.
TEST_F(UrlResolutionOnTheWireTest, AFirstUrlThatCannotBeReadSendsNothing) {
  // Counted once before the loop, so the comparison at the end covers both attempts.
  const size_t before = server_->Requests().size();
  for (const std::string path : {"/a b", "/a?q=a b"}) {
    HttpRequest request;
    request.url = Url(path);
    Fetched got = Fetch(request, HttpOptions{});
    ASSERT_FALSE(got.status) << path;
    EXPECT_EQ(got.status.error().message(),
              absl::StrCat("parse \"", Url(path), "\": invalid space in URL"))
        << path;
  }
  EXPECT_EQ(server_->Requests().size(), before);
}

// The first request succeeds and its answer points to port 99999, above the highest possible port,
// 65535. The result is then an error and not the redirect's own status 302.
TEST_F(UrlResolutionOnTheWireTest, ALocationThatCannotBeReadStopsTheChain) {
  HttpRequest request;
  request.url = Url("/badport");
  Fetched got = Fetch(request, HttpOptions{});
  ASSERT_FALSE(got.status) << got.finalUrl;
  // Searching backwards from position 0 can match only at the very start, so this tests for a
  // prefix. The prefix names the requested URL and the location; the parser's reason after it is
  // left open.
  EXPECT_EQ(got.status.error().message().rfind(
                absl::StrCat("Get \"", Url("/badport"),
                             "\": failed to parse Location header \"http://127.0.0.1:99999/x\": "),
                0),
            0u)
      << got.status.error().message();
  // The first request did arrive, and no second one followed it.
  EXPECT_EQ(got.received.size(), 1u);
}

}  // namespace
}  // namespace tovalo::net
