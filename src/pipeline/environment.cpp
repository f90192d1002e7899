/*
 * Gives the source and queue interfaces their fallback behaviour by reducing each wider call to a
 * narrower one. An exchange becomes a single Fetch whose outcome is copied into the call record
 * and the answer. The publishing variants step down to Publish, those with TLS settings through
 * their counterparts without. Each step is a virtual call, so an override anywhere on the way down
 * also serves the variants above it.
 */
#include "pipeline/environment.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "net/request_rules.h"
#include "net/url.h"

namespace tovalo::pipeline {

Result<net::SourceAnswer> SourceClient::Exchange(const std::string& url,
                                                 const net::ExtractionOptions& options,
                                                 net::ExtractionCall& call) {
  int status = 0;
  Result<std::string> body = Fetch(url, options, status);
  // The outcome is recorded before the error return, so the caller can read it on failure too. A
  // Fetch that fails with status 503 leaves 503, kPermanent and reachedSource true; one that fails
  // with status 0 leaves reachedSource false.
  call.status = status;
  call.failure = body ? net::HttpFailure::kNone : net::HttpFailure::kPermanent;
  call.reachedSource = status != 0;
  if (!body) return Fail(body.error());
  net::SourceAnswer answer;
  answer.status = status;
  answer.body = std::move(*body);
  answer.operation = net::MethodForMessage(options.HttpMethod);
  answer.shownUrl = net::MaskUrlPassword(url);
  answer.url = url;
  return answer;
}

Result<std::string> GatherMessage(const core::MessageWriter& write) {
  std::string text;
  // The sink only appends and reports success, so an error returned here is the writer's own, and
  // the text gathered up to then is dropped with it.
  TOVALO_RETURN_IF_ERROR(write([&text](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  }));
  return text;
}

Status Publisher::PublishPieces(const std::string& sendaroUrl, const Value& authData,
                                const std::string& messageType, const core::MessageWriter& write) {
  TOVALO_ASSIGN_OR_RETURN(const std::string text, GatherMessage(write));
  return Publish(sendaroUrl, authData, messageType, text);
}

Status Publisher::PublishPiecesOver(const std::shared_ptr<const net::TlsSettings>& /*tls*/,
                                    const std::string& sendaroUrl, const Value& authData,
                                    const std::string& messageType,
                                    const core::MessageWriter& write) {
  return PublishPieces(sendaroUrl, authData, messageType, write);
}

Status Publisher::PublishUnlessStopped(const std::string& sendaroUrl, const Value& authData,
                                       const std::string& messageType, std::string_view message,
                                       std::stop_token stop) {
  // The stop is looked at once, before Publish, which is not given the token: a stop requested
  // later does not interrupt it.
  if (stop.stop_requested()) return Fail("stopped before publishing");
  return Publish(sendaroUrl, authData, messageType, message);
}

Status Publisher::PublishUnlessStoppedOver(const std::shared_ptr<const net::TlsSettings>& /*tls*/,
                                           const std::string& sendaroUrl, const Value& authData,
                                           const std::string& messageType, std::string_view message,
                                           std::stop_token stop) {
  return PublishUnlessStopped(sendaroUrl, authData, messageType, message, std::move(stop));
}

}  // namespace tovalo::pipeline
