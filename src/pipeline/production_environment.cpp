/*
 * Puts the network and the process's memory bound behind the interfaces that runs work with. One
 * adapter turns a URL and options into an HTTP exchange; the other opens a connection for a
 * message, sends it and closes. Both keep only settings fixed at construction, and a call that
 * needs different ones changes its own copy. The constructor builds these two, the decode ceiling
 * and the token cache, then hands them out as raw pointers in one environment, so the owning
 * object must outlive whatever uses that environment.
 */
#include "pipeline/production_environment.h"

#include <memory>
#include <utility>

#include "net/http_client.h"
#include "pipeline/token_cache.h"
#include "platform/memory.h"

namespace tovalo::pipeline {
namespace {

class CurlSourceClient final : public SourceClient {
 public:
  explicit CurlSourceClient(net::ExtractionLimits limits) : limits_(limits) {}

  // Succeeds only when CheckStatus accepts the answer; Exchange below returns the answer unjudged.
  Result<std::string> Fetch(const std::string& url, const net::ExtractionOptions& options,
                            int& finalStatus) override {
    // Stays 0 when no answer came, so a caller can tell that from a refusal.
    finalStatus = 0;
    TOVALO_ASSIGN_OR_RETURN(net::SourceAnswer answer, net::Extract(url, options, limits_));
    // Stored before the status check, so that a refused answer still reports its status.
    finalStatus = static_cast<int>(answer.status);
    TOVALO_RETURN_IF_ERROR(net::CheckStatus(answer));
    // The move is needed: a member of a local is not moved implicitly on return, and the body
    // would be copied.
    return std::move(answer.body);
  }

  // Leaves the status check to the caller: RequestWithRetries needs the headers of a refused
  // answer too, for its Retry-After.
  Result<net::SourceAnswer> Exchange(const std::string& url, const net::ExtractionOptions& options,
                                     net::ExtractionCall& call) override {
    return net::Extract(url, options, limits_, call);
  }

 private:
  const net::ExtractionLimits limits_;
};

class SendaroPublisher final : public Publisher {
 public:
  explicit SendaroPublisher(net::DialOptions options) : options_(std::move(options)) {}

  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    TOVALO_ASSIGN_OR_RETURN(net::SendaroConnection connection,
                            net::ConnectToSendaro(sendaroUrl, authData, messageType, options_));
    // One message per connection; the receiver's answer to our close tells
    // whether it took the message.
    TOVALO_RETURN_IF_ERROR(connection.Send(message));
    return connection.Close();
  }

  // The message comes from `write` piece by piece rather than as one text. If sending fails, that
  // error is returned and Close is not called.
  Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                       const std::string& messageType, const core::MessageWriter& write) override {
    TOVALO_ASSIGN_OR_RETURN(net::SendaroConnection connection,
                            net::ConnectToSendaro(sendaroUrl, authData, messageType, options_));
    TOVALO_RETURN_IF_ERROR(connection.SendPieces(write));
    return connection.Close();
  }

  Status PublishPiecesOver(const std::shared_ptr<const net::TlsSettings>& tls,
                           const std::string& sendaroUrl, const Value& authData,
                           const std::string& messageType,
                           const core::MessageWriter& write) override {
    // A copy, because options_ is const and serves every call: the TLS settings given here apply
    // to this connection alone.
    net::DialOptions options = options_;
    options.tls = tls;
    TOVALO_ASSIGN_OR_RETURN(net::SendaroConnection connection,
                            net::ConnectToSendaro(sendaroUrl, authData, messageType, options));
    TOVALO_RETURN_IF_ERROR(connection.SendPieces(write));
    return connection.Close();
  }

  Status PublishUnlessStopped(const std::string& sendaroUrl, const Value& authData,
                              const std::string& messageType, std::string_view message,
                              std::stop_token stop) override {
    net::DialOptions options = options_;
    // The token travels with the dial options; this method does not look at it itself.
    options.cancel = std::move(stop);
    TOVALO_ASSIGN_OR_RETURN(net::SendaroConnection connection,
                            net::ConnectToSendaro(sendaroUrl, authData, messageType, options));
    TOVALO_RETURN_IF_ERROR(connection.Send(message));
    return connection.Close();
  }

  Status PublishUnlessStoppedOver(const std::shared_ptr<const net::TlsSettings>& tls,
                                  const std::string& sendaroUrl, const Value& authData,
                                  const std::string& messageType, std::string_view message,
                                  std::stop_token stop) override {
    net::DialOptions options = options_;
    options.tls = tls;
    options.cancel = std::move(stop);
    TOVALO_ASSIGN_OR_RETURN(net::SendaroConnection connection,
                            net::ConnectToSendaro(sendaroUrl, authData, messageType, options));
    TOVALO_RETURN_IF_ERROR(connection.Send(message));
    return connection.Close();
  }

 private:
  const net::DialOptions options_;
};

}  // namespace

// The members are initialized in the order the class declares them, with env_ last, so the
// pointers it takes are already set. Moving limits.queue leaves the other limits readable. `clock`
// is kept by address and must outlive this object.
ProductionEnvironment::ProductionEnvironment(EnvironmentLimits limits, core::Clock& clock)
    : source_(std::make_unique<CurlSourceClient>(limits.source)),
      publisher_(std::make_unique<SendaroPublisher>(std::move(limits.queue))),
      decodeMemory_(std::make_unique<core::DecodeMemory>(
          limits.decodeMemoryBytes > 0
              ? limits.decodeMemoryBytes
              : core::DefaultDecodeCeiling(platform::UsableMemoryBytes()))),
      tokens_(std::make_unique<TokenCache>()),
      env_{&clock, source_.get(), publisher_.get(), decodeMemory_.get(), limits.decodeWait} {
  env_.tokens = tokens_.get();
  // Before the first run, so that no run's time counts the libraries' start.
  net::PrepareHttpClient();
}

// Defined here, where token_cache.h is included: deleting what a unique_ptr holds needs its
// complete type.
ProductionEnvironment::~ProductionEnvironment() = default;

}  // namespace tovalo::pipeline
