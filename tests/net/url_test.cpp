/*
 * Pins down what the URL functions accept, refuse and write back. ParseUrl also takes relative
 * references, decodes the path and quotes the URL in its errors, while ParseAbsoluteUrl demands a
 * scheme and a host, keeps escapes as written and returns the bare reason. SendaroTargetUrl puts a
 * new path and query on a given URL, and RemoveDotSegments works on a path alone. Most tests loop
 * over a table, where a failed ASSERT stops before a missing value is read and a failed EXPECT
 * lets the later checks run.
 */
#include "net/url.h"

#include <gtest/gtest.h>

#include <map>

#include "net/sendaro_connection.h"

namespace tovalo::net {
namespace {

// Builds a map value from its entries, for the auth data itself and for maps nested inside it.
Value Auth(std::vector<Value::Entry> entries) { return Value::Map(std::move(entries)); }

// Scheme, host, port and fragment come from the given URL, the path is "/send/" plus the message
// type as one escaped segment, and the query comes from the auth data alone. A "/" in the name
// must become "%2F", or "a/b" would turn into two segments.
TEST(SendaroTargetUrlTest, PathAndQueryAreRebuiltFromNameAndAuthData) {
  struct Case {
    std::string name;
    std::string url;
    std::string messageType;
    Value auth;
    std::string want;  // the whole URL written out
  };
  // Path and query escape differently: a space is "%20" in the path and "+" in the query, so a
  // real plus in a query has to become "%2B". Values are turned into text first and escaped
  // afterwards: 1000000 becomes "1e+06" and then "1e%2B06", and the list of "a" and 1 becomes "[a
  // 1]" and then "%5Ba+1%5D". Keys are sorted, so the same data gives the same URL whatever the
  // order of its entries.
  const Case cases[] = {
      {"path replaced whatever it was", "ws://h:1/old/path", "prices", Value::EmptyMap(),
       "ws://h:1/send/prices"},
      {"space escaped", "ws://h", "my feed", Value::EmptyMap(), "ws://h/send/my%20feed"},
      {"question mark escaped", "ws://h", "a?b", Value::EmptyMap(), "ws://h/send/a%3Fb"},
      {"slash escaped, the name stays one segment", "ws://h", "a/b", Value::EmptyMap(),
       "ws://h/send/a%2Fb"},
      {"percent and non-ASCII escaped", "ws://h", "100%\xC3\xA9", Value::EmptyMap(),
       "ws://h/send/100%25%C3%A9"},
      {"only unreserved characters stay", "ws://h", "$&+,:;=@-_.~", Value::EmptyMap(),
       "ws://h/send/%24%26%2B%2C%3A%3B%3D%40-_.~"},
      {"other characters escaped", "ws://h", "#[]\"<>'!*()", Value::EmptyMap(),
       "ws://h/send/%23%5B%5D%22%3C%3E%27%21%2A%28%29"},
      {"own query dropped without auth data", "ws://h/p?token=old", "t", Value::EmptyMap(),
       "ws://h/send/t"},
      {"own query replaced by auth data", "ws://h/p?token=old", "t",
       Auth({{"k", Value::Text("v")}}), "ws://h/send/t?k=v"},
      {"keys in ascending order, text forms", "ws://h", "t",
       Auth({{"b", Value::Number(2)}, {"a", Value::Bool(true)}}), "ws://h/send/t?a=true&b=2"},
      {"exponent form plus escaped", "ws://h", "t", Auth({{"n", Value::Number(1000000)}}),
       "ws://h/send/t?n=1e%2B06"},
      {"space as plus, in keys too", "ws://h", "t", Auth({{"my key", Value::Text("a b")}}),
       "ws://h/send/t?my+key=a+b"},
      {"null value", "ws://h", "t", Auth({{"x", Value::Null()}}), "ws://h/send/t?x=%3Cnil%3E"},
      {"form escapes", "ws://h", "t", Auth({{"q", Value::Text("a&b=c/d+e~f")}}),
       "ws://h/send/t?q=a%26b%3Dc%2Fd%2Be~f"},
      {"list and map values", "ws://h", "t",
       Auth({{"l", Value::List({Value::Text("a"), Value::Number(1)})},
             {"m", Auth({{"k", Value::Bool(false)}})}}),
       "ws://h/send/t?l=%5Ba+1%5D&m=map%5Bk%3Afalse%5D"},
      {"absent record is no auth data", "ws://h", "t", Value::Absent(), "ws://h/send/t"},
      {"scheme, host, port and fragment kept", "WSS://Example.com:8443/x?y#frag", "t",
       Auth({{"a", Value::Text("1")}}), "wss://Example.com:8443/send/t?a=1#frag"},
      {"IPv6 host kept", "ws://[::1]:9000", "t", Value::EmptyMap(), "ws://[::1]:9000/send/t"},
  };
  for (const auto& c : cases) {
    // The auth data is the second argument and the message type the third, unlike the order of the
    // fields in Case.
    auto url = SendaroTargetUrl(c.url, c.auth, c.messageType);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().message();
    EXPECT_EQ(url->String(), c.want) << c.name;
  }
}

// Checks the parts a connection needs separately. The request target holds path and query but not
// the fragment.
TEST(SendaroTargetUrlTest, RequestTargetAndHostHeader) {
  auto url =
      SendaroTargetUrl("ws://127.0.0.1:8080/x#frag", Auth({{"a", Value::Text("b")}}), "my feed");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->RequestTarget(), "/send/my%20feed?a=b");
  EXPECT_EQ(url->HostPort(), "127.0.0.1:8080");
  // Without a port HostPort adds no default, even for wss. It keeps the brackets of an IPv6
  // address, which separate the address from a port, while Hostname gives the bare address.
  auto noPort = SendaroTargetUrl("wss://[::1]/", Value::EmptyMap(), "t");
  ASSERT_TRUE(noPort.has_value());
  EXPECT_EQ(noPort->HostPort(), "[::1]");
  EXPECT_EQ(noPort->Hostname(), "::1");
}

// The quoted URL loses its query, and a password is replaced by "xxxxx", so neither "pw" nor
// "s3cret" reaches the message. User name, path and fragment stay, to show which URL was meant.
TEST(ParseUrlTest, ErrorsNameTheUrlWithoutSecrets) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"bad port", "ws://127.0.0.1:abc/",
       "parse \"ws://127.0.0.1:abc/\": invalid port \":abc\" after host"},
      {"missing scheme", "://x", "parse \"://x\": missing protocol scheme"},
      {"bad scheme", "1ws://x",
       "parse \"1ws://x\": first path segment in URL cannot contain colon"},
      {"space in host", "ws://a b/", "parse \"ws://a b/\": invalid character \" \" in host name"},
      {"open bracket", "ws://[::1/", "parse \"ws://[::1/\": missing ']' in host"},
      {"bad escape", "ws://h/%zz", "parse \"ws://h/%zz\": invalid URL escape \"%zz\""},
      {"control character", "ws://h/\x01",
       "parse \"ws://h/\x01\": invalid control character in URL"},
      {"query and password hidden", "ws://user:pw@h:x/p?token=s3cret#f",
       "parse \"ws://user:xxxxx@h:x/p#f\": invalid port \":x\" after host"},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url.has_value()) << c.name;
    EXPECT_EQ(url.error().message(), c.want) << c.name;
  }
}

