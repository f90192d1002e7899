#include "metrics/server.h"

#include <chrono>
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

// Connections open at the moment; only the server's thread touches it.
struct OpenCount {
  int value = 0;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, const Handler& handler, const ServerLimits& limits, OpenCount& open)
      : stream_(std::move(socket)), handler_(handler), limits_(limits), open_(open) {
    ++open_.value;
    parser_.header_limit(static_cast<std::uint32_t>(limits_.maxHeaderBytes));
    parser_.body_limit(0);
  }
  ~Session() { --open_.value; }

  void Start() {
    stream_.expires_after(absl::ToChronoNanoseconds(limits_.readTimeout));
    http::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

 private:
  void onRead(beast::error_code error) {
    if (error == beast::error::timeout || error == http::error::end_of_stream ||
        error == asio::error::eof || error == asio::error::operation_aborted) {
      return;  // the peer gave up or stalled: nothing to answer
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
    response_.result(reply.status);
    response_.version(11);
    response_.set(http::field::content_type, reply.contentType);
    if (allowGet) response_.set(http::field::allow, "GET");
    response_.keep_alive(false);
    response_.body() = std::move(reply.body);
    response_.prepare_payload();
    stream_.expires_after(absl::ToChronoNanoseconds(limits_.writeTimeout));
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::string_body> response_;
  const Handler& handler_;
  const ServerLimits& limits_;
  OpenCount& open_;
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
      if (open.value < limits.maxConnections) {
        std::make_shared<Session>(std::move(socket), handler, limits, open)->Start();
      }
      // A connection past the bound is closed as `socket` goes.
      Accept();
    });
  }

  const Handler handler;
  const ServerLimits limits;
  OpenCount open;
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
