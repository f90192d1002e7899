// A stand-in for a Sendaro instance: accepts WebSocket connections on
// "/send/<type>" and shows every message it receives, so that Tovalo can be
// tried (and tested) without a queue server. See docs/receiver.md.
//
//   sendaro_receiver [--bind ADDR] [--port N] [--out FILE] [--mode MODE]
//                    [--tls-cert FILE --tls-key FILE] [--tls-client-ca FILE]
//                    [--tls-max-version 1.2] [--tls-resumption yes|no]
//                    [--max-message-bytes N]
//
// Each message becomes one line on standard output:
//   type=<type> query=<raw query> bytes=<n> message=<text>
// and, with --out, one JSON line appended to FILE:
//   {"type":"<type>","query":"<raw query>","message":"<text>"}
//
// The modes other than "normal" misbehave on purpose, for fault tests:
//   answer-200    answers every opening handshake with "200 OK"
//   no-answer     accepts TCP connections and never answers
//   stop-reading  completes the handshake, then never reads again
//   close-mid     completes the handshake, reads a few bytes, then closes
//   close-1008    closes with 1008 ("policy violation") right after the handshake
//   close-first   closes with 1001 ("going away") right after the handshake, as
//                 a server shutting down does
//                 (these two send the close frame with the 101 answer, in one
//                 write, then read and drop whatever arrives and never answer
//                 a close)
//   drop-after-101  drops TCP right after the handshake, without a close frame
//   close-1011    reads the message, then closes with 1011 ("internal error")
//   hold-after-close  reads the message, answers the close frame, keeps TCP open
//   bad-opcode    reads the message, sends a frame with a reserved opcode, then
//                 stays silent
//   huge-frame    reads the message, announces a 2^62-byte frame, then stays
//                 silent
//   slow-read     an honest but slow receiver: reads at 1 MiB/s, records
//                 each message and answers the close with 1000

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/read.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/asio/write.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "boost/beast/ssl.hpp"
#include "boost/beast/websocket.hpp"
#include "boost/beast/websocket/ssl.hpp"
#include "core/json_writer.h"
#include "net/url.h"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;

enum class Mode {
  kNormal,
  kAnswer200,
  kNoAnswer,
  kStopReading,
  kCloseMid,
  kClose1008,
  kDropAfter101,
  kClose1011,
  kHoldAfterClose,
  kBadOpcode,
  kHugeFrame,
  kSlowRead,
  kCloseFirst,
};

struct Options {
  std::string bind = "127.0.0.1";
  int port = 8765;
  std::string outFile;
  Mode mode = Mode::kNormal;
  std::string tlsCert;
  std::string tlsKey;
  // Whether clients may resume a TLS session of an earlier connection.
  bool tlsResumption = true;
  std::string tlsClientCa;
  bool tlsMax12 = false;
  size_t maxMessageBytes = 64u << 20;
};

constexpr char kUsage[] =
    "usage: sendaro_receiver [--bind ADDR] [--port N] [--out FILE] [--mode MODE]\n"
    "                        [--tls-cert FILE --tls-key FILE] [--tls-client-ca FILE]\n"
    "                        [--tls-max-version 1.2] [--tls-resumption yes|no]\n"
    "                        [--max-message-bytes N]\n"
    "  --bind ADDR     address to listen on (default 127.0.0.1)\n"
    "  --port N        port to listen on (default 8765; 0 picks a free one)\n"
    "  --out FILE      also append each message as a JSON line to FILE\n"
    "  --mode MODE     normal (default), answer-200, no-answer, stop-reading, close-mid,\n"
    "                  close-1008, drop-after-101, close-1011, hold-after-close,\n"
    "                  bad-opcode, huge-frame, slow-read, close-first\n"
    "  --tls-cert, --tls-key   PEM certificate chain and key: serve wss instead of ws\n"
    "  --tls-resumption no     every TLS connection makes a full handshake (no session\n"
    "                          tickets, no session cache)\n"
    "  --tls-client-ca FILE    require a client certificate issued by an authority of FILE\n"
    "  --tls-max-version 1.2   speak TLS 1.2 at most\n"
    "  --max-message-bytes N   refuse larger messages (default 67108864)\n";

