#include "net/sendaro_connection.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "absl/strings/str_cat.h"
#include "core/build_info.h"
#include "net/host_cache.h"
#include "net/io_context_lease.h"
#include "support/matchers.h"
#include "support/process.h"
#include "support/test_certificates.h"

namespace tovalo::net {
namespace {

using namespace std::chrono_literals;

// ---- a scripted server on a raw socket: sees the exact bytes on the wire ----

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool ReadExact(int fd, size_t n, std::string& out) {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// Reads up to and including the blank line that ends an HTTP head.
std::string ReadHead(int fd) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) head += c;
  return head;
}

std::string AcceptKey(const std::string& key) {
  std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string out(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, SHA_DIGEST_LENGTH);
  return out;
}

// The header lines of an HTTP head (after the request line), by name as sent.
std::map<std::string, std::string> Headers(const std::string& head) {
  std::map<std::string, std::string> headers;
  size_t pos = head.find("\r\n") + 2;
  while (pos < head.size()) {
    auto end = head.find("\r\n", pos);
    if (end == pos) break;
    std::string line = head.substr(pos, end - pos);
    auto colon = line.find(':');
    headers[line.substr(0, colon)] = line.substr(line.find_first_not_of(' ', colon + 1));
    pos = end + 2;
  }
  return headers;
}

struct Frame {
  bool fin;
  int opcode;
  bool masked;
  std::string payload;  // unmasked
};

bool ReadFrame(int fd, Frame& frame) {
  std::string h;
  if (!ReadExact(fd, 2, h)) return false;
  auto b0 = static_cast<unsigned char>(h[0]), b1 = static_cast<unsigned char>(h[1]);
  frame.fin = b0 & 0x80;
  frame.opcode = b0 & 0x0f;
  frame.masked = b1 & 0x80;
  uint64_t len = b1 & 0x7f;
  std::string ext;
  if (len == 126) {
    if (!ReadExact(fd, 2, ext)) return false;
    len = (static_cast<unsigned char>(ext[0]) << 8) | static_cast<unsigned char>(ext[1]);
  } else if (len == 127) {
    if (!ReadExact(fd, 8, ext)) return false;
    len = 0;
    for (char c : ext) len = (len << 8) | static_cast<unsigned char>(c);
  }
  std::string mask;
  if (frame.masked && !ReadExact(fd, 4, mask)) return false;
  if (!ReadExact(fd, len, frame.payload)) return false;
  if (frame.masked) {
    for (size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= mask[i % 4];
  }
  return true;
}

// Listens on 127.0.0.1, accepts one connection and runs `script` on it in a
// thread of its own.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::function<void(int fd)> script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listenFd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      int fd = ::accept(listenFd_, nullptr, nullptr);
      if (fd < 0) return;
      script(fd);
      ::close(fd);
    });
  }
  ~ScriptedServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// What a scripted WebSocket server saw of one connection.
struct Seen {
  std::string head;
  std::vector<Frame> frames;  // data frames, then the close frame if one came
};

// Completes the opening handshake, then records frames until a close frame,
// which it answers.
std::function<void(int)> RecordingServer(Seen& seen) {
  return [&seen](int fd) {
    seen.head = ReadHead(fd);
    auto headers = Headers(seen.head);
    WriteAll(fd,
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: " +
                 AcceptKey(headers["Sec-WebSocket-Key"]) + "\r\n\r\n");
    Frame frame;
    while (ReadFrame(fd, frame)) {
      seen.frames.push_back(frame);
      if (frame.opcode == 8) {
        WriteAll(fd, std::string("\x88\x02\x03\xe8", 4));
        break;
      }
    }
  };
}

std::string Url(int port, std::string_view rest = "/") {
  return "ws://127.0.0.1:" + std::to_string(port) + std::string(rest);
}

