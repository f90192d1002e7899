#include "net/sendaro_connection.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>

#include "absl/strings/ascii.h"
#include "absl/strings/escaping.h"
#include "absl/strings/str_cat.h"
#include "absl/strings/str_format.h"
#include "absl/strings/str_replace.h"
#include "absl/time/time.h"
#include "boost/asio/connect.hpp"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/ssl.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"
#include "boost/beast/ssl.hpp"
#include "boost/beast/websocket.hpp"
#include "boost/beast/websocket/ssl.hpp"
#include "core/text_form.h"
#include "net/host_cache.h"
#include "net/io_context_lease.h"
#include "net/proxy.h"

namespace tovalo::net {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// The connection behind SendaroConnection, one implementation per stream
// stack (plain TCP, TLS over TCP).
class SendaroConnection::Channel {
 public:
  virtual ~Channel() = default;
  virtual Status SendPieces(const core::MessageWriter& write) = 0;
  virtual Status Close() = 0;
};

namespace {

std::string ShowDuration(std::chrono::milliseconds d) {
  return absl::FormatDuration(absl::FromChrono(d));
}

// Runs one asynchronous operation on `ioc` to its end and returns its result.
// Every operation here is bounded by a stream expiry or a timer, so this
// always returns.
template <typename Start>
error_code RunOp(net::io_context& ioc, Start&& start) {
  error_code result;
  bool done = false;
  start([&](error_code ec, auto&&...) {
    result = ec;
    done = true;
  });
  ioc.restart();
  while (!done && ioc.run_one() > 0) {
  }
  // Run what the operation left ready (cancelled timer waits): a handler left
  // in the queue would outlive the stream it belongs to.
  ioc.restart();
  ioc.poll();
  return result;
}

// The texts of the failures of opening a connection, before "dial: ".
std::string DialTimeout(const DialOptions& options) {
  return absl::StrCat("opening the connection took longer than ",
                      ShowDuration(options.limits.dial));
}

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

bool IsTimeout(const error_code& ec) { return ec == beast::error::timeout; }

// Sends each write at once. A message is written whole and then the close
// frame: with Nagle's algorithm the small close frame would wait for the
// receiver's delayed acknowledgement of the message, some 40 ms on every run.
Status DisableNagle(beast::tcp_stream& stream, const std::string& where) {
  error_code ec;
  stream.socket().set_option(tcp::no_delay(true), ec);
  if (ec) return Fail(absl::StrCat("connect to ", where, ": ", ec.message()));
  return {};
}

// Looks host:port up before `deadline`. The resolver runs the lookup on a
// thread of its own that lives as long as its io_context: a context made for
// the lookup alone lets that thread end with it, rather than stay beside the
// thread's reused one.
Result<HostCache::Endpoints> LookUp(const std::string& host, const std::string& port,
                                    Clock::time_point deadline, const DialOptions& options) {
  HostCache::Endpoints endpoints;
  error_code ec;
  bool expired = false;
  try {
    net::io_context ioc(1);
    tcp::resolver resolver(ioc);
    net::steady_timer timer(ioc, deadline);
    timer.async_wait([&resolver](error_code e) {
      if (!e) resolver.cancel();
    });
    ec = RunOp(ioc, [&](auto handler) {
      resolver.async_resolve(host, port,
                             [&endpoints, handler](error_code e, tcp::resolver::results_type r) {
                               for (const auto& entry : r) endpoints.push_back(entry.endpoint());
                               handler(e);
                             });
    });
    expired = Clock::now() >= deadline;
    timer.cancel();
    ioc.restart();
    ioc.poll();
  } catch (const boost::system::system_error& e) {
    // The lookup runs on a thread that the library starts on first use, and
    // throws when the system refuses it (a task limit): the same cause as a
    // run that finds no thread. The context's own descriptors may be refused
    // too.
    if (e.code() == boost::system::errc::too_many_files_open ||
        e.code() == boost::system::errc::too_many_files_open_in_system) {
      std::string reason = e.code().message();
      if (!reason.empty()) reason[0] = absl::ascii_tolower(static_cast<unsigned char>(reason[0]));
      return Fail("cannot start the connection: " + reason);
    }
    return Fail("cannot start a thread: " + e.code().message());
  }
  if (ec) {
    if (expired) return Fail(DialTimeout(options));
    return Fail(absl::StrCat("lookup ", host, ": ", ec.message()));
  }
  if (endpoints.empty()) return Fail(absl::StrCat("lookup ", host, ": no address"));
  return endpoints;
}

// Resolves and connects `stream` to host:port before `deadline`.
Status ConnectTcp(net::io_context& ioc, beast::tcp_stream& stream, const std::string& host,
                  const std::string& port, Clock::time_point deadline, const DialOptions& options) {
  std::string where =
      absl::StrCat(host.find(':') != std::string::npos ? "[" + host + "]" : host, ":", port);
  // An address needs no lookup, and so no thread of the resolver's own.
  error_code notAddress;
  const net::ip::address address = net::ip::make_address(host, notAddress);
  unsigned short portNumber = 0;
  const auto [portEnd, portError] =
      std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (!notAddress && portError == std::errc() && portEnd == port.data() + port.size()) {
    const tcp::endpoint endpoint(address, portNumber);
    stream.expires_at(deadline);
    const error_code ec =
        RunOp(ioc, [&](auto handler) { stream.async_connect(endpoint, handler); });
    if (IsTimeout(ec)) return Fail(DialTimeout(options));
    if (ec) return Fail(absl::StrCat("connect to ", where, ": ", ec.message()));
    return DisableNagle(stream, where);
  }
  // A name resolved within its time to live connects to the addresses kept;
  // when none of them answers, the name is looked up again.
  HostCache& cache = HostCache::Queues();
  std::optional<HostCache::Endpoints> kept;
  if (options.keepHostAddresses) kept = cache.Find(host, port);
  if (kept) {
    stream.expires_at(deadline);
    const error_code ec = RunOp(ioc, [&](auto handler) { stream.async_connect(*kept, handler); });
    if (IsTimeout(ec)) return Fail(DialTimeout(options));
    if (!ec) return DisableNagle(stream, where);
    cache.Forget(host, port);
  }
  auto endpoints = LookUp(host, port, deadline, options);
  if (!endpoints) return Fail(endpoints.error());
  stream.expires_at(deadline);
  const error_code ec =
      RunOp(ioc, [&](auto handler) { stream.async_connect(*endpoints, handler); });
  if (IsTimeout(ec)) return Fail(DialTimeout(options));
  if (ec) return Fail(absl::StrCat("connect to ", where, ": ", ec.message()));
  if (options.keepHostAddresses) cache.Keep(host, port, std::move(*endpoints));
  return DisableNagle(stream, where);
}

// Asks the HTTP proxy behind `stream` for a tunnel to `hostPort`.
Status OpenTunnel(net::io_context& ioc, beast::tcp_stream& stream, const Url& proxy,
                  const std::string& hostPort, const DialOptions& options) {
  http::request<http::empty_body> request(http::verb::connect, hostPort, 11);
  request.set(http::field::host, hostPort);
  if (proxy.User) {
    std::string credentials = PathUnescape(*proxy.User).value_or(*proxy.User);
    request.set(http::field::proxy_authorization, "Basic " + Base64(credentials));
  }
  error_code ec = RunOp(ioc, [&](auto handler) { http::async_write(stream, request, handler); });
  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  // An answer to CONNECT has no body; what follows belongs to the tunnel.
  parser.skip(true);
  if (!ec) {
    ec =
        RunOp(ioc, [&](auto handler) { http::async_read_header(stream, buffer, parser, handler); });
  }
  if (IsTimeout(ec)) return Fail(DialTimeout(options));
  if (ec) return Fail(absl::StrCat("proxy ", proxy.HostPort(), ": ", ec.message()));
  const auto& answer = parser.get();
  if (answer.result_int() != 200) {
    return Fail(absl::StrFormat("proxy %s refused the tunnel: %d %s", proxy.HostPort(),
                                answer.result_int(), std::string(answer.reason())));
  }
  return {};
}

// Handshake failures that mean the server did not answer with a valid
// upgrade.
bool IsBadHandshake(const error_code& ec) {
  static const auto& websocketCategory = make_error_code(websocket::error::no_upgrade).category();
  static const auto& httpCategory = make_error_code(http::error::bad_version).category();
  if (ec.category() == websocketCategory) return true;
  return ec.category() == httpCategory && ec != http::error::end_of_stream &&
         ec != http::error::partial_message;
}

template <typename NextLayer>
class WebSocketChannel final : public SendaroConnection::Channel {
 public:
  template <typename... Args>
  WebSocketChannel(IoContextLease ioc, std::shared_ptr<ssl::context> tls, PublishLimits limits,
                   Args&&... args)
      : lease_(std::move(ioc)), ioc_(&lease_.get()), tls_(std::move(tls)), limits_(limits) {
    ws_.emplace(std::forward<Args>(args)...);
  }