// Path holds the decoded text "/a b", and writing the URL escapes it again as "%20". The query is
// kept without its "?" and the fragment without its "#". Redacted shows a user name that has no
// password as it is, but leaves out the query.
TEST(ParseUrlTest, Parts) {
  auto url = ParseUrl("ws://u@h.example:81/a%20b?q=1#f");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->Scheme, "ws");
  EXPECT_EQ(url->User, "u");
  EXPECT_EQ(url->Host, "h.example");
  EXPECT_EQ(url->Port, "81");
  EXPECT_EQ(url->Path, "/a b");
  EXPECT_EQ(url->RawQuery, "q=1");
  EXPECT_EQ(url->Fragment, "f");
  EXPECT_EQ(url->Redacted(), "ws://u@h.example:81/a%20b#f");
  // Without "//" there is no host: "localhost/x" is a valid relative path, so callers cannot take
  // success to mean that a host was given.
  auto relative = ParseUrl("localhost/x");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(relative->Scheme, "");
  EXPECT_EQ(relative->Host, "");
}

// String and Host keep the host's case, while Origin lower-cases it and spells out the port. A
// port is normalised as a number, "0080" to "80", and an empty one is dropped. A malformed "%zz"
// passes here, although ParseUrl refuses it.
TEST(ParseAbsoluteUrlTest, PartsAsWrittenWithTheUsualNormalisations) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantString;
    std::string wantHost;
    std::string wantPort;
    std::string wantOrigin;
  };
  const Case cases[] = {
      {"scheme lower-cased, host kept", "HTTP://Example.COM/A", "http://Example.COM/A",
       "Example.COM", "", "http://example.com:80"},
      {"empty path is the root", "https://h", "https://h/", "h", "", "https://h:443"},
      {"query without a path", "http://h?x", "http://h/?x", "h", "", "http://h:80"},
      {"leading zeros of the port dropped", "http://h:0080/a", "http://h:80/a", "h", "80",
       "http://h:80"},
      {"empty port dropped", "http://h:/a", "http://h/a", "h", "", "http://h:80"},
      {"escapes as written, malformed ones too", "http://h/%7e%2F%zz?q=%41#%zz",
       "http://h/%7e%2F%zz?q=%41#%zz", "h", "", "http://h:80"},
      {"dot segments kept", "http://h/a/./b/../c", "http://h/a/./b/../c", "h", "", "http://h:80"},
      {"user information kept", "http://u:p@h:8080/", "http://u:p@h:8080/", "h", "8080",
       "http://h:8080"},
      {"IPv6", "http://[::1]:9/x", "http://[::1]:9/x", "[::1]", "9", "http://[::1]:9"},
      {"unknown scheme, no default port", "foo://h/x", "foo://h/x", "h", "", "foo://h:"},
  };
  for (const auto& c : cases) {
    auto url = ParseAbsoluteUrl(c.text);
    ASSERT_TRUE(url.has_value()) << c.name << ": " << url.error().message();
    EXPECT_EQ(url->String(), c.wantString) << c.name;
    EXPECT_EQ(url->Host, c.wantHost) << c.name;
    EXPECT_EQ(url->Port, c.wantPort) << c.name;
    EXPECT_EQ(url->Origin(), c.wantOrigin) << c.name;
  }
}

