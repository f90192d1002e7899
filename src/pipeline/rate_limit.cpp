#include "pipeline/rate_limit.h"

#include <algorithm>
#include <utility>

#include "absl/strings/str_format.h"

namespace tovalo::pipeline {

RateLimiter::RateLimiter(config::RateLimitSettings settings,
                         std::shared_ptr<RateLimitCounters> counters)
    : settings_(std::move(settings)),
      counters_(counters != nullptr ? std::move(counters) : std::make_shared<RateLimitCounters>()) {
}

void RateLimiter::CountWait(absl::Duration wait) {
  counters_->waitedMs += absl::ToInt64Milliseconds(wait);
  ++counters_->throttled;
}

RateLimiter::Slot RateLimiter::Reserve(absl::Time now, absl::Time latest) {
  std::lock_guard<std::mutex> lock(mutex_);
  // No slot is ever reserved further ahead than kMaxWait, so one that is
  // means the wall clock was set back: the instants no longer compare with
  // now, and keeping them would hold every request back by the step.
  if (!reserved_.empty() && reserved_.back() > now + kMaxWait) reserved_.clear();
  // Requests that started a whole span ago no longer count.
  while (!reserved_.empty() && reserved_.front() + settings_.Per <= now) reserved_.pop_front();
  absl::Time at = now;
  if (static_cast<int>(reserved_.size()) >= settings_.Requests) {
    at = std::max(at, reserved_.front() + settings_.Per);
  }
  // Never before an earlier caller: the order of the calls is the order of
  // the requests.
  if (!reserved_.empty()) at = std::max(at, reserved_.back());
  if (at - now > kMaxWait) return Slot{.outcome = Slot::Outcome::kTooFar, .at = at};
  if (at > now && at > latest) return Slot{.outcome = Slot::Outcome::kPastDeadline, .at = at};
  reserved_.push_back(at);
  if (static_cast<int>(reserved_.size()) > settings_.Requests) reserved_.pop_front();
  return Slot{.outcome = Slot::Outcome::kReserved, .at = at};
}

std::string RateLimiter::Label() const {
  if (!settings_.Shared.empty()) return absl::StrFormat("rate limit \"%s\"", settings_.Shared);
  return absl::StrFormat("rate limit %d per %s", settings_.Requests,
                         absl::FormatDuration(settings_.Per));
}

std::shared_ptr<RateLimiter> RateLimiters::For(const config::RateLimitSettings& settings) {
  if (settings.Shared.empty()) return std::make_shared<RateLimiter>(settings);
  std::lock_guard<std::mutex> lock(mutex_);
  // Forget the limiters no pipeline holds any more, so that names dropped
  // from the file over many reloads do not pile up.
  std::erase_if(shared_, [](const auto& entry) { return entry.second.limiter.expired(); });
  Shared& known = shared_[settings.Shared];
  if (std::shared_ptr<RateLimiter> held = known.limiter.lock();
      held && held->settings() == settings) {
    return held;
  }
  if (known.counters == nullptr) known.counters = std::make_shared<RateLimitCounters>();
  auto made = std::make_shared<RateLimiter>(settings, known.counters);
  known.limiter = made;
  return made;
}

std::vector<RateLimitFigures> RateLimiters::Figures() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<RateLimitFigures> figures;
  for (const auto& [name, shared] : shared_) {
    if (shared.limiter.expired()) continue;
    figures.push_back({.name = name,
                       .waitSeconds = static_cast<double>(shared.counters->waitedMs.load()) / 1000,
                       .throttled = shared.counters->throttled.load()});
  }
  return figures;
}

}  // namespace tovalo::pipeline