std::mutex outputMutex;
std::ofstream outFile;

[[noreturn]] void UsageError(const std::string& message) {
  std::cerr << "sendaro_receiver: " << message << "\n" << kUsage;
  std::exit(2);
}

Options ParseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "-h" || arg == "--help") {
      std::cout << kUsage;
      std::exit(0);
    }
    std::string value;
    if (auto eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      UsageError("missing value for " + arg);
    }
    if (arg == "--bind") {
      options.bind = value;
    } else if (arg == "--port") {
      options.port = std::atoi(value.c_str());
    } else if (arg == "--out") {
      options.outFile = value;
    } else if (arg == "--tls-cert") {
      options.tlsCert = value;
    } else if (arg == "--tls-key") {
      options.tlsKey = value;
    } else if (arg == "--tls-resumption") {
      if (value != "yes" && value != "no") UsageError("--tls-resumption is yes or no");
      options.tlsResumption = value == "yes";
    } else if (arg == "--tls-client-ca") {
      options.tlsClientCa = value;
    } else if (arg == "--tls-max-version") {
      if (value != "1.2") UsageError("--tls-max-version takes 1.2");
      options.tlsMax12 = true;
    } else if (arg == "--max-message-bytes") {
      options.maxMessageBytes = std::strtoull(value.c_str(), nullptr, 10);
    } else if (arg == "--mode") {
      if (value == "normal") {
        options.mode = Mode::kNormal;
      } else if (value == "answer-200") {
        options.mode = Mode::kAnswer200;
      } else if (value == "no-answer") {
        options.mode = Mode::kNoAnswer;
      } else if (value == "stop-reading") {
        options.mode = Mode::kStopReading;
      } else if (value == "close-mid") {
        options.mode = Mode::kCloseMid;
      } else if (value == "close-1008") {
        options.mode = Mode::kClose1008;
      } else if (value == "drop-after-101") {
        options.mode = Mode::kDropAfter101;
      } else if (value == "close-1011") {
        options.mode = Mode::kClose1011;
      } else if (value == "hold-after-close") {
        options.mode = Mode::kHoldAfterClose;
      } else if (value == "bad-opcode") {
        options.mode = Mode::kBadOpcode;
      } else if (value == "huge-frame") {
        options.mode = Mode::kHugeFrame;
      } else if (value == "slow-read") {
        options.mode = Mode::kSlowRead;
      } else if (value == "close-first") {
        options.mode = Mode::kCloseFirst;
      } else {
        UsageError("unknown mode " + value);
      }
    } else {
      UsageError("unknown option " + arg);
    }
  }
  if (options.tlsCert.empty() != options.tlsKey.empty()) {
    UsageError("--tls-cert and --tls-key go together");
  }
  if ((!options.tlsClientCa.empty() || options.tlsMax12) && options.tlsCert.empty()) {
    UsageError("--tls-client-ca and --tls-max-version need --tls-cert and --tls-key");
  }
  return options;
}

// Keeps a connection open without touching it until the process ends.
[[noreturn]] void HoldForever() {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// Line breaks would split the one line a message gets on standard output.
std::string OneLine(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      out += c;
    }
  }
  return out;
}

void Record(const std::string& type, const std::string& query, const std::string& message) {
  std::lock_guard lock(outputMutex);
  std::cout << "type=" << type << " query=" << query << " bytes=" << message.size()
            << " message=" << OneLine(message) << std::endl;
  if (outFile.is_open()) {
    std::string line = "{\"type\":";
    tovalo::core::AppendJsonString(line, type);
    line += ",\"query\":";
    tovalo::core::AppendJsonString(line, query);
    line += ",\"message\":";
    tovalo::core::AppendJsonString(line, message);
    line += "}\n";
    outFile << line << std::flush;
  }
}

void Note(const std::string& text) {
  std::lock_guard lock(outputMutex);
  std::cerr << "sendaro_receiver: " << text << std::endl;
}

