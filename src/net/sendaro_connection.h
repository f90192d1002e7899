#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/build_info.h"
#include "core/error.h"
#include "core/text_sink.h"
#include "core/value.h"
#include "net/tls_settings.h"
#include "net/url.h"

namespace tovalo::net {

// Time limits of one queue connection. The defaults are the service's; tests
// shorten them.
struct PublishLimits {
  // Resolving, connecting (through a proxy when one is set), the TLS handshake
  // and the WebSocket opening handshake together.
  std::chrono::milliseconds dial{std::chrono::seconds(45)};
  // Sending: the receiver must take each 4096-byte frame within `sendStall`,
  // and the whole message within `sendTotal`. A receiver that stops reading
  // therefore holds a run for at most `sendStall`.
  std::chrono::milliseconds sendStall{std::chrono::seconds(30)};
  std::chrono::milliseconds sendTotal{std::chrono::minutes(10)};
  // After the message: how long the close frame and the receiver's answer to
  // it may take before the socket is simply closed. The receiver sees our
  // close frame only after the rest of the message, which can still be in
  // flight in the socket buffers when sending ends: the wait grows by
  // `closeWaitPerMiB` for every MiB sent (see CloseWaitFor).
  std::chrono::milliseconds closeWait{std::chrono::seconds(2)};
  std::chrono::milliseconds closeWaitPerMiB{std::chrono::seconds(1)};
};

// How long the close may take after `sentBytes` were sent: closeWait plus
// closeWaitPerMiB for every MiB (in proportion), at most sendTotal (never less
// than closeWait). 2s for a small message, 12s after 10 MiB.
[[nodiscard]] std::chrono::milliseconds CloseWaitFor(const PublishLimits& limits, size_t sentBytes);

// How a connection is opened. Not a user setting: the service always uses
// the defaults; tests change them.
struct DialOptions {
  PublishLimits limits;
  // A PEM file of extra trusted root certificates, added to the system's.
  std::string extraRootsFile;
  // The pipeline's "sendaroTls" for a wss queue (net/tls_settings.h);
  // nullptr: the system's authorities and the defaults. One TLS context is
  // made per distinct settings and shared by their connections; sessions are
  // resumed per server and settings. With settings, a refused certificate
  // fails with "tls: certificate verification failed: <expired | not valid
  // yet | unknown authority | name mismatch | refused> (<detail>)".
  std::shared_ptr<const TlsSettings> tls;
  // When a stop is requested on it, whatever the connection is doing (opening,
  // sending, closing) ends at once with an error and the socket is closed:
  // the caller gave up on it. No stop when not set.
  std::stop_token cancel;
  // Whether the addresses of a host name are kept for later connections
  // (HostCache::Queues, 60 s). Off, every connection looks its name up: for
  // tests whose connections must each start the lookup's thread.
  bool keepHostAddresses = true;
};

// The largest payload of one frame: longer messages go as a text frame and
// continuation frames of this size, the last one shorter.
inline constexpr size_t kFramePayloadBytes = 4096;

// One open WebSocket client connection to a Sendaro instance. It carries one
// message: Send, then Close (or let the destructor close it). Not shareable
// between threads.
class SendaroConnection {
 public:
  class Channel;

  explicit SendaroConnection(std::unique_ptr<Channel> channel);
  SendaroConnection(SendaroConnection&&) noexcept;
  SendaroConnection& operator=(SendaroConnection&&) noexcept;
  // Closes the connection as Close does.
  ~SendaroConnection();

  // Sends `text` as one masked text message: one final frame up to 4096
  // bytes, else 4096-byte frames, the first a text frame and the rest
  // continuation frames, the last one final. Fails with
  //   "websocket: the receiver took no data for <sendStall>"
  //   "websocket: sending took longer than <sendTotal>"
  //   "websocket: write: <system error>"   (reset, broken pipe, ...)
  // After a failure the connection is closed.
  [[nodiscard]] Status Send(std::string_view text);