TEST(ConnectToSendaroTest, HandshakeCarriesExactlyTheExpectedHeaders) {
  Seen seen;
  {
    ScriptedServer server(RecordingServer(seen));
    auto auth = Value::Map({{"b", Value::Number(2)}, {"a", Value::Bool(true)}});
    auto connection = ConnectToSendaro(Url(server.port(), "/old/path?x=1#frag"), auth, "my feed");
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    ASSERT_TRUE(connection->Send("hi").has_value());
    (void)connection->Close();
  }
  EXPECT_TRUE(seen.head.starts_with("GET /send/my%20feed?a=true&b=2 HTTP/1.1\r\n")) << seen.head;
  auto headers = Headers(seen.head);
  std::string key = headers["Sec-WebSocket-Key"];
  unsigned char decoded[32];
  EXPECT_EQ(EVP_DecodeBlock(decoded, reinterpret_cast<const unsigned char*>(key.data()),
                            static_cast<int>(key.size())),
            18)  // 16 bytes and the two bytes of the "==" padding
      << key;
  headers.erase("Sec-WebSocket-Key");
  std::string hostHeader = headers["Host"];
  headers.erase("Host");
  EXPECT_TRUE(hostHeader.starts_with("127.0.0.1:")) << hostHeader;
  std::map<std::string, std::string> want = {
      {"Upgrade", "websocket"},
      {"Connection", "Upgrade"},
      {"Sec-WebSocket-Version", "13"},
      {"User-Agent", std::string(kUserAgent)},
  };
  EXPECT_EQ(headers, want) << seen.head;

  ASSERT_EQ(seen.frames.size(), 2u);
  EXPECT_EQ(seen.frames[0].opcode, 1);
  EXPECT_TRUE(seen.frames[0].fin);
  EXPECT_TRUE(seen.frames[0].masked);
  EXPECT_EQ(seen.frames[0].payload, "hi");
  EXPECT_EQ(seen.frames[1].opcode, 8) << "a close frame ends the connection";
  EXPECT_EQ(seen.frames[1].payload, std::string("\x03\xe8", 2)) << "normal closure";
}

TEST(ConnectToSendaroTest, MessagesAreSplitInto4096ByteFrames) {
  struct Case {
    std::string name;
    size_t size;
    std::vector<size_t> frames;
  };
  const Case cases[] = {
      {"empty", 0, {0}},
      {"small", 100, {100}},
      {"exactly one frame", 4096, {4096}},
      {"one byte more", 4097, {4096, 1}},
      {"10000 bytes", 10000, {4096, 4096, 1808}},
  };
  for (const auto& c : cases) {
    std::string message;
    for (size_t i = 0; i < c.size; ++i) message += static_cast<char>('a' + i % 26);
    Seen seen;
    {
      ScriptedServer server(RecordingServer(seen));
      auto connection = ConnectToSendaro(Url(server.port()), Value::EmptyMap(), "t");
      ASSERT_TRUE(connection.has_value()) << c.name << ": " << connection.error().message();
      ASSERT_TRUE(connection->Send(message).has_value()) << c.name;
      (void)connection->Close();
    }
    ASSERT_EQ(seen.frames.size(), c.frames.size() + 1) << c.name;
    std::string joined;
    for (size_t i = 0; i < c.frames.size(); ++i) {
      const Frame& f = seen.frames[i];
      EXPECT_EQ(f.payload.size(), c.frames[i]) << c.name << " frame " << i;
      EXPECT_EQ(f.opcode, i == 0 ? 1 : 0) << c.name << " frame " << i;
      EXPECT_EQ(f.fin, i + 1 == c.frames.size()) << c.name << " frame " << i;
      EXPECT_TRUE(f.masked) << c.name << " frame " << i;
      joined += f.payload;
    }
    EXPECT_EQ(joined, message) << c.name;
    EXPECT_EQ(seen.frames.back().opcode, 8) << c.name;
  }
}

// The frames a scripted server saw of one message sent by `send`.
std::vector<Frame> FramesOf(const std::function<Status(SendaroConnection&)>& send,
                            const std::string& name) {
  Seen seen;
  {
    ScriptedServer server(RecordingServer(seen));
    auto connection = ConnectToSendaro(Url(server.port()), Value::EmptyMap(), "t");
    EXPECT_THAT(connection, testing::IsOk()) << name;
    if (!connection) return {};
    EXPECT_THAT(send(*connection), testing::IsOk()) << name;
    EXPECT_THAT(connection->Close(), testing::IsOk()) << name;
  }
  return seen.frames;
}