template <typename Stream>
void Respond(Stream& stream, http::status status, const std::string& body) {
  http::response<http::string_body> response(status, 11);
  response.set(http::field::content_type, "text/plain");
  response.set(http::field::connection, "close");
  response.body() = body;
  response.prepare_payload();
  beast::error_code ec;
  http::write(stream, response, ec);
}

// Reads the client's frames by hand (so that no library answers for us)
// until the message is complete, then misbehaves as `mode` says and never
// lets go of the connection.
template <typename Stream>
[[noreturn]] void HangAfterMessage(Stream& stream, const std::string& type,
                                   const std::string& query, Mode mode) {
  beast::error_code ec;
  std::string message;
  for (;;) {
    unsigned char head[2];
    net::read(stream, net::buffer(head), ec);
    if (ec) HoldForever();
    uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char ext[8];
      const size_t n = length == 126 ? 2 : 8;
      net::read(stream, net::buffer(ext, n), ec);
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
    }
    unsigned char mask[4] = {};
    if (head[1] & 0x80) net::read(stream, net::buffer(mask), ec);
    std::string payload(length, '\0');
    net::read(stream, net::buffer(payload), ec);
    if (ec) HoldForever();
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    const int opcode = head[0] & 0x0F;
    if (opcode == 0x8) {
      // Answer the close as a well-behaved receiver would, then keep TCP open.
      const unsigned char answer[] = {0x88, 0x02, 0x03, 0xE8};
      net::write(stream, net::buffer(answer), ec);
      HoldForever();
    }
    message += payload;
    if ((head[0] & 0x80) == 0) continue;
    Record(type, query, message);
    if (mode == Mode::kBadOpcode) {
      const unsigned char reserved[] = {0x83, 0x00};
      net::write(stream, net::buffer(reserved), ec);
      HoldForever();
    }
    if (mode == Mode::kHugeFrame) {
      const unsigned char huge[] = {0x82, 0x7F, 0x40, 0, 0, 0, 0, 0, 0, 0};
      net::write(stream, net::buffer(huge), ec);
      HoldForever();
    }
    message.clear();  // hold-after-close: wait for the close frame
  }
}

