#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/error.h"
#include "metrics/listen_address.h"

namespace tovalo::metrics {

// One answer of the server.
struct Reply {
  unsigned status = 200;
  std::string contentType = "text/plain; charset=utf-8";
  std::string body = {};
  // When set, the body instead: each call sets its argument to the next
  // piece, false once there is none. The answer is written as it is made
  // (chunked), the next piece made only once the last one is on its way, so
  // that a large answer is never held whole, and a peer that reads slowly
  // holds one piece. Called on the server's thread.
  std::function<bool(std::string& piece)> pieces = nullptr;
};

// Answers a GET of `path` (the target without its query). Called on the
// server's thread: it must be quick.
using Handler = std::function<Reply(std::string_view path)>;

// The bounds of the server. A scraper that stalls holds one connection for
// at most readTimeout + writeTimeout. When maxConnections are open, a new
// connection takes the place of the oldest one still waiting for its
// request (which is closed); when every one is being answered, the new one
// is closed at once. So peers that connect and send nothing can never keep
// a scraper, or a liveness probe, out.
struct ServerLimits {
  size_t maxHeaderBytes = 8 * 1024;                 // request line and header fields
  absl::Duration readTimeout = absl::Seconds(3);    // to receive the whole request
  absl::Duration writeTimeout = absl::Seconds(10);  // to hand over the whole answer
  int maxConnections = 16;
};

// Server
//
// A small HTTP/1.1 server on a thread of its own, for the metrics and health
// endpoint. Every connection carries one request: only GET is answered
// (anything else gets 405 with "Allow: GET"), a request with a body or with
// header fields past maxHeaderBytes gets 400, and the connection is closed
// after the answer. All connections are served without blocking one another,
// so a peer that never sends or never reads delays nobody else.
class Server {
 public:
  // Listens on exactly `address` (port 0: one the system picks) and serves
  // with `handler`. Fails with "cannot listen on <address>: <reason>" when the
  // address cannot be bound (in use, not an address of this machine).
  [[nodiscard]] static Result<std::unique_ptr<Server>> Start(const ListenAddress& address,
                                                             Handler handler,
                                                             ServerLimits limits = {});
  // Stops listening, drops every connection and joins the thread.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The port listened on.
  [[nodiscard]] uint16_t port() const;

 private:
  struct Impl;
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovalo::metrics
