/*
 * Supplies the clock, HTTP source and queue publisher that the service runs with, and the default
 * methods for implementations that override less. Exchange falls back on Fetch, and PublishPieces
 * gathers the text and calls Publish, so a simple implementation needs only the basic calls.
 * ProductionEnvironment owns the three objects and hands out plain pointers to them.
 */
#include "pipeline/environment.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <type_traits>
#include <utility>

#include "absl/time/clock.h"
#include "net/request_rules.h"
#include "net/url.h"

namespace tovalo::pipeline {
namespace {

class SystemClock final : public Clock {
 public:
  absl::Time Now() override { return absl::Now(); }
};

class CurlSourceClient final : public SourceClient {
 public:
  explicit CurlSourceClient(extraction::ExtractionLimits limits) : limits_(limits) {}

  Result<std::string> Fetch(const std::string& url, const extraction::ExtractionOptions& options,
                            int& finalStatus) override {
    // Cleared first because a failed request returns from the next statement. The status is then
    // stored before CheckStatus, so that a 404 reaches the caller together with its error.
    finalStatus = 0;
    TOVALO_ASSIGN_OR_RETURN(extraction::SourceAnswer answer,
                            extraction::Extract(url, options, limits_));
    finalStatus = static_cast<int>(answer.status);
    TOVALO_RETURN_IF_ERROR(extraction::CheckStatus(answer));
    return std::move(answer.body);
  }

  Result<extraction::SourceAnswer> Exchange(const std::string& url,
                                            const extraction::ExtractionOptions& options,
                                            extraction::ExtractionCall& call) override {
    return extraction::Extract(url, options, limits_, call);
  }

 private:
  // The only member, and constant: calls made at once by several jobs share nothing here that they
  // could change.
  const extraction::ExtractionLimits limits_;
};

class SendaroPublisher final : public Publisher {
 public:
  explicit SendaroPublisher(loading::DialOptions options) : options_(std::move(options)) {}

  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    TOVALO_ASSIGN_OR_RETURN(loading::SendaroConnection connection,
                            loading::ConnectToSendaro(sendaroUrl, authData, messageType, options_));
    // One message per connection; the receiver's answer to our close tells
    // whether it took the message.
    TOVALO_RETURN_IF_ERROR(connection.Send(message));
    return connection.Close();
  }

  Status PublishPieces(const std::string& sendaroUrl, const Value& authData,
                       const std::string& messageType, const MessageWriter& write) override {
    TOVALO_ASSIGN_OR_RETURN(loading::SendaroConnection connection,
                            loading::ConnectToSendaro(sendaroUrl, authData, messageType, options_));
    // The pieces go out over the open connection while `write` produces them, so the text is not
    // gathered here. A failed send returns its own error, and Close is not reached.
    TOVALO_RETURN_IF_ERROR(connection.SendPieces(write));
    return connection.Close();
  }

 private:
  const loading::DialOptions options_;
};

}  // namespace

bool Clock::WaitUntil(absl::Time until, const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock<std::mutex> lock(mutex);
  // The span is measured with Now() but waited on the steady clock, so setting the system time
  // meanwhile does not shift the deadline. A Now() of 10:00:00 and an `until` of 10:00:05 wait
  // five seconds; an `until` already past ends the wait at once.
  const auto deadline = std::chrono::steady_clock::now() + absl::ToChronoNanoseconds(until - Now());
  // Only a stop request ends the wait early; the predicate sees it.
  woken.wait_until(lock, stop, deadline, [] { return false; });
  // A stop requested by now counts even if the deadline has passed as well, so the result can be
  // false at the due time.
  return !stop.stop_requested();
}

Result<extraction::SourceAnswer> SourceClient::Exchange(
    const std::string& url, const extraction::ExtractionOptions& options,
    extraction::ExtractionCall& call) {
  int status = 0;
  Result<std::string> body = Fetch(url, options, status);
  call.status = status;
  // Fetch does not tell kinds of error apart, so each one is marked permanent. A 503 thus gives
  // status 503, kPermanent and reachedSource true, while no answer leaves status 0 and
  // reachedSource false.
  call.failure = body ? net::HttpFailure::kNone : net::HttpFailure::kPermanent;
  call.reachedSource = status != 0;
  if (!body) return Fail(body.error());
  extraction::SourceAnswer answer;
  answer.status = status;
  answer.body = std::move(*body);
  answer.operation = extraction::MethodForMessage(options.HttpMethod);
  answer.shownUrl = loading::MaskUrlPassword(url);
  answer.url = url;
  return answer;
}

// When `write` fails, its error is returned and the text gathered up to then is dropped.
Result<std::string> GatherMessage(const MessageWriter& write) {
  std::string text;
  TOVALO_RETURN_IF_ERROR(write([&text](std::string_view piece) -> Status {
    text.append(piece);
    return {};
  }));
  return text;
}

Status Publisher::PublishPieces(const std::string& sendaroUrl, const Value& authData,
                                const std::string& messageType, const MessageWriter& write) {
  TOVALO_ASSIGN_OR_RETURN(const std::string text, GatherMessage(write));
  return Publish(sendaroUrl, authData, messageType, text);
}

// Members are initialised in the order the class declares them. env_ must stay declared after the
// owning pointers, or it would read them before they are set.
ProductionEnvironment::ProductionEnvironment(EnvironmentLimits limits)
    : clock_(std::make_unique<SystemClock>()),
      source_(std::make_unique<CurlSourceClient>(limits.source)),
      publisher_(std::make_unique<SendaroPublisher>(std::move(limits.queue))),
      env_{clock_.get(), source_.get(), publisher_.get()} {}

ProductionEnvironment::~ProductionEnvironment() = default;

}  // namespace tovalo::pipeline