  // Leaves the io_context idle for the thread's next connection: every
  // handler of this connection has run, those that the stream's own
  // destruction hands over included, while the channel still stands.
  ~WebSocketChannel() override {
    cancel_.reset();
    (void)Close();
    ioc_->restart();
    ioc_->poll();
    ws_.reset();
    ioc_->restart();
    ioc_->poll();
  }

  // Makes a stop requested on `cancel` close the socket under whatever runs
  // on the io_context (the closing is handed to it: the stream is not
  // shareable between threads).
  void CancelOn(const std::stop_token& cancel) {
    if (!cancel.stop_possible()) return;
    cancel_.emplace(cancel, [this] { net::post(*ioc_, [this] { Abort(); }); });
  }

  websocket::stream<NextLayer>& ws() { return *ws_; }
  net::io_context& ioc() { return *ioc_; }

  // The opening handshake, bounded by the stream's expiry set by the caller.
  Status Handshake(const Url& url, const DialOptions& options) {
    ws_->set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
      request.set(http::field::user_agent, kUserAgent);
      request.set(http::field::connection, "Upgrade");
    }));
    ws_->auto_fragment(false);
    ws_->write_buffer_bytes(kFramePayloadBytes);
    ws_->text(true);
    websocket::response_type answer;
    error_code ec = RunOp(*ioc_, [&](auto handler) {
      ws_->async_handshake(answer, url.HostPort(), url.RequestTarget(), handler);
    });
    if (IsTimeout(ec)) return Fail(DialTimeout(options));
    if (IsBadHandshake(ec)) return Fail("websocket: bad handshake");
    if (ec == http::error::end_of_stream || ec == http::error::partial_message) {
      return Fail("the server closed the connection during the opening handshake");
    }
    if (ec) return Fail(ec.message());
    beast::get_lowest_layer(*ws_).expires_never();
    return {};
  }

  Status SendPieces(const core::MessageWriter& write) override {
    if (aborted_ || !ws_->is_open()) return Fail("websocket: the connection is closed");
    sendDeadline_ = Clock::now() + limits_.sendTotal;
    pending_.clear();
    sendError_.reset();
    Status written = write([this](std::string_view piece) { return Take(piece); });
    if (!sendError_ && written) (void)WriteFrame(true, pending_);
    pending_.clear();
    pending_.shrink_to_fit();
    if (sendError_) return Fail(*sendError_);
    if (!written) {
      // Part of the message may be on the wire: without its final frame the
      // receiver cannot take it for a whole message.
      Abort();
      return written;
    }
    return {};
  }

  Status Close() override {
    if (closed_) return closeStatus_;
    closed_ = true;
    if (ws_->is_open()) closeStatus_ = CloseHandshake();
    Abort();
    return closeStatus_;
  }

 private:
  // Takes the next piece of the message: whole frames go out as soon as the
  // text goes on past them, and the last frame's bytes wait in pending_ until
  // the end, when it goes out final. Only pending_'s bytes are ever copied.
  Status Take(std::string_view piece) {
    if (sendError_) return Fail(*sendError_);
    while (!piece.empty()) {
      if (pending_.size() == kFramePayloadBytes) {
        // More text follows, so the held frame is not the last one.
        TOVALO_RETURN_IF_ERROR(WriteFrame(false, pending_));
        pending_.clear();
      }
      if (pending_.empty() && piece.size() > kFramePayloadBytes) {
        TOVALO_RETURN_IF_ERROR(WriteFrame(false, piece.substr(0, kFramePayloadBytes)));
        piece.remove_prefix(kFramePayloadBytes);
        continue;
      }
      const size_t n = std::min(kFramePayloadBytes - pending_.size(), piece.size());
      pending_.append(piece.data(), n);
      piece.remove_prefix(n);
    }
    return {};
  }

  // Writes one frame of the message: the first call of a message makes a
  // text frame, the following ones continuation frames. Every frame has its
  // own stall deadline, within the message's. A failure closes the
  // connection and is kept for whatever the writer does next.
  Status WriteFrame(bool last, std::string_view payload) {
    auto& lowest = beast::get_lowest_layer(*ws_);
    const auto frameDeadline = std::min(Clock::now() + limits_.sendStall, sendDeadline_);
    lowest.expires_at(frameDeadline);
    error_code ec = RunOp(*ioc_, [&](auto handler) {
      ws_->async_write_some(last, net::buffer(payload.data(), payload.size()), handler);
    });
    lowest.expires_never();
    if (!ec) {
      sentBytes_ += payload.size();
      return {};
    }
    Abort();
    if (!IsTimeout(ec)) {
      sendError_ = "websocket: write: " + ec.message();
    } else if (frameDeadline == sendDeadline_) {
      sendError_ = "websocket: sending took longer than " + ShowDuration(limits_.sendTotal);
    } else {
      sendError_ = "websocket: the receiver took no data for " + ShowDuration(limits_.sendStall);
    }
    return Fail(*sendError_);
  }

  // Sends our close frame and waits for the receiver's, all of it (the
  // stream's teardown included) under one deadline: when it passes, the
  // socket is closed under whatever is still waiting, so that no read of the
  // raw socket can outlive it, on ws and wss alike.
  //
  // A close frame only answers ours when it comes after ours: a receiver
  // that shuts down (or refuses the message) sends its own close first and
  // may have dropped what we wrote. So reading starts before our close goes
  // out, and whatever the receiver sent while we were writing the message
  // is looked at first; a close found there fails the publish.
  Status CloseHandshake() {
    const auto wait = CloseWaitFor(limits_, sentBytes_);
    const auto deadline = Clock::now() + wait;
    auto& lowest = beast::get_lowest_layer(*ws_);
    lowest.expires_at(deadline);
    bool expired = false;
    net::steady_timer timer(*ioc_, deadline);
    timer.async_wait([&](error_code ec) {
      if (ec) return;
      expired = true;
      Abort();
    });
    // A data frame from the receiver is no answer: at most this much of it
    // is read (and dropped) while waiting for its close.
    ws_->read_message_max(kFramePayloadBytes * 16);
    ws_->control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close && !closeQueued_) closeFirst_ = true;
    });
    StartRead();
    // Whatever already arrived is read before our close frame is queued.
    ioc_->restart();
    ioc_->poll();

    closeEnded_ = true;
    if (!closeFirst_ && ws_->is_open()) {
      closeQueued_ = true;
      closeEnded_ = false;
      ws_->async_close(websocket::close_code::normal, [this](error_code ec) {
        closeError_ = ec;
        closeEnded_ = true;
      });
    }
    ioc_->restart();
    while (!closeFirst_ && !(readEnded_ && closeEnded_) && ioc_->run_one() > 0) {
    }
    timer.cancel();
    if (closeFirst_) Abort();
    ioc_->restart();
    ioc_->poll();
    lowest.expires_never();
    ws_->control_callback();

    // What the receiver said, if it said anything: any code but a normal
    // closure or "going away" in answer to ours means it did not take the
    // message as it should.
    const websocket::close_reason& answer = ws_->reason();
    const auto code = static_cast<std::uint16_t>(answer.code);
    std::string reason(answer.reason.data(), answer.reason.size());
    const std::string shownReason = reason.empty() ? "" : " (\"" + absl::CHexEscape(reason) + "\")";
    if (closeFirst_) {
      return Fail(absl::StrCat("websocket: the receiver closed the connection first with code ",
                               code, shownReason, "; the message may not have been taken"));
    }
    if (code != websocket::close_code::none) {
      if (code == websocket::close_code::normal || code == websocket::close_code::going_away) {
        return {};
      }
      return Fail(absl::StrCat("websocket: the receiver closed the connection with code ", code,
                               shownReason));
    }
    if (expired || IsTimeout(closeError_) || IsTimeout(readError_)) {
      return Fail("websocket: the receiver did not answer the close within " + ShowDuration(wait));
    }
    // The read's error says why the connection ended; the close's is only
    // "aborted" when the read ended it.
    error_code ended = readError_;
    if (!ended || ended == net::error::operation_aborted || ended == websocket::error::closed) {
      ended = closeError_;
    }
    if (ended && ended != net::error::operation_aborted && ended != websocket::error::closed) {
      return Fail("websocket: the connection ended before the receiver answered the close: " +
                  ended.message());
    }
    return Fail("websocket: the connection ended before the receiver answered the close");
  }

  // Reads (and drops) what the receiver sends until the read ends in an
  // error: the close, the end of the stream or an abort.
  void StartRead() {
    readBuffer_.clear();
    ws_->async_read(readBuffer_, [this](error_code ec, size_t) {
      if (!ec) {
        StartRead();
        return;
      }
      readError_ = ec;
      readEnded_ = true;
    });
  }

  void Abort() {
    aborted_ = true;
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  // The io_context, lent by the thread that opened the connection: declared
  // first, so that it outlives the stream and every handler of it.
  IoContextLease lease_;
  net::io_context* ioc_;
  std::shared_ptr<ssl::context> tls_;
  PublishLimits limits_;
  // The message bytes handed to the socket, which the receiver must read
  // before it sees our close frame.
  size_t sentBytes_ = 0;
  // The message being sent: its deadline, its held-back frame and the first
  // failure of writing it.
  Clock::time_point sendDeadline_;
  std::string pending_;
  std::optional<std::string> sendError_;
  // The close: what the receiver sends meanwhile (dropped), how reading it
  // ended, whether our close frame was queued and whether the receiver's
  // came before it.
  beast::flat_buffer readBuffer_;
  bool readEnded_ = false;
  error_code readError_;
  bool closeQueued_ = false;
  bool closeFirst_ = false;
  bool closeEnded_ = true;
  error_code closeError_;
  // Last, so that it goes first: no stop reaches a channel being destroyed.
  std::optional<std::stop_callback<std::function<void()>>> cancel_;
  // Destroyed first of all, in the destructor, so that what its destruction
  // hands over runs before the io_context goes back to the thread.
  std::optional<websocket::stream<NextLayer>> ws_;
  bool closed_ = false;
  // The socket was closed under the stream: nothing more can be sent.
  bool aborted_ = false;
  Status closeStatus_;
};