// A message written in pieces of any size reaches the wire as exactly the
// frames of the whole text sent at once: same payloads, opcodes, FIN bits.
TEST(ConnectToSendaroTest, AMessageInPiecesMakesTheFramesOfTheWholeText) {
  const size_t sizes[] = {0, 1, 4095, 4096, 4097, 8192, 10000, (1u << 20) + 123};
  const size_t pieceSizes[] = {1, 1000, 4096, 5000, 65536};
  for (size_t size : sizes) {
    std::string message;
    for (size_t i = 0; i < size; ++i) message += static_cast<char>('a' + (i * 7) % 26);
    const std::string name = std::to_string(size) + " bytes";
    const std::vector<Frame> want =
        FramesOf([&](SendaroConnection& c) { return c.Send(message); }, name + " whole");
    ASSERT_FALSE(want.empty()) << name;
    ASSERT_EQ(want.back().opcode, 8) << name;
    for (size_t pieceBytes : pieceSizes) {
      if (pieceBytes == 1 && size > 10000) continue;  // a million calls prove nothing more
      const std::string label = name + " in pieces of " + std::to_string(pieceBytes);
      const std::vector<Frame> got = FramesOf(
          [&](SendaroConnection& c) {
            return c.SendPieces([&](const core::TextSink& sink) -> Status {
              for (size_t at = 0; at < message.size(); at += pieceBytes) {
                TOVALO_RETURN_IF_ERROR(sink(std::string_view(message).substr(at, pieceBytes)));
              }
              return {};
            });
          },
          label);
      ASSERT_EQ(got.size(), want.size()) << label;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(got[i].opcode, want[i].opcode) << label << " frame " << i;
        EXPECT_EQ(got[i].fin, want[i].fin) << label << " frame " << i;
        EXPECT_EQ(got[i].masked, want[i].masked) << label << " frame " << i;
        EXPECT_TRUE(got[i].payload == want[i].payload) << label << " frame " << i;
      }
    }
  }
}

// A writer that fails midway leaves no message on the wire that could pass
// for whole: no final frame, no close, and the writer's error is the send's.
TEST(ConnectToSendaroTest, AWriterThatFailsMidwayEndsTheConnectionWithoutAFinalFrame) {
  Seen seen;
  {
    ScriptedServer server(RecordingServer(seen));
    auto connection = ConnectToSendaro(Url(server.port()), Value::EmptyMap(), "t");
    ASSERT_THAT(connection, testing::IsOk());
    const std::string piece(10000, 'x');
    Status sent = connection->SendPieces([&](const core::TextSink& sink) -> Status {
      TOVALO_RETURN_IF_ERROR(sink(piece));
      TOVALO_RETURN_IF_ERROR(sink(piece));
      return Fail("json: unsupported value: NaN");
    });
    EXPECT_THAT(sent, testing::ErrorIs("json: unsupported value: NaN"));
    EXPECT_THAT(connection->Send("more"), testing::ErrorIs("websocket: the connection is closed"));
    (void)connection->Close();
  }
  ASSERT_FALSE(seen.frames.empty());
  size_t bytes = 0;
  for (const Frame& frame : seen.frames) {
    EXPECT_FALSE(frame.fin) << "frame " << bytes / kFramePayloadBytes;
    EXPECT_NE(frame.opcode, 8) << "no close frame after a message cut short";
    bytes += frame.payload.size();
  }
  EXPECT_LE(bytes, 20000u);
}

// ---- against the bundled receiver and its misbehaving modes ----

