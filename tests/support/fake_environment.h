#pragma once

// Stand-ins for the outside world of a run (pipeline/environment.h): a clock
// the test sets, a source that answers from a script and a publisher that
// records what it is handed. Each can be told to fail, so that a test drives
// every stage and every fault of a run without any server.

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/time/time.h"
#include "pipeline/environment.h"
#include "support/fake_clock.h"

namespace tovalo::testing {

// One request as the source got it.
struct FetchedRequest {
  std::string url;
  net::ExtractionOptions options;
};

// A source that gives the scripted answers in order (the last one again once
// the script is used up) and records every request. Each answer comes with
// the final status of the same position in `statuses`; without one, a body
// comes with 200 and an error with 0 (no answer).
class FakeSource final : public pipeline::SourceClient {
 public:
  explicit FakeSource(std::vector<Result<std::string>> answers, std::vector<int> statuses = {})
      : answers_(std::move(answers)), statuses_(std::move(statuses)) {}
  Result<std::string> Fetch(const std::string& url, const net::ExtractionOptions& options,
                            int& finalStatus) override {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back({url, options});
    finalStatus = 0;
    if (answers_.empty()) return Fail("no answer scripted");
    const size_t at = std::min(next_++, answers_.size() - 1);
    finalStatus = at < statuses_.size() ? statuses_[at] : answers_[at] ? 200 : 0;
    return answers_[at];
  }
  std::vector<FetchedRequest> requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  std::mutex mutex_;
  const std::vector<Result<std::string>> answers_;
  const std::vector<int> statuses_;
  size_t next_ ABSL_GUARDED_BY(mutex_) = 0;
  std::vector<FetchedRequest> requests_ ABSL_GUARDED_BY(mutex_);
};

// One message as the publisher was handed it.
struct PublishedMessage {
  std::string sendaroUrl;
  Value authData;
  std::string messageType;
  std::string message;
};

// A publisher that records every message and answers with `status` (success
// by default).
class FakePublisher final : public pipeline::Publisher {
 public:
  explicit FakePublisher(Status status = {}) : status_(std::move(status)) {}
  Status Publish(const std::string& sendaroUrl, const Value& authData,
                 const std::string& messageType, std::string_view message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    published_.push_back({sendaroUrl, authData, messageType, std::string(message)});
    return status_;
  }
  std::vector<PublishedMessage> published() {
    std::lock_guard<std::mutex> lock(mutex_);
    return published_;
  }

 private:
  std::mutex mutex_;
  const Status status_;
  std::vector<PublishedMessage> published_ ABSL_GUARDED_BY(mutex_);
};

}  // namespace tovalo::testing