using PlainChannel = WebSocketChannel<beast::tcp_stream>;
using TlsChannel = WebSocketChannel<ssl::stream<beast::tcp_stream>>;

Result<std::shared_ptr<ssl::context>> MakeTlsContext(const DialOptions& options) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  // TLS 1.2 or later only.
  tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                   ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  error_code ec;
  const TlsSettings* settings = options.tls.get();
  if (settings == nullptr || !settings->CaOnly) {
    tls->set_default_verify_paths(ec);
    if (ec) return Fail("tls: cannot load the trusted root certificates: " + ec.message());
  }
  if (!options.extraRootsFile.empty()) {
    tls->load_verify_file(options.extraRootsFile, ec);
    if (ec) return Fail("tls: cannot load the extra root certificates: " + ec.message());
  }
  tls->set_verify_mode(ssl::verify_peer);
  if (settings == nullptr) return tls;
  // The files were read and checked when the pipeline file loaded.
  SSL_CTX_set_default_passwd_cb(
      tls->native_handle(), +[](char*, int, int, void*) { return 0; });
  if (!settings->CaPem.empty()) {
    tls->add_certificate_authority(net::buffer(settings->CaPem), ec);
    if (ec) return Fail("tls: cannot load sendaroTls.caFile: " + ec.message());
  }
  if (!settings->CertPem.empty()) {
    tls->use_certificate_chain(net::buffer(settings->CertPem), ec);
    if (ec) return Fail("tls: cannot load sendaroTls.certFile: " + ec.message());
  }
  if (!settings->KeyPem.empty()) {
    tls->use_private_key(net::buffer(settings->KeyPem), ssl::context::pem, ec);
    if (ec) return Fail("tls: cannot load sendaroTls.keyFile: " + ec.message());
  }
  if (settings->MinVersion == TlsVersion::k13) {
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_3_VERSION);
  }
  if (settings->InsecureSkipVerify) tls->set_verify_mode(ssl::verify_none);
  return tls;
}

