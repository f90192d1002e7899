#include "schedule/worker_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace tovalo::utils {

struct WorkerPool::State {
  explicit State(std::chrono::nanoseconds limit) : idleLimit(limit) {}

  const std::chrono::nanoseconds idleLimit;
  std::mutex mutex;
  std::condition_variable workArrived;
  // Guarded by mutex.
  std::deque<WorkerPool::Call> queue;
  int threads = 0;
  int idle = 0;      // threads waiting for work
  int starting = 0;  // threads made that have not looked at the queue yet
  // An idle thread was woken and has not returned yet. It will see to the
  // queue, so nobody else needs waking meanwhile: one thread joins in at a
  // time, which keeps short work on few threads without a storm of wake-ups.
  bool wakePending = false;
  bool closing = false;
};

namespace {

void workerLoop(const std::shared_ptr<WorkerPool::State>& state);

// Sees to it, with state.mutex held, that some thread will take the work
// waiting in the queue: one already on its way, else an idle thread woken, else
// a new one.
void helpWithQueue(const std::shared_ptr<WorkerPool::State>& state) {
  if (state->queue.empty() || state->wakePending || state->starting > 0) return;
  if (state->idle > 0) {
    state->wakePending = true;
    state->workArrived.notify_one();
  } else {
    ++state->threads;
    ++state->starting;
    std::thread([state] { workerLoop(state); }).detach();
  }
}

void workerLoop(const std::shared_ptr<WorkerPool::State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  --state->starting;
  while (true) {
    if (!state->queue.empty()) {
      WorkerPool::Call call = std::move(state->queue.front());
      state->queue.pop_front();
      // This call may take long: the rest must not wait for it.
      helpWithQueue(state);
      lock.unlock();
      (*call.first)(call.second);
      call.first = nullptr;  // release the callable before waiting again
      lock.lock();
      continue;
    }
    if (state->closing) break;
    ++state->idle;
    const auto waited = state->workArrived.wait_for(lock, state->idleLimit);
    --state->idle;
    state->wakePending = false;
    if (waited == std::cv_status::timeout && state->queue.empty() && !state->closing) break;
  }
  --state->threads;
}

}  // namespace

WorkerPool::WorkerPool(std::chrono::nanoseconds idleLimit)
    : state_(std::make_shared<State>(idleLimit)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closing = true;
  state_->workArrived.notify_all();
}

void WorkerPool::Run(std::vector<Call>& calls) {
  if (calls.empty()) return;
  std::lock_guard<std::mutex> lock(state_->mutex);
  for (Call& call : calls) state_->queue.push_back(std::move(call));
  calls.clear();
  helpWithQueue(state_);
}

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads;
}

}  // namespace tovalo::utils
