#pragma once

#include <condition_variable>
#include <mutex>

namespace tovalo {

// A counter that waiters block on until it is back at zero.
class WaitGroup {
 public:
  void Add(int delta) {
    std::lock_guard<std::mutex> lock(mutex_);
    count_ += delta;
    if (count_ <= 0) zero_.notify_all();
  }
  void Done() { Add(-1); }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    zero_.wait(lock, [&] { return count_ <= 0; });
  }
  // The current count, for callers that must know whether it was released.
  int Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable zero_;
  int count_ = 0;  // guarded by mutex_
};

}  // namespace tovalo
