#include "net/proxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>

#include "absl/strings/str_cat.h"
#include "net/sendaro_connection.h"
#include "net/source_request.h"
#include "support/app_service.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/recording_server.h"
#include "update/updates.h"

namespace tovalo::net {
namespace {

// One rule for the source request ("http", "https"), the app service and the
// queue ("ws", "wss"), read from the environment as libcurl reads it.
TEST(ProxyForTest, EnvironmentRules) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::string scheme;
    std::string host;
    std::string want;  // proxy host:port, "" for none, or "error: <text>"
  };
  using Env = std::map<std::string, std::string>;
  const Case cases[] = {
      {"nothing set", {}, "http", "q.example", ""},
      {"http_proxy for http", Env{{"http_proxy", "http://p:3128"}}, "http", "q.example", "p:3128"},
      {"HTTP_PROXY is never read", Env{{"HTTP_PROXY", "http://p:1"}}, "http", "q.example", ""},
      {"https_proxy for https", Env{{"https_proxy", "http://s:2"}}, "https", "q.example", "s:2"},
      {"HTTPS_PROXY after https_proxy", Env{{"HTTPS_PROXY", "http://s:3"}}, "https", "q.example",
       "s:3"},
      {"lower case first for https",
       Env{{"https_proxy", "http://a:1"}, {"HTTPS_PROXY", "http://b:1"}}, "https", "q.example",
       "a:1"},
      {"http_proxy not for https", Env{{"http_proxy", "http://a:1"}}, "https", "q.example", ""},
      {"ws falls back to http_proxy", Env{{"http_proxy", "http://a:1"}}, "ws", "q.example", "a:1"},
      {"ws_proxy first", Env{{"http_proxy", "http://a:1"}, {"ws_proxy", "http://w:1"}}, "ws",
       "q.example", "w:1"},
      {"wss falls back to HTTPS_PROXY", Env{{"HTTPS_PROXY", "http://s:1"}}, "wss", "q.example",
       "s:1"},
      {"all_proxy last", Env{{"all_proxy", "http://all:1"}}, "wss", "q.example", "all:1"},
      {"ALL_PROXY last", Env{{"ALL_PROXY", "http://all:2"}}, "http", "q.example", "all:2"},
      {"set but empty means none", Env{{"http_proxy", ""}, {"all_proxy", "http://all:1"}}, "http",
       "q.example", ""},
      {"no scheme means http", Env{{"http_proxy", "p.example:8080"}}, "http", "q.example",
       "p.example:8080"},
      {"loopback never proxied", Env{{"http_proxy", "http://p:1"}}, "http", "127.0.0.1", ""},
      {"localhost never proxied", Env{{"http_proxy", "http://p:1"}}, "ws", "LocalHost", ""},
      {"IPv6 loopback never proxied", Env{{"http_proxy", "http://p:1"}}, "ws", "[::1]", ""},
      {"no_proxy star", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "*"}}, "http", "q.example",
       ""},
      {"star only as the whole list", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "x, *"}},
       "http", "q.example", "p:1"},
      {"no_proxy before NO_PROXY",
       Env{{"http_proxy", "http://p:1"}, {"no_proxy", "x.org"}, {"NO_PROXY", "q.example"}}, "http",
       "q.example", "p:1"},
      {"a name and its subdomains", Env{{"http_proxy", "http://p:1"}, {"NO_PROXY", "Q.example"}},
       "http", "a.q.example", ""},
      {"leading dot ignored", Env{{"http_proxy", "http://p:1"}, {"no_proxy", ".q.example"}}, "http",
       "q.example", ""},
      {"blanks separate too", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "x.org q.example"}},
       "http", "q.example", ""},
      {"whole labels only", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "example"}}, "http",
       "q.myexample", "p:1"},
      {"ports are not part of an entry",
       Env{{"http_proxy", "http://p:1"}, {"no_proxy", "q.example:80"}}, "http", "q.example", "p:1"},
      {"an address", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "10.1.2.3"}}, "http",
       "10.1.2.3", ""},
      {"a CIDR range", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http",
       "10.9.8.7", ""},
      {"outside the range", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "10.0.0.0/8"}}, "http",
       "11.9.8.7", "p:1"},
      {"an IPv6 range", Env{{"http_proxy", "http://p:1"}, {"no_proxy", "fd00::/8"}}, "http",
       "[fd12::1]", ""},
      {"unsupported scheme", Env{{"http_proxy", "socks5://p:1"}}, "http", "q.example",
       "error: proxy: unsupported proxy scheme \"socks5\""},
      {"bad address hides credentials", Env{{"http_proxy", "http://u:secret@p:x"}}, "ws",
       "q.example", "error: proxy: invalid proxy address"},
  };
  for (const auto& c : cases) {
    EnvLookup env = [&c](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    auto proxy = ProxyFor(c.scheme, c.host, env);
    std::string got;
    if (!proxy) {
      got = "error: " + proxy.error().message();
    } else if (*proxy) {
      got = (*proxy)->HostPort();
    }
    EXPECT_EQ(got, c.want) << c.name;
  }
}

