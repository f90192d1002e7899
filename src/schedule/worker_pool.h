#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/time/time.h"

namespace tovalo::utils {

// Starts calls of shared callables on threads of their own without waiting
// for them.
//
// Calls are taken by idle threads. A thread that takes a call while more wait
// first makes sure another thread will see to the rest (one already woken, an
// idle one woken, or a new one), so a slow call never holds back another,
// while short calls share a few threads. Threads that stay idle for
// `idleLimit` end. The number of threads is not bounded: it follows the number
// of calls running at once.
//
// The threads outlive the pool: destroying it ends the idle ones, and those
// still working end once their call and the calls already handed over are
// done; each call holds its callable. Callables must not throw.
//
// Thread safety: all members may be called from any thread.
class WorkerPool {
 public:
  using Callable = std::shared_ptr<const std::function<void(absl::Time)>>;
  // One call: the callable and its argument.
  using Call = std::pair<Callable, absl::Time>;

  explicit WorkerPool(std::chrono::nanoseconds idleLimit = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands every call of `calls` over, in order, leaves `calls` empty and
  // returns without waiting.
  void Run(std::vector<Call>& calls);

  // Threads alive at the moment, working or idle.
  int Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovalo::utils
