#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "core/error.h"

namespace tovalo::utils {

// Starts calls of shared callables on threads of their own without waiting
// for them.
//
// Calls are taken by idle threads. A thread that takes a call while more wait
// first makes sure another thread will see to the rest (one already woken, an
// idle one woken, or a new one), so a slow call never holds back another,
// while short calls share a few threads. Threads that stay idle for
// `idleLimit` end. The pool itself does not bound its threads: the cron
// runner bounds the calls it hands over.
//
// A thread that cannot be started (the system's limit on tasks, memory) ends
// nothing: every call waiting for a thread at that moment is handed to its
// `refuse` with the error "cannot start a thread: <reason>", the counts of
// threads stay true, and the next hand-over tries again, so calls start once
// resources return.
//
// The threads outlive the pool: destroying it ends the idle ones, and those
// still working end once their call and the calls already handed over are
// done; each call holds its callable. Callables must not throw.
//
// Thread safety: all members may be called from any thread.
class WorkerPool {
 public:
  // The argument of one call: the instant its work was due and the instant
  // it was handed over.
  struct Handover {
    absl::Time due;
    absl::Time at;
  };
  // What one kind of call does: `run` on a thread of the pool, or `refuse`
  // on the caller's thread when no thread could be had for it. `done`, when
  // set, is called on the same thread after `run`, once the thread counts as
  // free for the next call: whoever it tells may hand a call over at once,
  // and this thread takes it rather than a new one.
  struct Work {
    std::function<void(const Handover&)> run;
    std::function<void(const Handover&, const Error&)> refuse;
    std::function<void(const Handover&)> done = {};
  };
  using Callable = std::shared_ptr<const Work>;
  // One call: the callable and its argument.
  using Call = std::pair<Callable, Handover>;

  // Starts `body` on a new detached thread, or fails with the reason it could
  // not ("cannot start a thread: Resource temporarily unavailable").
  using ThreadStarter = std::function<Status(std::function<void()> body)>;
  static Status StartDetachedThread(std::function<void()> body);

  explicit WorkerPool(absl::Duration idleLimit = absl::Seconds(10),
                      ThreadStarter startThread = StartDetachedThread);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Hands every call of `calls` over, in order, leaves `calls` empty and
  // returns without waiting for the calls to run. Calls refused for want of
  // a thread are refused before Run returns.
  void Run(std::vector<Call>& calls);

  // Waits until no call is waiting or running and every callable a call held
  // has been released, for at most `timeout`; returns whether that came.
  // Whoever ends the process waits here first, so that no thread of the pool
  // is still tearing down what a call held while the process tears down the
  // rest.
  bool AwaitCallsDone(absl::Duration timeout);

  // Threads alive at the moment, working or idle.
  int Threads() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovalo::utils