// What keeps the contexts and sessions of distinct settings apart.
std::string SettingsKey(const DialOptions& options) {
  return absl::StrCat(options.extraRootsFile, " ", options.tls ? TlsIdentity(*options.tls) : "");
}

// The TLS set-up that the queue's connections share, and the sessions of
// earlier connections by server. Loading the trusted roots reads and parses
// every certificate of the system's store, and a full handshake costs an
// exchange of keys and a certificate check: a connection to a server met
// before takes the shared context and resumes that server's session.
//
// Made on first use and never destroyed: connections of runs may still end
// while the process exits.
class TlsCache {
 public:
  static TlsCache& Get() {
    static TlsCache* const cache = new TlsCache;
    return *cache;
  }

  // The shared context for `options`, made on first use; a failure to make
  // it is not kept, so the next connection tries again.
  Result<std::shared_ptr<ssl::context>> Context(const DialOptions& options) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string key = SettingsKey(options);
    auto found = contexts_.find(key);
    if (found != contexts_.end()) return found->second;
    TOVALO_ASSIGN_OR_RETURN(std::shared_ptr<ssl::context> made, MakeTlsContext(options));
    SSL_CTX* handle = made->native_handle();
    // Sessions are kept here, by server, not in OpenSSL's own cache, which a
    // client never looks up by itself.
    SSL_CTX_set_session_cache_mode(handle,
                                   SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(handle, &TlsCache::NewSession);
    contexts_.emplace(key, made);
    return made;
  }