class Receiver {
 public:
  explicit Receiver(std::vector<std::string> extra = {}) : port_(testing::FreeTcpPort()) {
    std::vector<std::string> argv = {testing::BinaryDir() + "/tools/sendaro_receiver", "--port",
                                     std::to_string(port_)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    process_ = std::make_unique<testing::ChildProcess>(argv);
    ready_ = process_->WaitForOutput("listening on");
  }
  bool ready() const { return ready_; }
  int port() const { return port_; }
  testing::ChildProcess& process() { return *process_; }

 private:
  int port_;
  std::unique_ptr<testing::ChildProcess> process_;
  bool ready_ = false;
};

constexpr char kSecret[] = "s3cr3t-t0ken";

TEST(ConnectToSendaroTest, DialFailures) {
  Receiver answers200({"--mode", "answer-200"});
  Receiver neverAnswers({"--mode", "no-answer"});
  ASSERT_TRUE(answers200.ready() && neverAnswers.ready());
  int nobody = testing::FreeTcpPort();

  DialOptions shortDial;
  shortDial.limits.dial = 300ms;
  struct Case {
    std::string name;
    std::string url;
    std::string want;  // the whole error, or its start when it ends with "*"
  };
  const Case cases[] = {
      {"user part refused", "ws://user:pw@127.0.0.1:" + std::to_string(nobody),
       "dial: malformed ws or wss URL"},
      {"user name alone refused", "ws://user@127.0.0.1:" + std::to_string(nobody),
       "dial: malformed ws or wss URL"},
      {"other scheme refused", "http://127.0.0.1:" + std::to_string(nobody),
       "dial: malformed ws or wss URL"},
      {"no scheme refused", "127.0.0.1/x", "dial: malformed ws or wss URL"},
      {"port out of range", "ws://127.0.0.1:70000", "dial: invalid port 70000"},
      {"URL parser's error passed on", "ws://127.0.0.1:x/?token=abc",
       "parse \"ws://127.0.0.1:x/\": invalid port \":x\" after host"},
      {"refused connection", Url(nobody),
       "dial: connect to 127.0.0.1:" + std::to_string(nobody) + ": Connection refused"},
      {"handshake answered with 200", Url(answers200.port()), "dial: websocket: bad handshake"},
      {"handshake never answered", Url(neverAnswers.port()),
       "dial: opening the connection took longer than 300ms"},
  };
  auto auth = Value::Map({{"token", Value::Text(kSecret)}});
  for (const auto& c : cases) {
    auto connection = ConnectToSendaro(c.url, auth, "prices", shortDial);
    ASSERT_FALSE(connection.has_value()) << c.name;
    EXPECT_EQ(connection.error().message(), c.want) << c.name;
    EXPECT_EQ(connection.error().message().find(kSecret), std::string::npos) << c.name;
  }
}

TEST(ConnectToSendaroTest, SendFailsWhenTheReceiverStopsReadingOrCloses) {
  Receiver stopsReading({"--mode", "stop-reading"});
  Receiver closesMidway({"--mode", "close-mid"});
  ASSERT_TRUE(stopsReading.ready() && closesMidway.ready());
  DialOptions options;
  options.limits.sendStall = 300ms;
  // Larger than what the socket buffers on both sides can hold.
  std::string big(64u << 20, 'x');

  auto stalled = ConnectToSendaro(Url(stopsReading.port()), Value::EmptyMap(), "t", options);
  ASSERT_TRUE(stalled.has_value()) << stalled.error().message();
  auto sent = stalled->Send(big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "websocket: the receiver took no data for 300ms");

  auto reset = ConnectToSendaro(Url(closesMidway.port()), Value::EmptyMap(), "t", options);
  ASSERT_TRUE(reset.has_value()) << reset.error().message();
  sent = reset->Send(big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_TRUE(sent.error().message().starts_with("websocket: write: ")) << sent.error().message();

  // In pieces the writer hears of the stall from the sink and stops.
  auto stalledPieces = ConnectToSendaro(Url(stopsReading.port()), Value::EmptyMap(), "t", options);
  ASSERT_TRUE(stalledPieces.has_value()) << stalledPieces.error().message();
  Status heard;
  size_t offered = 0;
  sent = stalledPieces->SendPieces([&](const core::TextSink& sink) -> Status {
    for (size_t at = 0; at < big.size(); at += 65536) {
      offered += 65536;
      heard = sink(std::string_view(big).substr(at, 65536));
      if (!heard) return heard;
    }
    return {};
  });
  EXPECT_THAT(sent, testing::ErrorIs("websocket: the receiver took no data for 300ms"));
  EXPECT_THAT(heard, testing::ErrorIs("websocket: the receiver took no data for 300ms"));
  EXPECT_LT(offered, big.size()) << "the writer stops at the failure";

  options.limits.sendStall = 30s;
  options.limits.sendTotal = 300ms;
  auto slow = ConnectToSendaro(Url(stopsReading.port()), Value::EmptyMap(), "t", options);
  ASSERT_TRUE(slow.has_value()) << slow.error().message();
  sent = slow->Send(big);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error().message(), "websocket: sending took longer than 300ms");
}

TEST(SendaroReceiverTest, RecordsTypeQueryAndMessage) {
  testing::TempDir dir;
  std::string out = dir.File("messages.jsonl");
  Receiver receiver({"--out", out});
  ASSERT_TRUE(receiver.ready());
  auto auth = Value::Map({{"b", Value::Number(2)}, {"a", Value::Bool(true)}});
  const std::string messages[] = {R"({"isMultiple":false,"meta":{},"data":{"k":"<v>"}})",
                                  std::string(10000, 'z')};
  for (const auto& message : messages) {
    auto connection = ConnectToSendaro(Url(receiver.port(), "/ignored"), auth, "my feed");
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    ASSERT_TRUE(connection->Send(message).has_value());
    (void)connection->Close();
  }
  ASSERT_TRUE(testing::WaitUntil(
      [&] { return testing::ReadFile(out).find(std::string(10000, 'z')) != std::string::npos; }));
  // JSON lines; the JSON writer escapes "&" and "<" as it does everywhere.
  std::string lines = testing::ReadFile(out);
  std::string first = lines.substr(0, lines.find('\n') + 1);
  std::string second = lines.substr(first.size());
  EXPECT_EQ(
      first,
      "{\"type\":\"my feed\",\"query\":\"a=true\\u0026b=2\",\"message\":\"{\\\"isMultiple\\\":"
      "false,\\\"meta\\\":{},\\\"data\\\":{\\\"k\\\":\\\"\\u003cv\\u003e\\\"}}\"}\n");
  EXPECT_TRUE(second == "{\"type\":\"my feed\",\"query\":\"a=true\\u0026b=2\",\"message\":\"" +
                            std::string(10000, 'z') + "\"}\n")
      << "second line: " << second.size() << " bytes";
  EXPECT_NE(receiver.process().Stdout().find(
                "type=my feed query=a=true&b=2 bytes=49 message={\"isMultiple\":false,"
                "\"meta\":{},\"data\":{\"k\":\"<v>\"}}\n"),
            std::string::npos)
      << receiver.process().Stdout();
}

// ---- through an HTTP proxy ----

// Pipes bytes both ways between two sockets until one side ends.
void Pipe(int a, int b) {
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  char buffer[65536];
  while (::poll(fds, 2, 10000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
      if (n <= 0 || !WriteAll(fds[1 - i].fd, std::string_view(buffer, n))) return;
    }
  }
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  return fd;
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { ::unsetenv(name_); }

 private:
  const char* name_;
};

TEST(ConnectToSendaroTest, TunnelsThroughTheEnvironmentsProxy) {
  testing::TempDir dir;
  Receiver receiver({"--out", dir.File("out.jsonl")});
  ASSERT_TRUE(receiver.ready());
  std::string connectHead;
  // Stands for an HTTP proxy that reaches "sendaro.test" at the receiver.
  ScriptedServer proxy([&](int fd) {
    connectHead = ReadHead(fd);
    int upstream = ConnectLoopback(receiver.port());
    WriteAll(fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    Pipe(fd, upstream);
    ::close(upstream);
  });
  {
    ScopedEnv env("http_proxy", "http://user:p%40ss@127.0.0.1:" + std::to_string(proxy.port()));
    auto connection = ConnectToSendaro("ws://sendaro.test:8080/", Value::EmptyMap(), "prices");
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    ASSERT_TRUE(connection->Send("through the tunnel").has_value());
    (void)connection->Close();
  }
  ASSERT_TRUE(testing::WaitUntil([&] {
    return testing::ReadFile(dir.File("out.jsonl")).find("tunnel") != std::string::npos;
  }));
  EXPECT_EQ(testing::ReadFile(dir.File("out.jsonl")),
            "{\"type\":\"prices\",\"query\":\"\",\"message\":\"through the tunnel\"}\n");
  EXPECT_TRUE(connectHead.starts_with("CONNECT sendaro.test:8080 HTTP/1.1\r\n")) << connectHead;
  auto headers = Headers(connectHead);
  EXPECT_EQ(headers["Host"], "sendaro.test:8080");
  EXPECT_EQ(headers["Proxy-Authorization"], "Basic dXNlcjpwQHNz");  // user:p@ss
}

TEST(ConnectToSendaroTest, ProxyRefusalNamesNoCredentials) {
  ScriptedServer proxy([](int fd) {
    ReadHead(fd);
    WriteAll(fd, "HTTP/1.1 407 Proxy Authentication Required\r\nContent-Length: 0\r\n\r\n");
  });
  ScopedEnv env("http_proxy", "http://user:hunter2@127.0.0.1:" + std::to_string(proxy.port()));
  auto connection = ConnectToSendaro("ws://sendaro.test/", Value::EmptyMap(), "prices");
  ASSERT_FALSE(connection.has_value());
  EXPECT_EQ(connection.error().message(),
            "dial: proxy 127.0.0.1:" + std::to_string(proxy.port()) +
                " refused the tunnel: 407 Proxy Authentication Required");
}

// ---- TLS ----

TEST(ConnectToSendaroTest, SecureConnectionsVerifyTheServer) {
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  testing::TempDir dir;
  Receiver receiver({"--tls-cert", certs.ServerCert(), "--tls-key", certs.ServerKey(), "--out",
                     dir.File("out.jsonl")});
  ASSERT_TRUE(receiver.ready());
  std::string port = std::to_string(receiver.port());

  DialOptions trusting;
  trusting.extraRootsFile = certs.Ca();
  auto connection =
      ConnectToSendaro("wss://localhost:" + port + "/", Value::EmptyMap(), "secure", trusting);
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(connection->Send("over TLS").has_value());
  (void)connection->Close();
  ASSERT_TRUE(testing::WaitUntil([&] {
    return testing::ReadFile(dir.File("out.jsonl")).find("over TLS") != std::string::npos;
  }));

  struct Case {
    std::string name;
    std::string url;
    DialOptions options;
    std::string want;
  };
  const Case cases[] = {
      {"issuer not among the system's roots", "wss://localhost:" + port, DialOptions{},
       "dial: tls: certificate verify failed: unable to get local issuer certificate"},
      {"certificate for another name", "wss://127.0.0.1:" + port, trusting,
       "dial: tls: certificate verify failed: IP address mismatch"},
      {"plain WebSocket to a TLS port", "ws://127.0.0.1:" + port, DialOptions{},
       "dial: the server closed the connection during the opening handshake"},
  };
  for (const auto& c : cases) {
    auto failed = ConnectToSendaro(c.url, Value::EmptyMap(), "secure", c.options);
    ASSERT_FALSE(failed.has_value()) << c.name;
    EXPECT_EQ(failed.error().message(), c.want) << c.name;
  }
}

// ---- against a WebSocket server nobody here wrote ----

TEST(ConnectToSendaroTest, InteroperatesWithTheWsPackage) {
  std::string nodeDir = testing::SourceDir() + "/tests/node";
  if (testing::ReadFile(nodeDir + "/node_modules/ws/package.json").empty()) {
    if (std::getenv("CI") != nullptr) FAIL() << "run npm ci in tests/node";
    GTEST_SKIP() << "the ws package is not installed: run npm ci in tests/node";
  }
  int port = testing::FreeTcpPort();
  testing::ChildProcess server({"node", nodeDir + "/ws_receiver.js", std::to_string(port)});
  ASSERT_TRUE(server.WaitForOutput("\"listening\"")) << server.Stderr();

  std::string message;
  for (int i = 0; message.size() < 10000; ++i) message += "caf\xC3\xA9 " + std::to_string(i) + ",";
  auto auth = Value::Map({{"token", Value::Text("abc def")}});
  auto connection = ConnectToSendaro(Url(port, "/x"), auth, "prices");
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  ASSERT_TRUE(connection->Send(message).has_value());
  (void)connection->Close();

  ASSERT_TRUE(server.WaitForOutput("\"event\":\"close\"")) << server.Stdout() << server.Stderr();
  std::string out = server.Stdout();
  EXPECT_NE(out.find("{\"event\":\"message\",\"url\":\"/send/prices?token=abc+def\","
                     "\"isBinary\":false,\"data\":\"" +
                     message + "\"}\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("{\"event\":\"close\",\"code\":1000}"), std::string::npos) << out;
  EXPECT_NE(out.find(absl::StrCat("\"User-Agent\":\"", core::kUserAgent, "\"")), std::string::npos)
      << out;
}

// The receiver's answer to our close decides the publish, and the close ends
// within its limit whatever the receiver does, on ws and wss alike. A large
// message goes too, so that the receiver's early close waits behind a long
// write.
TEST(ConnectToSendaroTest, TheCloseIsBoundedAndHonest) {
  testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  struct Case {
    const char* mode;
    std::string want;  // "" for success; else the error of Send or Close
    std::string message = "the message";
  };
  const Case cases[] = {
      {"normal", ""},
      {"hold-after-close", ""},
      // A close the receiver starts is no answer to ours, whatever its code:
      // the message may have been dropped.
      {"close-first",
       "websocket: the receiver closed the connection first with code 1001 (\"going away\"); "
       "the message may not have been taken"},
      {"close-1008",
       "websocket: the receiver closed the connection first with code 1008 (\"not allowed\"); "
       "the message may not have been taken"},
      // It closes once it read the message: before or after our close went
      // out, it failed.
      {"close-1011", "~with code 1011 (\"receiver failed\")"},
      {"drop-after-101", "websocket: the connection ended before the receiver answered the close*"},
      // The library fails the connection on the frame and then waits for a
      // close that never comes: the deadline ends it.
      {"bad-opcode", "websocket: the receiver did not answer the close within 500ms"},
      {"huge-frame", "websocket: the receiver did not answer the close within 500ms"},
      {"close-first",
       "websocket: the receiver closed the connection first with code 1001 (\"going away\"); "
       "the message may not have been taken",
       std::string(size_t{3} << 20, 'x')},
      {"normal", "", std::string(size_t{3} << 20, 'x')},
  };
  DialOptions options;
  options.extraRootsFile = certs.Ca();
  options.limits.closeWait = 500ms;
  options.limits.dial = 20s;  // the close is under test, not the dial
  for (bool secure : {false, true}) {
    for (const Case& c : cases) {
      const std::string name =
          absl::StrCat(secure ? "wss " : "ws ", c.mode, " ", c.message.size(), " bytes");
      std::vector<std::string> args = {"--mode", c.mode};
      if (secure)
        args.insert(args.end(), {"--tls-cert", certs.ServerCert(), "--tls-key", certs.ServerKey()});
      Receiver receiver(args);
      ASSERT_TRUE(receiver.ready()) << name;
      const std::string url = absl::StrCat(secure ? "wss" : "ws", "://localhost:", receiver.port());
      auto connection = ConnectToSendaro(url, Value::EmptyMap(), "t", options);
      ASSERT_TRUE(connection.has_value()) << name << ": " << connection.error().message();
      const auto started = std::chrono::steady_clock::now();
      Status outcome = connection->Send(c.message);
      if (outcome) outcome = connection->Close();
      // Generous: the point is that it ends, not how fast.
      EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << name;
      if (c.want.empty()) {
        EXPECT_THAT(outcome, testing::IsOk()) << name;
      } else if (c.want.starts_with("~")) {
        ASSERT_FALSE(outcome) << name;
        EXPECT_THAT(outcome.error().message(), ::testing::HasSubstr(c.want.substr(1))) << name;
      } else if (c.want.ends_with("*")) {
        ASSERT_FALSE(outcome) << name;
        EXPECT_EQ(outcome.error().message().substr(0, c.want.size() - 1),
                  c.want.substr(0, c.want.size() - 1))
            << name << ": " << outcome.error().message();
      } else {
        EXPECT_THAT(outcome, testing::ErrorIs(c.want)) << name;
      }
    }
  }
}

TEST(CloseWaitForTest, GrowsWithTheMessageUpToTheSendLimit) {
  struct Case {
    const char* name;
    PublishLimits limits;
    size_t sentBytes;
    std::chrono::milliseconds want;
  };
  PublishLimits shortSend;
  shortSend.sendTotal = 1s;
  const Case cases[] = {
      {"nothing sent", {}, 0, 2s},
      {"a small message", {}, 1000, 2s},
      {"half a MiB", {}, size_t{1} << 19, 2500ms},
      {"10 MiB", {}, size_t{10} << 20, 12s},
      {"bounded by the send limit", {}, size_t{1} << 30, 10min},
      {"never below the close wait", shortSend, size_t{10} << 20, 2s},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CloseWaitFor(c.limits, c.sentBytes), c.want) << c.name;
  }
}

// An honest receiver reading a large message slowly sees our close frame only
// after the rest of the message, still in the socket buffers when sending
// ends: the close waits for it instead of failing the publish.
TEST(ConnectToSendaroTest, ASlowReceiverOfALargeMessageIsNoFailure) {
  Receiver receiver({"--mode", "slow-read"});
  ASSERT_TRUE(receiver.ready());
  const std::string message(size_t{6} << 20, 'm');
  auto connection = ConnectToSendaro(absl::StrCat("ws://127.0.0.1:", receiver.port()),
                                     Value::EmptyMap(), "large");
  ASSERT_TRUE(connection.has_value()) << connection.error().message();
  EXPECT_THAT(connection->Send(message), testing::IsOk());
  const auto closing = std::chrono::steady_clock::now();
  EXPECT_THAT(connection->Close(), testing::IsOk());
  // For the record: the close covered the receiver's reading of the rest.
  std::cout << "[ close    ] took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - closing)
                   .count()
            << " ms\n";
  EXPECT_TRUE(receiver.process().WaitForOutput(absl::StrCat("bytes=", message.size(), " ")))
      << receiver.process().Stderr();
}

// The descriptors this process holds now.
size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// A thread's connections share one io_context, one after another: its
// descriptors stay while the thread lives, do not grow from one connection to
// the next, and go when the thread ends.
TEST(ConnectToSendaroTest, AThreadsConnectionsReuseOneIoContextReleasedWithTheThread) {
  const size_t spares = IoContextLease::Spares();
  const size_t baseline = OpenDescriptors() + 1;  // the directory listing's own
  std::mutex mutex;
  std::condition_variable changed;
  int sent = 0;
  int allowed = 0;
  std::vector<size_t> held;
  std::thread runner([&] {
    for (int round = 1; round <= 3; ++round) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return allowed >= round; });
      }
      Seen seen;
      {
        ScriptedServer server(RecordingServer(seen));
        // No ASSERT here: the main thread waits for every round's count.
        auto connection = ConnectToSendaro(Url(server.port()), Value(), "t");
        EXPECT_TRUE(connection.has_value()) << connection.error().message();
        if (connection) {
          EXPECT_TRUE(connection->Send("hi").has_value());
          EXPECT_TRUE(connection->Close().has_value());
        }
      }
      std::lock_guard<std::mutex> lock(mutex);
      ++sent;
      changed.notify_all();
    }
    // The thread lives on until the last count was taken.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return allowed > 3; });
  });
  for (int round = 1; round <= 3; ++round) {
    std::unique_lock<std::mutex> lock(mutex);
    ++allowed;
    changed.notify_all();
    changed.wait(lock, [&] { return sent >= round; });
    // The runner's thread is between connections: only its spare is open.
    held.push_back(OpenDescriptors());
    EXPECT_EQ(IoContextLease::Spares(), spares + 1) << "round " << round;
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    ++allowed;
    changed.notify_all();
  }
  runner.join();
  ASSERT_EQ(held.size(), 3u);
  EXPECT_GT(held[0], baseline) << "the spare holds descriptors of its own";
  EXPECT_LE(held[0], baseline + 3) << "epoll, eventfd and timerfd at most";
  EXPECT_EQ(held[1], held[0]) << "the next connection reuses the spare";
  EXPECT_EQ(held[2], held[0]);
  EXPECT_EQ(IoContextLease::Spares(), spares);
  EXPECT_EQ(OpenDescriptors() + 1, baseline) << "the thread's end released them";
}