// One proxy on 127.0.0.1 carries all three connections: the source request
// and the app service in proxy form, the queue through a CONNECT tunnel. The
// host names are never resolved: only the proxy knows where they are.
TEST(ProxyForTest, OneProxyCarriesEveryConnection) {
  testing::TempDir dir;
  const int proxyPort = testing::FreeTcpPort();
  testing::ChildProcess proxy({testing::PythonExe(),
                               testing::SourceDir() + "/tests/servers/http_proxy.py", "--port",
                               std::to_string(proxyPort), "--log", dir.File("proxy.log")});
  ASSERT_TRUE(proxy.WaitForOutput("listening")) << proxy.Stderr();
  testing::RecordingServer source(R"({"/plain": {"body": "hello"}})");
  ASSERT_TRUE(source.started()) << source.error();
  testing::StandInAppService appService({"--name", "1.2.0"});
  const int receiverPort = testing::FreeTcpPort();
  testing::ChildProcess receiver({testing::BinaryDir() + "/tools/sendaro_receiver", "--port",
                                  std::to_string(receiverPort), "--out", dir.File("out.jsonl")});
  ASSERT_TRUE(receiver.WaitForOutput("listening on"));

  ::setenv("http_proxy", absl::StrCat("127.0.0.1:", proxyPort).c_str(), 1);
  ExtractionOptions get;
  get.HttpMethod = "GET";
  const std::string sourceUrl = absl::StrCat("http://source.invalid:", source.port(), "/plain");
  Result<SourceAnswer> body = Extract(sourceUrl, get);
  auto latest = update::GetLatestUpdateVersion(
      absl::StrCat("http://app.invalid:", appService.port()), "0.0.1", "Tovalo");
  auto connection = ConnectToSendaro(absl::StrCat("ws://queue.invalid:", receiverPort, "/"),
                                     Value::EmptyMap(), "t");
  Status published =
      connection ? connection->Send("via the proxy") : Status(Fail(connection.error()));
  if (published) published = connection->Close();

  // An exemption turns the proxy off for that host alone.
  ::setenv("no_proxy", "source.invalid", 1);
  Result<SourceAnswer> exempted = Extract(sourceUrl, get);
  ::unsetenv("no_proxy");
  ::unsetenv("http_proxy");

  ASSERT_THAT(body, testing::IsOk());
  EXPECT_EQ(body->status, 200);
  EXPECT_EQ(body->body, "hello");
  EXPECT_THAT(latest, testing::IsOkAndHolds(std::string("1.2.0")));
  EXPECT_THAT(published, testing::IsOk());
  EXPECT_FALSE(exempted.has_value()) << "source.invalid was looked up without the proxy";
  const std::string log = testing::ReadFile(dir.File("proxy.log"));
  EXPECT_EQ(log, absl::StrCat("GET ", sourceUrl, " HTTP/1.1\n", "GET http://app.invalid:",
                              appService.port(), "/product/versions/Tovalo/view-latest/?",
                              update::PlatformQuery(update::kBuildPlatform), " HTTP/1.1\n",
                              "CONNECT queue.invalid:", receiverPort, " HTTP/1.1\n"));
}

}  // namespace
}  // namespace tovalo::net
