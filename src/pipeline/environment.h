#pragma once

#include <memory>
#include <stop_token>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "core/clock.h"
#include "core/decode_memory.h"
#include "core/error.h"
#include "core/text_sink.h"
#include "core/value.h"
#include "net/sendaro_connection.h"
#include "net/source_request.h"
#include "state/crash_point.h"
#include "state/store.h"

// What a run reaches outside itself, each through one narrow interface handed
// in: the clock, the HTTP source and the queue. The service passes the
// production implementations; tests pass stand-ins that script answers and
// faults without any server.
namespace tovalo::pipeline {

class TokenCache;

// The HTTP source. Thread-safe: jobs of different pipelines call it at once.
class SourceClient {
 public:
  virtual ~SourceClient() = default;
  // One request as net::Extract describes it; the whole body of a 2xx
  // answer, or the request's error, or for any other final status the error
  // net::CheckStatus words. `finalStatus` is set to the final answer's
  // HTTP status, failure or not, and to 0 when no answer came.
  [[nodiscard]] virtual Result<std::string> Fetch(const std::string& url,
                                                  const net::ExtractionOptions& options,
                                                  int& finalStatus) = 0;
  // One request as net::Extract describes it, over the run's
  // connections in `call`: the final answer whatever its status, with its
  // header fields, or the request's error with `call` telling what kind of
  // failure it was. This default goes through Fetch: an answer outside 2xx
  // comes back as Fetch's error, its status in `call.status`, and every
  // error counts as one that would not pass.
  [[nodiscard]] virtual Result<net::SourceAnswer> Exchange(const std::string& url,
                                                           const net::ExtractionOptions& options,
                                                           net::ExtractionCall& call);
};

// The queue. Thread-safe: jobs of different pipelines call it at once.
class Publisher {
 public:
  virtual ~Publisher() = default;
  // Hands `message` to the Sendaro instance at `sendaroUrl` as one message of
  // type `messageType`, with `authData` (a secret: never in an error) as the
  // credentials; one connection per message. Fails with the connection's or
  // the sending's error.
  [[nodiscard]] virtual Status Publish(const std::string& sendaroUrl, const Value& authData,
                                       const std::string& messageType,
                                       std::string_view message) = 0;
  // Publishes, as Publish does, the message that `write` writes (see
  // MessageWriter: it may be called more than once). A publisher that can
  // send a message while it is written overrides this, so that no copy of
  // the whole text is held; this default gathers the text and calls Publish.
  [[nodiscard]] virtual Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                                             const std::string& messageType,
                                             const core::MessageWriter& write);
  // Publishes as PublishPieces does, over the TLS settings `tls` for a wss
  // queue (the pipeline's "sendaroTls"; nullptr: the defaults). This default
  // calls PublishPieces, for a publisher that opens no connection itself.
  [[nodiscard]] virtual Status PublishPiecesOver(const std::shared_ptr<const net::TlsSettings>& tls,
                                                 const std::string& sendaroUrl,
                                                 const Value& authData,
                                                 const std::string& messageType,
                                                 const core::MessageWriter& write);
  // Publishes as Publish does, except that a stop requested on `stop` ends
  // the publishing at once with an error (the message then counts as not
  // taken). This default cannot stop midway: it publishes unless the stop
  // came first.
  [[nodiscard]] virtual Status PublishUnlessStopped(const std::string& sendaroUrl,
                                                    const Value& authData,
                                                    const std::string& messageType,
                                                    std::string_view message, std::stop_token stop);
  // Publishes as PublishUnlessStopped does, over the TLS settings `tls` for a
  // wss queue (as PublishPiecesOver). This default calls
  // PublishUnlessStopped, for a publisher that opens no connection itself.
  [[nodiscard]] virtual Status PublishUnlessStoppedOver(
      const std::shared_ptr<const net::TlsSettings>& tls, const std::string& sendaroUrl,
      const Value& authData, const std::string& messageType, std::string_view message,
      std::stop_token stop);
};

// The whole text that `write` writes.
[[nodiscard]] Result<std::string> GatherMessage(const core::MessageWriter& write);

// The outside world of runs. Not owned; every pointer outlives the runs that
// use it.
struct Environment {
  core::Clock* clock = nullptr;
  SourceClient* source = nullptr;
  Publisher* publisher = nullptr;
  // The process's ceiling on decoded memory, shared by every run; none
  // (no ceiling but each body's own bound) when null. A run waits at most
  // `decodeWait` for its share.
  core::DecodeMemory* decodeMemory = nullptr;
  absl::Duration decodeWait = absl::Minutes(1);
  // Where pipelines with "state" keep it; null when the service has no store
  // (a pipeline with state then refuses to run).
  state::Store* state = nullptr;
  // Whether runs write their state once their message was handed over
  // (false: `once --dry-run`), and whether they read it at all (false:
  // `once --ignore-state` starts from the initial value).
  bool commitState = true;
  bool readState = true;
  // The access tokens of pipelines with "auth", shared by every run; when
  // null, each request of such a pipeline asks for a token of its own.
  TokenCache* tokens = nullptr;
  // Passed at a stateful run's crash points: a test build stops the process
  // there. Empty when shipped.
  state::CrashHook crashHook = {};
};

}  // namespace tovalo::pipeline
