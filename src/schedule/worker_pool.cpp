#include "schedule/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/strings/str_cat.h"

namespace tovalo::schedule {

struct WorkerPool::State {
  State(absl::Duration limit, ThreadStarter start)
      : idleLimit(limit), startThread(std::move(start)) {}

  const absl::Duration idleLimit;
  const ThreadStarter startThread;
  std::mutex mutex;
  std::condition_variable workArrived;
  std::deque<WorkerPool::Call> queue ABSL_GUARDED_BY(mutex);
  int threads ABSL_GUARDED_BY(mutex) = 0;
  int idle ABSL_GUARDED_BY(mutex) = 0;      // threads waiting for work
  int starting ABSL_GUARDED_BY(mutex) = 0;  // threads made that have not looked at the queue yet
  // Threads inside a call, from taking it until its callable is released.
  int working ABSL_GUARDED_BY(mutex) = 0;
  // Threads whose call has returned and that will look at the queue next.
  // Whoever the call's `done` tells of its end may hand a new call over at
  // once: such a thread takes it, instead of a new thread for each call.
  int returning ABSL_GUARDED_BY(mutex) = 0;
  // Told when the last working thread has let go of its call.
  std::condition_variable callsDone;
  // An idle thread was woken and has not returned yet. It will see to the
  // queue, so nobody else needs waking meanwhile: one thread joins in at a
  // time, which keeps short work on few threads without a storm of wake-ups.
  bool wakePending ABSL_GUARDED_BY(mutex) = false;
  bool closing ABSL_GUARDED_BY(mutex) = false;
};

namespace {

// Calls that found no thread, with the reason; refused once the lock is
// released.
struct Refusals {
  std::vector<WorkerPool::Call> calls;
  std::optional<Error> error;

  void Deliver() {
    for (WorkerPool::Call& call : calls) call.first->refuse(call.second, *error);
    calls.clear();
  }
};

void workerLoop(const std::shared_ptr<WorkerPool::State>& state);

// Sees to it, with state.mutex held, that some thread will take the work
// waiting in the queue: one already on its way, else an idle thread woken, else
// a new one. When no new thread can be started, the waiting calls go to
// `refused`.
void helpWithQueue(const std::shared_ptr<WorkerPool::State>& state, Refusals& refused) {
  if (state->queue.empty() || state->wakePending || state->starting > 0 || state->returning > 0) {
    return;
  }
  if (state->idle > 0) {
    state->wakePending = true;
    state->workArrived.notify_one();
    return;
  }
  // The new thread waits for the lock held here before it looks at the
  // counts, so they are raised only once it exists.
  Status started = state->startThread([state] { workerLoop(state); });
  if (started) {
    ++state->threads;
    ++state->starting;
    return;
  }
  refused.error = started.error();
  for (WorkerPool::Call& call : state->queue) refused.calls.push_back(std::move(call));
  state->queue.clear();
  if (state->working == 0) state->callsDone.notify_all();
}

void workerLoop(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  --state->starting;
  while (true) {
    if (!state->queue.empty()) {
      WorkerPool::Call call = std::move(state->queue.front());
      state->queue.pop_front();
      // This call may take long: the rest must not wait for it.
      Refusals refused;
      helpWithQueue(state, refused);
      ++state->working;
      lock.unlock();
      refused.Deliver();
      call.first->run(call.second);
      const bool told = static_cast<bool>(call.first->done);
      if (told) {
        lock.lock();
        ++state->returning;
        lock.unlock();
        call.first->done(call.second);
      }
      call.first = nullptr;  // release the callable before waiting again
      lock.lock();
      if (told) --state->returning;
      if (--state->working == 0 && state->queue.empty()) state->callsDone.notify_all();
      continue;
    }
    if (state->closing) break;
    ++state->idle;
    const auto waited =
        state->workArrived.wait_for(lock, absl::ToChronoNanoseconds(state->idleLimit));
    --state->idle;
    state->wakePending = false;
    if (waited == std::cv_status::timeout && state->queue.empty() && !state->closing) break;
  }
  --state->threads;
}

}  // namespace

Status WorkerPool::StartDetachedThread(std::function<void()> body) {
  try {
    std::thread(std::move(body)).detach();
  } catch (const std::system_error& e) {
    return Fail(absl::StrCat("cannot start a thread: ", e.code().message()));
  }
  return {};
}

WorkerPool::WorkerPool(absl::Duration idleLimit, ThreadStarter startThread)
    : state_(std::make_shared<State>(idleLimit, std::move(startThread))) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closing = true;
  state_->workArrived.notify_all();
}

void WorkerPool::Run(std::vector<Call>& calls) {
  if (calls.empty()) return;
  Refusals refused;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    for (Call& call : calls) state_->queue.push_back(std::move(call));
    calls.clear();
    helpWithQueue(state_, refused);
  }
  refused.Deliver();
}

bool WorkerPool::AwaitCallsDone(absl::Duration timeout) {
  std::unique_lock<std::mutex> lock(state_->mutex);
  return state_->callsDone.wait_for(lock, absl::ToChronoNanoseconds(timeout),
                                    [&] { return state_->working == 0 && state_->queue.empty(); });
}

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads;
}

}  // namespace tovalo::schedule