  // Before the handshake of `ssl` with `server` (its name or address, port
  // and the roots it is checked against): resume the latest session with it.
  void Prepare(SSL* ssl, std::string server) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = sessions_.find(server);
    if (found != sessions_.end()) SSL_set_session(ssl, found->second);
    SSL_set_ex_data(ssl, ServerIndex(), new std::string(std::move(server)));
  }

 private:
  TlsCache() = default;

  // Where an SSL keeps the server its sessions belong to; freed with the SSL.
  static int ServerIndex() {
    static const int index = SSL_get_ex_new_index(
        0, nullptr, nullptr, nullptr, [](void*, void* server, CRYPTO_EX_DATA*, int, long, void*) {
          delete static_cast<std::string*>(server);
        });
    return index;
  }

  // OpenSSL's call for each new session (after the handshake, or later for
  // the tickets of TLS 1.3): keep it as the server's latest.
  static int NewSession(SSL* ssl, SSL_SESSION* session) {
    const auto* server = static_cast<const std::string*>(SSL_get_ex_data(ssl, ServerIndex()));
    if (server == nullptr) return 0;
    TlsCache& cache = Get();
    std::lock_guard<std::mutex> lock(cache.mutex_);
    // Servers are the queues of the pipeline file: few. A bound keeps a file
    // of thousands of distinct ones from growing this without end.
    constexpr size_t kMaxServers = 1024;
    if (cache.sessions_.size() >= kMaxServers && !cache.sessions_.contains(*server)) {
      for (auto& [name, kept] : cache.sessions_) SSL_SESSION_free(kept);
      cache.sessions_.clear();
    }
    SSL_SESSION*& kept = cache.sessions_[*server];
    if (kept != nullptr) SSL_SESSION_free(kept);
    kept = session;
    return 1;  // the reference is ours now
  }

  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<ssl::context>> contexts_;
  std::map<std::string, SSL_SESSION*> sessions_;
};