// Answers the opening handshake and sends a close frame with `code` and
// `reason` in the same write, so the client holds the receiver's close before
// it has sent a byte of its own. Then reads and drops whatever comes until
// the client ends the connection; a close from the client is never answered.
template <typename Stream>
void CloseWithTheAnswer(Stream& stream, const http::request<http::empty_body>& request,
                        uint16_t code, std::string_view reason) {
  const std::string key(request[http::field::sec_websocket_key]);
  const std::string input = key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::string accept(28, '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(accept.data()), digest, SHA_DIGEST_LENGTH);
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      accept + "\r\n\r\n";
  out += static_cast<char>(0x88);
  out += static_cast<char>(2 + reason.size());
  out += static_cast<char>(code >> 8);
  out += static_cast<char>(code & 0xFF);
  out += reason;
  beast::error_code ec;
  net::write(stream, net::buffer(out), ec);
  if (ec) return;
  char sink[16384];
  uint64_t dropped = 0;
  while (!ec) dropped += stream.read_some(net::buffer(sink), ec);
  Note("closed first, then dropped " + std::to_string(dropped) + " bytes");
}

// The pace of the slow-read mode.
constexpr uint64_t kSlowReadBytesPerSecond = uint64_t{1} << 20;

// Reads the client's frames by hand at kSlowReadBytesPerSecond, records each
// message, and answers the close frame with 1000 before closing: a receiver
// that takes everything, only slowly.
template <typename Stream>
void ReadSlowly(Stream& stream, const std::string& type, const std::string& query) {
  beast::error_code ec;
  const auto start = std::chrono::steady_clock::now();
  uint64_t total = 0;
  auto readExact = [&](void* data, size_t size) {
    size_t got = 0;
    while (got < size && !ec) {
      const size_t piece = std::min<size_t>(size - got, 16 << 10);
      const size_t n = stream.read_some(net::buffer(static_cast<char*>(data) + got, piece), ec);
      got += n;
      total += n;
      std::this_thread::sleep_until(
          start + std::chrono::microseconds(total * 1000000 / kSlowReadBytesPerSecond));
    }
    return !ec;
  };
  std::string message;
  for (;;) {
    unsigned char head[2];
    if (!readExact(head, sizeof head)) return;
    uint64_t length = head[1] & 0x7F;
    if (length >= 126) {
      unsigned char ext[8];
      const size_t n = length == 126 ? 2 : 8;
      if (!readExact(ext, n)) return;
      length = 0;
      for (size_t i = 0; i < n; ++i) length = (length << 8) | ext[i];
    }
    if (length > (uint64_t{64} << 20)) return;
    unsigned char mask[4] = {};
    if ((head[1] & 0x80) != 0 && !readExact(mask, sizeof mask)) return;
    std::string payload(length, '\0');
    if (!readExact(payload.data(), payload.size())) return;
    for (size_t i = 0; i < payload.size(); ++i)
      payload[i] = static_cast<char>(payload[i] ^ mask[i % 4]);
    if ((head[0] & 0x0F) == 0x8) {
      const unsigned char answer[] = {0x88, 0x02, 0x03, 0xE8};
      net::write(stream, net::buffer(answer), ec);
      beast::get_lowest_layer(stream).close(ec);
      return;
    }
    message += payload;
    if ((head[0] & 0x80) == 0) continue;
    Record(type, query, message);
    message.clear();
  }
}

// Serves one connection on an established stream (TCP or TLS).
template <typename Stream>
void Serve(Stream stream, const Options& options) {
  beast::flat_buffer buffer;
  http::request_parser<http::empty_body> parser;
  parser.header_limit(16 * 1024);
  beast::error_code ec;
  http::read(stream, buffer, parser, ec);
  if (ec) return;
  auto request = parser.release();

  std::string target(request.target());
  std::string path = target.substr(0, target.find('?'));
  std::string query =
      target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
  if (!path.starts_with("/send/")) {
    Respond(stream, http::status::not_found, "only /send/<type> is served here\n");
    return;
  }
  auto type = tovalo::net::PathUnescape(path.substr(6));
  if (!type) {
    Respond(stream, http::status::bad_request, type.error().message() + "\n");
    return;
  }
  if (options.mode == Mode::kAnswer200) {
    Respond(stream, http::status::ok, "not a WebSocket server\n");
    return;
  }
  if (!websocket::is_upgrade(request)) {
    Respond(stream, http::status::upgrade_required, "a WebSocket upgrade is expected\n");
    return;
  }

  if (options.mode == Mode::kClose1008) {
    CloseWithTheAnswer(stream, request, 1008, "not allowed");
    return;
  }
  if (options.mode == Mode::kCloseFirst) {
    CloseWithTheAnswer(stream, request, 1001, "going away");
    return;
  }

  websocket::stream<Stream> ws(std::move(stream));
  ws.read_message_max(options.maxMessageBytes);
  ws.accept(request, ec);
  if (ec) return;

  if (options.mode == Mode::kStopReading) HoldForever();
  if (options.mode == Mode::kDropAfter101) {
    beast::get_lowest_layer(ws).close(ec);
    return;
  }
  if (options.mode == Mode::kHoldAfterClose || options.mode == Mode::kBadOpcode ||
      options.mode == Mode::kHugeFrame) {
    HangAfterMessage(ws.next_layer(), *type, query, options.mode);
  }
  if (options.mode == Mode::kSlowRead) {
    ReadSlowly(ws.next_layer(), *type, query);
    return;
  }
  if (options.mode == Mode::kCloseMid) {
    char some[64];
    beast::get_lowest_layer(ws).read_some(net::buffer(some), ec);
    // Unread bytes in the receive queue make the close a reset.
    beast::get_lowest_layer(ws).close(ec);
    return;
  }

  for (;;) {
    beast::flat_buffer message;
    ws.read(message, ec);
    if (ec == websocket::error::closed) return;
    if (ec) {
      Note("connection ended: " + ec.message());
      return;
    }
    Record(*type, query, beast::buffers_to_string(message.data()));
    if (options.mode == Mode::kClose1011) {
      ws.close({websocket::close_code::internal_error, "receiver failed"}, ec);
      return;
    }
  }
}

void Connection(tcp::socket socket, const Options& options, ssl::context* tls) {
  if (options.mode == Mode::kNoAnswer) {
    // Drain whatever comes so the client is never refused, but never answer.
    char sink[4096];
    beast::error_code ec;
    while (!ec) socket.read_some(net::buffer(sink), ec);
    return;
  }
  if (tls == nullptr) {
    Serve(std::move(socket), options);
    return;
  }
  ssl::stream<tcp::socket> secure(std::move(socket), *tls);
  beast::error_code ec;
  secure.handshake(ssl::stream_base::server, ec);
  if (ec) {
    Note("TLS handshake failed: " + ec.message());
    // The alert is on its way; the client's next bytes are read and dropped
    // until it closes, so that no reset overtakes the alert.
    auto& raw = secure.next_layer();
    raw.shutdown(tcp::socket::shutdown_send, ec);
    char sink[4096];
    ec = {};
    while (!ec) raw.read_some(net::buffer(sink), ec);
    return;
  }
  Serve(std::move(secure), options);
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  Options options = ParseOptions(argc, argv);
  if (!options.outFile.empty()) {
    outFile.open(options.outFile, std::ios::app | std::ios::binary);
    if (!outFile) UsageError("cannot open " + options.outFile);
  }

  std::optional<ssl::context> tls;
  if (!options.tlsCert.empty()) {
    tls.emplace(ssl::context::tls_server);
    beast::error_code ec;
    tls->use_certificate_chain_file(options.tlsCert, ec);
    if (!ec) tls->use_private_key_file(options.tlsKey, ssl::context::pem, ec);
    if (ec) UsageError("cannot load the TLS certificate or key: " + ec.message());
    if (!options.tlsResumption) {
      SSL_CTX* handle = tls->native_handle();
      SSL_CTX_set_options(handle, SSL_OP_NO_TICKET);
      SSL_CTX_set_num_tickets(handle, 0);
      SSL_CTX_set_session_cache_mode(handle, SSL_SESS_CACHE_OFF);
    }
    if (!options.tlsClientCa.empty()) {
      tls->load_verify_file(options.tlsClientCa, ec);
      if (ec) UsageError("cannot load the client authorities: " + ec.message());
      tls->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
      // A server that checks client certificates refuses to resume a
      // session ("internal error") unless it names a session context: a
      // client that connects again, as a service does, resumes its session.
      static constexpr unsigned char kSessionContext[] = "sendaro_receiver";
      SSL_CTX_set_session_id_context(tls->native_handle(), kSessionContext,
                                     sizeof(kSessionContext) - 1);
    }
    if (options.tlsMax12) SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_2_VERSION);
  }

  net::io_context ioc(1);
  beast::error_code ec;
  auto address = net::ip::make_address(options.bind, ec);
  if (ec) UsageError("bad bind address " + options.bind);
  tcp::acceptor acceptor(ioc);
  tcp::endpoint endpoint(address, static_cast<unsigned short>(options.port));
  acceptor.open(endpoint.protocol(), ec);
  if (!ec) acceptor.set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    std::cerr << "sendaro_receiver: cannot listen on " << options.bind << ":" << options.port
              << ": " << ec.message() << std::endl;
    return 1;
  }
  auto local = acceptor.local_endpoint();
  {
    std::lock_guard lock(outputMutex);
    std::cout << "sendaro_receiver: listening on " << (tls ? "wss" : "ws") << "://"
              << (local.address().is_v6() ? "[" + local.address().to_string() + "]"
                                          : local.address().to_string())
              << ":" << local.port() << "/send/<type>" << std::endl;
  }

  for (;;) {
    tcp::socket socket(ioc);
    acceptor.accept(socket, ec);
    if (ec) continue;
    std::thread(Connection, std::move(socket), std::cref(options), tls ? &*tls : nullptr).detach();
  }
}
