// The metrics endpoint's server against real sockets on 127.0.0.1: what it
// answers, and peers that stall, never read, lie or crowd it.
#include "metrics/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "absl/strings/str_cat.h"
#include "metrics/endpoint.h"
#include "metrics/listen_address.h"
#include "support/matchers.h"
#include "support/process.h"

namespace tovalo::metrics {
namespace {

using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;
using testing::IsOkAndHolds;
using ::testing::StartsWith;

// A client socket to 127.0.0.1:`port`; closed when destroyed.
class Peer {
 public:
  explicit Peer(uint16_t port, int receiveBuffer = 0) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (receiveBuffer > 0) {
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~Peer() { close(fd_); }
  bool connected() const { return connected_; }
  void Send(const std::string& bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
  }
  // Everything until the server closes, or what came within `timeout`.
  std::string ReadAll(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      const ssize_t n = recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed_ = true;
        break;
      }
      out.append(buffer, static_cast<size_t>(n));
    }
    return out;
  }
  bool closedByServer() const { return closed_; }
  // Whether anything arrived within `timeout`, without reading it.
  bool Readable(std::chrono::milliseconds timeout) {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  bool closed_ = false;
};

std::string Get(uint16_t port, const std::string& path) {
  Peer peer(port);
  peer.Send("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  return peer.ReadAll();
}

std::unique_ptr<Server> StartServer(Handler handler, ServerLimits limits = {}) {
  Result<std::unique_ptr<Server>> server =
      Server::Start(ListenAddress{"127.0.0.1", 0}, std::move(handler), limits);
  EXPECT_THAT(server, IsOk());
  return server ? std::move(*server) : nullptr;
}

Handler Echo() {
  return [](std::string_view path) { return Reply{.body = "path " + std::string(path)}; };
}

TEST(ListenAddressTest, OnlyAnIpAndAPortAreTaken) {
  struct Case {
    std::string name;
    std::string text;
    std::string wantHost;  // empty: refused
    uint16_t wantPort = 0;
    std::string wantError;
  };
  const Case cases[] = {
      {"loopback", "127.0.0.1:9464", "127.0.0.1", 9464},
      {"every IPv4 address, said plainly", "0.0.0.0:1", "0.0.0.0", 1},
      {"IPv6 in brackets", "[::1]:65535", "::1", 65535},
      {"no port", "127.0.0.1", "", 0, "no port"},
      {"empty port", "127.0.0.1:", "", 0, "the port is not a number"},
      {"port zero", "127.0.0.1:0", "", 0, "the port is not a number from 1 to 65535"},
      {"port too big", "127.0.0.1:65536", "", 0, "the port is not a number"},
      {"signed port", "127.0.0.1:+80", "", 0, "the port is not a number"},
      {"no host", ":9464", "", 0, "no host"},
      {"a host name", "localhost:9464", "", 0, "the host is not an IP address"},
      {"IPv6 without brackets", "::1:9464", "", 0, "an IPv6 address goes in brackets"},
      {"IPv4 in brackets", "[127.0.0.1]:9464", "", 0, "only an IPv6 address goes in brackets"},
  };
  for (const Case& c : cases) {
    Result<ListenAddress> got = ParseListenAddress(c.text);
    if (c.wantHost.empty()) {
      EXPECT_THAT(got, ErrorIs(HasSubstr(c.wantError))) << c.name;
      EXPECT_THAT(got, ErrorIs(StartsWith("want HOST:PORT"))) << c.name;
      continue;
    }
    ASSERT_THAT(got, IsOk()) << c.name;
    EXPECT_EQ(got->host, c.wantHost) << c.name;
    EXPECT_EQ(got->port, c.wantPort) << c.name;
    EXPECT_EQ(got->ToString(), c.text) << c.name;
  }
}

TEST(ServerTest, AnswersGetOnlyAndRefusesWhatItDoesNotServe) {
  auto server = StartServer(Echo(), ServerLimits{.maxHeaderBytes = 1024});
  ASSERT_NE(server, nullptr);
  struct Case {
    std::string name;
    std::string request;
    std::string wantStart;
    std::string wantSubstr;
  };
  const Case cases[] = {
      {"GET with a query", "GET /metrics?x=1 HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 200 OK",
       "\r\n\r\npath /metrics"},
      {"POST", "POST /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 405 Method Not Allowed", "Allow: GET"},
      {"HEAD", "HEAD /metrics HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 405", "Allow: GET"},
      {"a body", "GET /metrics HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 400 Bad Request", ""},
      {"header fields past the bound",
       "GET /metrics HTTP/1.1\r\nHost: a\r\nX-Big: " + std::string(4096, 'x') + "\r\n\r\n",
       "HTTP/1.1 400 Bad Request", ""},
      {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
  };
  for (const Case& c : cases) {
    Peer peer(server->port());
    ASSERT_TRUE(peer.connected()) << c.name;
    peer.Send(c.request);
    const std::string answer = peer.ReadAll();
    EXPECT_THAT(answer, StartsWith(c.wantStart)) << c.name;
    EXPECT_THAT(answer, HasSubstr(c.wantSubstr)) << c.name;
    EXPECT_TRUE(peer.closedByServer()) << c.name << ": one request per connection";
  }
}

TEST(ServerTest, PeersThatStallOrNeverReadDelayNobodyAndAreDropped) {
  // 32 MiB that a peer which never reads cannot take: the write stalls.
  const std::string big(32 << 20, 'm');
  auto server = StartServer(
      [&big](std::string_view path) { return Reply{.body = path == "/big" ? big : "small"}; },
      ServerLimits{.readTimeout = absl::Milliseconds(300),
                   .writeTimeout = absl::Milliseconds(300)});
  ASSERT_NE(server, nullptr);

  Peer silent(server->port());  // connects and never sends
  Peer halfRequest(server->port());
  halfRequest.Send("GET /metrics HTTP/1.1\r\nHost:");  // and nothing more
  Peer neverReads(server->port(), 4096);
  neverReads.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");

  // Meanwhile others are served.
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(Get(server->port(), "/small"), HasSubstr("\r\n\r\nsmall")) << i;
  }
  // Each stalled peer is dropped once its time is up.
  silent.ReadAll();
  EXPECT_TRUE(silent.closedByServer());
  EXPECT_EQ(halfRequest.ReadAll(), "");
  EXPECT_TRUE(halfRequest.closedByServer());
  const std::string partial = neverReads.ReadAll(std::chrono::seconds(60));
  EXPECT_TRUE(neverReads.closedByServer());
  EXPECT_LT(partial.size(), big.size()) << "the answer was cut when its time was up";
}

// The body of a chunked answer, "<cut>" added when it ends before its last
// chunk.
std::string Unchunked(std::string_view answer) {
  std::string body;
  const size_t start = answer.find("\r\n\r\n");
  if (start == std::string_view::npos) return "<cut>";
  answer.remove_prefix(start + 4);
  for (;;) {
    const size_t end = answer.find("\r\n");
    if (end == std::string_view::npos) return body + "<cut>";
    const size_t size = std::stoul(std::string(answer.substr(0, end)), nullptr, 16);
    if (size == 0) return body;
    if (answer.size() < end + 2 + size + 2) return body + "<cut>";
    body.append(answer.substr(end + 2, size));
    answer.remove_prefix(end + 2 + size + 2);
  }
}

// An answer made in pieces arrives whole, in chunks; for a peer that takes
// nothing, the server makes no more pieces than the sockets hold, and drops
// the peer when its time is up.
TEST(ServerTest, AnswersInPiecesAreMadeAsThePeerTakesThem) {
  std::atomic<int> made = 0;
  std::atomic<bool> ended = false;
  auto server = StartServer(
      [&made, &ended](std::string_view path) {
        const bool endless = path == "/endless";
        auto count = std::make_shared<int>(0);
        // Gone with the answer's last use.
        std::shared_ptr<void> gone(nullptr, [&ended](void*) { ended = true; });
        return Reply{.pieces = [&made, endless, count, gone](std::string& piece) {
          if (!endless && *count == 3) return false;
          piece = absl::StrCat("piece ", (*count)++, "\n");
          if (endless) piece.append(size_t{64} << 10, 'x');
          ++made;
          return true;
        }};
      },
      ServerLimits{.writeTimeout = absl::Milliseconds(500)});
  ASSERT_NE(server, nullptr);

  const std::string answer = Get(server->port(), "/three");
  EXPECT_THAT(answer, StartsWith("HTTP/1.1 200 OK"));
  EXPECT_THAT(answer, HasSubstr("Transfer-Encoding: chunked"));
  EXPECT_EQ(Unchunked(answer), "piece 0\npiece 1\npiece 2\n");
  ASSERT_TRUE(testing::WaitUntil([&ended] { return ended.load(); }));

  made = 0;
  ended = false;
  Peer neverReads(server->port(), 4096);
  neverReads.Send("GET /endless HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(testing::WaitUntil([&ended] { return ended.load(); }));
  // Loopback buffers take a few MiB at most: 64 KiB pieces for them, not the
  // endless answer.
  EXPECT_LT(made.load(), 200);
  neverReads.ReadAll();
  EXPECT_TRUE(neverReads.closedByServer());
}

// Peers that connect and send nothing never keep a scraper out: a new
// connection takes the place of the oldest idle one. Only when every place
// is taken by an answer on its way is a new connection closed at once.
TEST(ServerTest, IdlePeersMakeRoomAndBusyOnesCloseTheDoor) {
  const std::string big(32 << 20, 'm');
  auto server = StartServer(
      [&big](std::string_view path) {
        return Reply{.body = path == "/big" ? big : "path " + std::string(path)};
      },
      ServerLimits{.readTimeout = absl::Seconds(60), .maxConnections = 2});
  ASSERT_NE(server, nullptr);
  Peer first(server->port());
  Peer second(server->port());
  // Renewed idle peers fill every place, again and again: each scrape still
  // gets its answer, at the cost of the oldest idle peer.
  for (int i = 0; i < 4; ++i) {
    Peer idle(server->port());
    EXPECT_THAT(Get(server->port(), "/healthz"), HasSubstr("path /healthz")) << i;
  }
  first.ReadAll(std::chrono::seconds(5));
  EXPECT_TRUE(first.closedByServer()) << "the oldest idle peer made room";

  // Two answers that their peers never read hold both places: no room.
  Peer stalledA(server->port(), 4096);
  stalledA.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(stalledA.Readable(std::chrono::seconds(20)));
  Peer stalledB(server->port(), 4096);
  stalledB.Send("GET /big HTTP/1.1\r\nHost: a\r\n\r\n");
  ASSERT_TRUE(stalledB.Readable(std::chrono::seconds(20)));
  ASSERT_TRUE(testing::WaitUntil([&] {
    Peer third(server->port());
    third.Send("GET /x HTTP/1.1\r\nHost: a\r\n\r\n");
    return third.ReadAll().empty() && third.closedByServer();
  }));
}

TEST(ServerTest, AnAddressInUseIsAClearError) {
  auto first = StartServer(Echo());
  ASSERT_NE(first, nullptr);
  const ListenAddress taken{"127.0.0.1", first->port()};
  EXPECT_THAT(Server::Start(taken, Echo()),
              ErrorIs("cannot listen on " + taken.ToString() + ": Address already in use"));
  // 192.0.2.1 (documentation range) is no address of this machine.
  EXPECT_THAT(Server::Start(ListenAddress{"192.0.2.1", 9464}, Echo()),
              ErrorIs(StartsWith("cannot listen on 192.0.2.1:9464: ")));
}

TEST(EndpointTest, HealthFollowsTheServiceAndMetricsAreText) {
  auto registry = std::make_shared<Registry>("9.9.9");
  Result<std::unique_ptr<Endpoint>> started =
      Endpoint::Start(ListenAddress{"127.0.0.1", 0}, registry);
  ASSERT_THAT(started, IsOk());
  Endpoint& endpoint = **started;
  struct Step {
    Health health;
    std::string want;
  };
  const Step steps[] = {
      {Health::kStarting, "HTTP/1.1 503 Service Unavailable"},
      {Health::kRunning, "HTTP/1.1 200 OK"},
      {Health::kStopping, "HTTP/1.1 503 Service Unavailable"},
  };
  for (const Step& step : steps) {
    endpoint.SetHealth(step.health);
    const std::string answer = Get(endpoint.port(), "/healthz");
    EXPECT_THAT(answer, StartsWith(step.want)) << step.want;
    if (step.health == Health::kRunning) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\nok")) << answer;
    }
    if (step.health == Health::kStopping) {
      EXPECT_TRUE(answer.ends_with("\r\n\r\nstopping")) << answer;
    }
  }
  const std::string metrics = Get(endpoint.port(), "/metrics");
  EXPECT_THAT(metrics, HasSubstr("Content-Type: text/plain; version=0.0.4"));
  EXPECT_THAT(metrics, HasSubstr("tovalo_build_info{version=\"9.9.9\"} 1\n"));
  EXPECT_THAT(Get(endpoint.port(), "/"), StartsWith("HTTP/1.1 404 Not Found"));
}

}  // namespace
}  // namespace tovalo::metrics