// With settings, a handshake the server refused (an alert about our
// certificate or the version) in words that name the cause; nullopt
// otherwise. With TLS 1.3 the refusal of a client certificate comes only
// after the handshake, at the first read.
std::optional<std::string> NamedTlsRefusal(const TlsSettings* settings, const std::string& detail) {
  if (settings == nullptr) return std::nullopt;
  const TlsRefusal refused = RefusalIn(detail);
  if (refused == TlsRefusal::kVersion) {
    return absl::StrFormat(
        "tls: the server does not speak TLS %s or later (sendaroTls.minVersion) (%s)",
        std::string(TlsVersionName(settings->MinVersion)), detail);
  }
  if (refused == TlsRefusal::kNone) return std::nullopt;
  if (settings->CertPem.empty()) {
    return absl::StrFormat(
        "tls: the server refused the connection without a client certificate "
        "(sendaroTls.certFile and sendaroTls.keyFile) (%s)",
        detail);
  }
  return absl::StrFormat("tls: the server refused the client certificate (%s)", detail);
}

// The TLS handshake with the server named `hostname`: its name goes out as
// the server name (unless it is an address) and the certificate must be valid
// for it and chain to a trusted root.
Status TlsHandshake(TlsChannel& channel, const std::string& hostname, const std::string& port,
                    const DialOptions& options) {
  auto& stream = channel.ws().next_layer();
  SSL* handle = stream.native_handle();
  X509_VERIFY_PARAM* param = SSL_get0_param(handle);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  error_code addressError;
  net::ip::make_address(hostname, addressError);
  bool isAddress = !addressError;
  const TlsSettings* settings = options.tls.get();
  // A serverName stands in for an address: sent and checked in its place.
  const std::string& checked = isAddress && settings != nullptr && !settings->ServerName.empty()
                                   ? settings->ServerName
                                   : hostname;
  if (&checked != &hostname) isAddress = false;
  if (settings != nullptr && settings->InsecureSkipVerify) {
    if (!isAddress) SSL_set_tlsext_host_name(handle, checked.c_str());
  } else if (isAddress) {
    X509_VERIFY_PARAM_set1_ip_asc(param, checked.c_str());
  } else {
    SSL_set_tlsext_host_name(handle, checked.c_str());
    X509_VERIFY_PARAM_set1_host(param, checked.c_str(), checked.size());
  }
  TlsCache::Get().Prepare(handle, absl::StrCat(hostname, " ", port, " ", SettingsKey(options)));
  error_code ec = RunOp(channel.ioc(), [&](auto handler) {
    stream.async_handshake(ssl::stream_base::client, handler);
  });
  if (IsTimeout(ec)) return Fail(DialTimeout(options));
  if (ec) {
    long verify = SSL_get_verify_result(handle);
    if (verify != X509_V_OK && settings != nullptr) {
      return Fail(absl::StrFormat("tls: certificate verification failed: %s (%s)",
                                  std::string(CertificateCause(verify)),
                                  X509_verify_cert_error_string(verify)));
    }
    if (verify != X509_V_OK) {
      return Fail(
          absl::StrCat("tls: certificate verify failed: ", X509_verify_cert_error_string(verify)));
    }
    if (auto named = NamedTlsRefusal(settings, ec.message())) return Fail(*named);
    return Fail("tls: handshake failed: " + ec.message());
  }
  return {};
}