// A queue host name is looked up once and its addresses kept; when the kept
// address no longer answers (the host moved), the connection looks it up
// again and keeps the new one.
TEST(ConnectToSendaroTest, AKeptAddressThatNoLongerAnswersIsLookedUpAgain) {
  Seen first;
  Seen second;
  ScriptedServer server(RecordingServer(first));
  const std::string port = std::to_string(server.port());
  HostCache& cache = HostCache::Queues();
  cache.Forget("localhost", port);
  {
    auto connection = ConnectToSendaro("ws://localhost:" + port, Value(), "t");
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    ASSERT_TRUE(connection->Send("one").has_value());
    ASSERT_TRUE(connection->Close().has_value());
  }
  auto kept = cache.Find("localhost", port);
  ASSERT_TRUE(kept.has_value()) << "the lookup's addresses are kept";
  // The name now points elsewhere as far as the cache knows: an address on
  // which nothing listens (the server has only 127.0.0.1).
  cache.Keep("localhost", port,
             {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"),
                                             static_cast<unsigned short>(server.port()))});
  ScriptedServer again(RecordingServer(second));
  const std::string againPort = std::to_string(again.port());
  cache.Keep("localhost", againPort,
             {boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.2"),
                                             static_cast<unsigned short>(again.port()))});
  {
    auto connection = ConnectToSendaro("ws://localhost:" + againPort, Value(), "t");
    ASSERT_TRUE(connection.has_value()) << connection.error().message();
    ASSERT_TRUE(connection->Send("two").has_value());
    ASSERT_TRUE(connection->Close().has_value());
  }
  ASSERT_FALSE(second.frames.empty());
  EXPECT_EQ(second.frames[0].payload, "two");
  auto now = cache.Find("localhost", againPort);
  ASSERT_TRUE(now.has_value());
  EXPECT_NE(now->front().address().to_string(), "127.0.0.2") << "the new lookup's addresses";
  cache.Forget("localhost", port);
  cache.Forget("localhost", againPort);
}

}  // namespace
}  // namespace tovalo::net