// The message holds only the reason, without the URL.
TEST(ParseAbsoluteUrlTest, RefusedWithTheReasonAlone) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // 65536 is the first number above the port range. "mailto:x@y" has a scheme but no "//", so it
  // fails for want of a host, and 0x7f counts as a control character.
  const Case cases[] = {
      {"no scheme", "//h/x", "missing protocol scheme"},
      {"relative", "a/b", "missing protocol scheme"},
      {"no host", "http://", "missing host in URL"},
      {"no authority", "mailto:x@y", "missing host in URL"},
      {"port out of range", "http://h:65536/", "invalid port \":65536\" after host"},
      {"long port", "http://h:1000000/", "invalid port \":1000000\" after host"},
      {"letters in the port", "http://h:8a/", "invalid port \":8a\" after host"},
      {"unclosed bracket", "http://[::1", "missing ']' in host"},
      {"control character", "http://h/\x7f", "invalid control character in URL"},
      {"space", "http://h/a b", "invalid space in URL"},
      {"space in the query", "http://h/a?q=a b", "invalid space in URL"},
  };
  for (const auto& c : cases) {
    auto url = ParseAbsoluteUrl(c.text);
    ASSERT_FALSE(url.has_value()) << c.name;
    EXPECT_EQ(url.error().message(), c.want) << c.name;
  }
}

// A ".." removes the segment before it, and one with nothing left to remove is dropped: in
// "/a/b/../../../c" two take away "b" and "a", the third does nothing, and "/c" remains. In
// "/a//../b" the segment removed is the empty one between the slashes, so "a" stays. A dot segment
// at the end leaves its slash, so "/a/." gives "/a/".
TEST(RemoveDotSegmentsTest, NeverAboveTheRoot) {
  struct Case {
    std::string path;
    std::string want;
  };
  const Case cases[] = {
      {"/a/b/c/./../../g", "/a/g"},
      {"mid/content=5/../6", "mid/6"},
      {"/a/b/../../../c", "/c"},
      {"/./a", "/a"},
      {"/a/.", "/a/"},
      {"/a/..", "/"},
      {"../a", "a"},
      {"./a", "a"},
      {".", ""},
      {"..", ""},
      {"/a//../b", "/a/b"},
      {"/.a/..b/c.", "/.a/..b/c."},
      {"", ""},
      {"/", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(RemoveDotSegments(c.path), c.want) << c.path;
}

// Written out, a URL must read back as the same parts, or what is shown in
// a log is not what was used.
TEST(ParseUrlTest, WrittenUrlReadsBackTheSame) {
  for (const std::string text : {"ws:////x", "ws:%2F%2Fx", "ws://:8765/q", "ws://u:p@h:1/a%20b?q#f",
                                 "ws://[::1]/", "/p?q", "ws:", "a%3Ab/c:d"}) {
    auto url = ParseUrl(text);
    ASSERT_TRUE(url.has_value()) << text << ": " << url.error().message();
    // The two are compared part by part and not as text, so the written form may spell an escape
    // differently as long as it means the same.
    auto reread = ParseUrl(url->String());
    ASSERT_TRUE(reread.has_value()) << text;
    EXPECT_EQ(reread->Host, url->Host) << text;
    EXPECT_EQ(reread->Port, url->Port) << text;
    EXPECT_EQ(reread->User, url->User) << text;
    EXPECT_EQ(reread->Path, url->Path) << text;
    EXPECT_EQ(reread->RawQuery, url->RawQuery) << text;
  }
}

}  // namespace
}  // namespace tovalo::net