// Opens TCP to the target or, with a proxy, to the proxy and a tunnel
// through it.
Status ConnectTransport(net::io_context& ioc, beast::tcp_stream& stream, const Url& url,
                        const std::string& port, const std::optional<Url>& proxy,
                        Clock::time_point deadline, const DialOptions& options) {
  if (!proxy) return ConnectTcp(ioc, stream, url.Hostname(), port, deadline, options);
  std::string proxyPort = proxy->Port.empty() ? "80" : proxy->Port;
  if (auto s = ConnectTcp(ioc, stream, proxy->Hostname(), proxyPort, deadline, options); !s) {
    return Fail("proxy: " + s.error().message());
  }
  std::string target = absl::StrCat(url.Host, ":", port);
  return OpenTunnel(ioc, stream, *proxy, target, options);
}

Result<SendaroConnection> Dial(const Url& url, const DialOptions& options) {
  if ((url.Scheme != "ws" && url.Scheme != "wss") || url.User || url.Host.empty()) {
    return Fail("malformed ws or wss URL");
  }
  bool secure = url.Scheme == "wss";
  std::string port = url.Port.empty() ? (secure ? "443" : "80") : url.Port;
  int portNumber = 0;
  auto [end, parseError] = std::from_chars(port.data(), port.data() + port.size(), portNumber);
  if (parseError != std::errc() || end != port.data() + port.size() || portNumber < 1 ||
      portNumber > 65535) {
    return Fail(absl::StrFormat("invalid port %s", port));
  }
  auto proxy = ProxyFor(url.Scheme, url.Host);
  if (!proxy) return Fail(proxy.error());

  // The deadline runs from here: resolving, connecting, the proxy's tunnel,
  // TLS and the opening handshake all count against it. The streams are made
  // in place inside their channel: the io_context must outlive every stream
  // and every handler of it.
  auto deadline = Clock::now() + options.limits.dial;
  auto ioc = IoContextLease::Take();
  if (!ioc) return Fail(ioc.error());
  net::io_context& context = ioc->get();

  if (!secure) {
    auto channel =
        std::make_unique<PlainChannel>(std::move(*ioc), nullptr, options.limits, context);
    channel->CancelOn(options.cancel);
    auto& tcp = beast::get_lowest_layer(channel->ws());
    if (auto s = ConnectTransport(context, tcp, url, port, *proxy, deadline, options); !s) {
      return Fail(s.error());
    }
    if (auto s = channel->Handshake(url, options); !s) return Fail(s.error());
    return SendaroConnection(std::move(channel));
  }

  auto tls = TlsCache::Get().Context(options);
  if (!tls) return Fail(tls.error());
  ssl::context& tlsContext = **tls;
  auto channel = std::make_unique<TlsChannel>(std::move(*ioc), std::move(*tls), options.limits,
                                              context, tlsContext);
  channel->CancelOn(options.cancel);
  auto& tcp = beast::get_lowest_layer(channel->ws());
  if (auto s = ConnectTransport(context, tcp, url, port, *proxy, deadline, options); !s) {
    return Fail(s.error());
  }
  if (auto s = TlsHandshake(*channel, url.Hostname(), port, options); !s) return Fail(s.error());
  if (auto s = channel->Handshake(url, options); !s) {
    if (auto named = NamedTlsRefusal(options.tls.get(), s.error().message())) return Fail(*named);
    return Fail(s.error());
  }
  return SendaroConnection(std::move(channel));
}

}  // namespace