  // Sends one message whose text `write` hands to the sink it is given, in
  // pieces of any size, so that the whole text is never held here: at most
  // one frame. The frames on the wire are exactly those Send makes of the
  // whole text; a 4096-byte frame is held back until more text follows, so
  // the last one goes out final when `write` returns. `write` is called once.
  // Fails with Send's errors (the sink returns them to `write` as well), or
  // with the error of `write`, and then the connection is closed without a
  // final frame: the receiver never sees a message cut short as whole.
  [[nodiscard]] Status SendPieces(const core::MessageWriter& write);

  // Sends a close frame (normal closure), waits up to CloseWaitFor(the bytes
  // sent) for the receiver's close frame and the end of the stream, then
  // closes the socket; whatever the receiver does, it returns within that
  // wait. The receiver's
  // close answers whether it took the message, so it decides the outcome:
  //   1000 or 1001        success (also when the receiver then keeps TCP open)
  //   any other code      "websocket: the receiver closed the connection with
  //                        code <code> (\"<reason>\")"
  //   a close that was already there before ours went out (the receiver
  //   started the closing, whatever its code)
  //                       "websocket: the receiver closed the connection first
  //                        with code <code> (\"<reason>\"); the message may
  //                        not have been taken"
  //   no close frame      "websocket: the connection ended before the receiver
  //                        answered the close[: <system error>]" or
  //                       "websocket: the receiver did not answer the close
  //                        within <the wait>"
  // Safe to call more than once; later calls return the first outcome.
  [[nodiscard]] Status Close();

 private:
  std::unique_ptr<Channel> channel_;
};

// The URL ConnectToSendaro connects to: `sendaroUrl` with its path replaced
// by "/send/<messageType>" and its query by the form-encoded text forms of
// `authData` (no query at all when authData is empty or not a map). The name
// is written as one segment: every byte outside A-Z a-z 0-9 "-._~" as "%XX"
// ("/" too), and the names "." and ".." as "%2E" and "%2E%2E", so no name
// addresses a path outside /send/. Fails with the URL parser's error.
[[nodiscard]] Result<Url> SendaroTargetUrl(const std::string& sendaroUrl, const Value& authData,
                                           const std::string& messageType);

// Opens a WebSocket connection for `messageType` to the Sendaro instance at
// `sendaroUrl`, with `authData` as the query.
//
// "ws" connects over TCP (port 80 unless given), "wss" over TLS (port 443)
// with the host as server name and the certificate checked against the
// system's trusted roots and the host name. The proxy that ProxyFor
// (net/proxy.h) decides for "ws" or "wss" and the host, if any, is used
// through a CONNECT tunnel; loopback hosts never go through a proxy.
//
// Errors: the URL parser's error; otherwise "dial: <reason>", with
// "malformed ws or wss URL" for another scheme, a user part or no host,
// "websocket: bad handshake" for an answer that is not a valid upgrade, and
// "opening the connection took longer than 45s" when the limit passes.
// The auth data never appears in an error: errors that name the target name
// only its host and port.
[[nodiscard]] Result<SendaroConnection> ConnectToSendaro(const std::string& sendaroUrl,
                                                         const Value& authData,
                                                         const std::string& messageType);
[[nodiscard]] Result<SendaroConnection> ConnectToSendaro(const std::string& sendaroUrl,
                                                         const Value& authData,
                                                         const std::string& messageType,
                                                         const DialOptions& options);

// Makes now the TLS context that wss connections with `options` share (see
// DialOptions::tls), so that loading the pipeline file, not the first run,
// reads the system's authorities and takes the settings' certificates. Fails
// with the context's error ("tls: cannot load ...").
[[nodiscard]] Status PrepareTlsContext(const DialOptions& options);

// The user-agent header of the opening handshake.
inline constexpr std::string_view kUserAgent = core::kUserAgent;

}  // namespace tovalo::net
