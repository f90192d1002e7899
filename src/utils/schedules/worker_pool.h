#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace tovalo::utils {

// Starts pieces of work on threads of their own without waiting for them.
//
// Each piece of work is taken by an idle thread at once; when no thread is
// idle, a new one is made, so a slow piece of work never holds back another.
// Threads that stay idle for `idleLimit` end. The threads outlive the pool:
// destroying it ends the idle ones, and those still working end once their
// work and the work already handed over are done. The number of threads is
// not bounded: it follows the number of pieces of work running at once.
//
// Thread safety: all members may be called from any thread.
class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::nanoseconds idleLimit = std::chrono::seconds(10));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands `work` to a thread and returns without waiting for it.
  void Run(std::function<void()> work);

  // Threads alive at the moment, working or idle.
  int Threads() const;

 private:
  struct State;
  static void workerLoop(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace tovalo::utils