SendaroConnection::SendaroConnection(std::unique_ptr<Channel> channel)
    : channel_(std::move(channel)) {}
SendaroConnection::SendaroConnection(SendaroConnection&&) noexcept = default;
SendaroConnection& SendaroConnection::operator=(SendaroConnection&&) noexcept = default;
SendaroConnection::~SendaroConnection() = default;

std::chrono::milliseconds CloseWaitFor(const PublishLimits& limits, size_t sentBytes) {
  constexpr double kMiB = 1 << 20;
  const auto extra = std::chrono::milliseconds(static_cast<std::int64_t>(
      static_cast<double>(limits.closeWaitPerMiB.count()) * static_cast<double>(sentBytes) / kMiB));
  const auto wait = limits.closeWait + extra;
  return std::max(limits.closeWait, std::min(wait, limits.sendTotal));
}

Status SendaroConnection::Send(std::string_view text) {
  return SendPieces([text](const core::TextSink& sink) { return sink(text); });
}

Status SendaroConnection::SendPieces(const core::MessageWriter& write) {
  if (!channel_) return Fail("websocket: the connection is closed");
  return channel_->SendPieces(write);
}

Status SendaroConnection::Close() {
  if (!channel_) return {};
  return channel_->Close();
}

Result<Url> SendaroTargetUrl(const std::string& sendaroUrl, const Value& authData,
                             const std::string& messageType) {
  auto url = ParseUrl(sendaroUrl);
  if (!url) return Fail(url.error());
  // The name is one segment under /send/, whatever it holds: every byte
  // outside the unreserved set is escaped ("/" too), and a name of dots
  // alone is escaped whole, so that neither "a/b" nor ".." can reach a path
  // beside or above /send/.
  std::string segment = QueryEscape(messageType);
  absl::StrReplaceAll({{"+", "%20"}}, &segment);
  if (messageType == "." || messageType == "..") absl::StrReplaceAll({{".", "%2E"}}, &segment);
  url->Path = "/send/" + messageType;
  url->EscapedPath = "/send/" + segment;
  std::vector<std::pair<std::string, std::string>> pairs;
  if (authData.isMap()) {
    for (const auto& entry : authData.entries()) {
      pairs.emplace_back(std::string(entry.key()), core::TextForm(entry.value()));
    }
  }
  if (pairs.empty()) {
    url->RawQuery.reset();
  } else {
    url->RawQuery = EncodeForm(std::move(pairs));
  }
  return url;
}

Status PrepareTlsContext(const DialOptions& options) {
  TOVALO_ASSIGN_OR_RETURN(std::shared_ptr<ssl::context> made, TlsCache::Get().Context(options));
  (void)made;
  return {};
}

Result<SendaroConnection> ConnectToSendaro(const std::string& sendaroUrl, const Value& authData,
                                           const std::string& messageType) {
  return ConnectToSendaro(sendaroUrl, authData, messageType, DialOptions{});
}

Result<SendaroConnection> ConnectToSendaro(const std::string& sendaroUrl, const Value& authData,
                                           const std::string& messageType,
                                           const DialOptions& options) {
  auto url = SendaroTargetUrl(sendaroUrl, authData, messageType);
  if (!url) return Fail(url.error());
  auto connection = Dial(*url, options);
  if (!connection) return Fail("dial: " + connection.error().message());
  return connection;
}

}  // namespace tovalo::net
