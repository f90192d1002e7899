#include "metrics/server.h"

#include <chrono>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "absl/strings/str_cat.h"
#include "boost/asio/io_context.hpp"
#include "boost/asio/ip/tcp.hpp"
#include "boost/asio/ip/v6_only.hpp"
#include "boost/asio/steady_timer.hpp"
#include "boost/beast/core.hpp"
#include "boost/beast/http.hpp"

namespace tovalo::metrics {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

class Session;

// The connections open at the moment, oldest first; only the server's
// thread touches them.
struct OpenSessions {
  std::list<std::weak_ptr<Session>> sessions;
  int count = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, const ServerLimits& limits,
          OpenSessions& open)
      : stream_(std::move(socket)), handler_(handler), limits_(limits), open_(open) {
    ++open_.count;
    parser_.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser_.body_limit(0);
  }
  ~Session() {
    if (counted_) --open_.count;
  }

  void Start() {
    stream_.expires_after(absl::ToChronoNanoseconds(limits_.readTimeout));
    http::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

  // Still waiting for its request: it can make room for another.
  bool waiting() const { return waiting_; }
  // Closes the connection under its read; from now on it no longer counts.
  void Evict() {
    if (counted_) --open_.count;
    counted_ = false;
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void onRead(beast::error_code error) {
    waiting_ = false;
    if (error == beast::error::timeout || error == http::error::end_of_stream ||
        error == asio::error::eof || error == asio::error::operation_aborted ||
        error == asio::error::bad_descriptor) {
      return;  // the peer gave up or stalled, or its place was taken: nothing to answer
    }
    if (error) {
      Reply refused{.status = 400, .body = "bad request\n"};
      answer(std::move(refused), false);
      return;
    }
    const auto& request = parser_.get();
    if (request.method() != http::verb::get) {
      answer(Reply{.status = 405, .body = "method not allowed\n"}, true);
      return;
    }
    std::string_view path(request.target().data(), request.target().size());
    path = path.substr(0, path.find('?'));
    answer(handler_(path), false);
  }

  void answer(Reply reply, bool allowGet) {
    if (reply.pieces) {
      answerInPieces(std::move(reply));
      return;
    }
    response_.result(reply.status);
    response_.version(11);
    response_.set(http::field::content_type, reply.contentType);
    if (allowGet) response_.set(http::field::allow, "GET");
    response_.keep_alive(false);
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    stream_.expires_after(absl::ToChronoNanoseconds(limits_.writeTimeout));
    http::async_write(
        stream_, response_,
        [self = shared_from_this()](beast::error_code, std::size_t) { self->finish(); });
  }

  // The header, then one piece at a time: the next piece is made when the
  // last one has been handed to the socket.
  void answerInPieces(Reply reply) {
    pieces_ = std::move(reply.pieces);
    streamed_.result(reply.status);
    streamed_.version(11);
    streamed_.set(http::field::content_type, reply.contentType);
    streamed_.keep_alive(false);
    streamed_.chunked(true);
    streamed_.body().data = nullptr;
    streamed_.body().more = true;
    serializer_.emplace(streamed_);
    // One limit for the whole answer, as for any other.
    stream_.expires_after(absl::ToChronoNanoseconds(limits_.writeTimeout));
    http::async_write_header(stream_, *serializer_,
                             [self = shared_from_this()](beast::error_code error, std::size_t) {
                               if (error) return self->finish();
                               self->writeNextPiece();
                             });
  }

  void writeNextPiece() {
    const bool more = pieces_(piece_);
    streamed_.body().data = more ? piece_.data() : nullptr;
    streamed_.body().size = more ? piece_.size() : 0;
    streamed_.body().more = more;
    http::async_write(stream_, *serializer_,
                      [self = shared_from_this(), more](beast::error_code error, std::size_t) {
                        // The piece is written and the serializer asks for the next.
                        if (error == http::error::need_buffer) error = {};
                        if (error || !more) return self->finish();
                        self->writeNextPiece();
                      });
  }

  void finish() {
    pieces_ = nullptr;
    std::string().swap(piece_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> response_;
  std::function<bool(std::string&)> pieces_;
  std::string piece_;
  http::response<http::buffer_body> streamed_;
  std::optional<http::response_serializer<http::buffer_body>> serializer_;
  const Handler& handler_;
  const ServerLimits& limits_;
  OpenSessions& open_;
  bool waiting_ = true;
  bool counted_ = true;
};

}  // namespace

struct Server::Impl {
  Impl(Handler h, ServerLimits l) : handler(std::move(h)), limits(l) {}
  ~Impl() {
    ioc.stop();
    if (thread.joinable()) thread.join();
  }

  void Accept() {
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        // Out of descriptors, most likely: try again a little later rather
        // than spin on the same failure.
        retry.expires_after(std::chrono::milliseconds(100));
        retry.async_wait([this](beast::error_code waited) {
          if (!waited) Accept();
        });
        return;
      }
      open.sessions.remove_if([](const std::weak_ptr<Session>& s) { return s.expired(); });
      if (open.count >= limits.maxConnections) MakeRoom();
      if (open.count < limits.maxConnections) {
        auto session = std::make_shared<Session>(std::move(socket), handler, limits, open);
        open.sessions.push_back(session);
        session->Start();
      }
      // A connection past the bound is closed as `socket` goes.
      Accept();
    });
  }

  // Closes the oldest connection that still waits for its request.
  void MakeRoom() {
    for (auto it = open.sessions.begin(); it != open.sessions.end(); ++it) {
      std::shared_ptr<Session> session = it->lock();
      if (session && session->waiting()) {
        session->Evict();
        open.sessions.erase(it);
        return;
      }
    }
  }

  const Handler handler;
  const ServerLimits limits;
  OpenSessions open;
  asio::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  asio::steady_timer retry{ioc};
  // Read once before the thread starts: the acceptor is the thread's alone.
  uint16_t port = 0;
  std::thread thread;
};

Server::Server(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Server::~Server() = default;

uint16_t Server::port() const { return impl_->port; }

Result<std::unique_ptr<Server>> Server::Start(const ListenAddress& address, Handler handler,
                                              ServerLimits limits) {
  auto impl = std::make_unique<Impl>(std::move(handler), limits);
  const auto fail = [&address](const beast::error_code& error) {
    return Fail(absl::StrCat("cannot listen on ", address.ToString(), ": ", error.message()));
  };
  beast::error_code error;
  const asio::ip::address ip = asio::ip::make_address(address.host, error);
  if (error) return fail(error);
  const tcp::endpoint endpoint(ip, address.port);
  tcp::acceptor& acceptor = impl->acceptor;
  if (acceptor.open(endpoint.protocol(), error); error) return fail(error);
  // Only this address: an IPv6 wildcard does not take IPv4 as well.
  if (ip.is_v6()) acceptor.set_option(asio::ip::v6_only(true), error);
  acceptor.set_option(asio::socket_base::reuse_address(true), error);
  if (acceptor.bind(endpoint, error); error) return fail(error);
  if (acceptor.listen(asio::socket_base::max_listen_connections, error); error) return fail(error);
  impl->port = acceptor.local_endpoint(error).port();
  impl->Accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->ioc.run(); });
  return std::unique_ptr<Server>(new Server(std::move(impl)));
}

}  // namespace tovalo::metrics
