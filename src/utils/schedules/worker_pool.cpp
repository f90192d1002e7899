/*
 * Runs each piece of work on a detached thread, reusing idle threads and making new ones when too
 * few are free. Run queues the work and either wakes or makes a worker; workerLoop takes work
 * until it has idled for the limit or the pool closes. The shared state outlives the pool while
 * workers hold it.
 */
#include "utils/schedules/worker_pool.h"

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
  std::deque<std::function<void()>> queue;
  int threads = 0;
  int idle = 0;      // threads waiting for work
  int starting = 0;  // threads made that have not looked at the queue yet
  bool closing = false;
};

WorkerPool::WorkerPool(std::chrono::nanoseconds idleLimit)
    : state_(std::make_shared<State>(idleLimit)) {}

// Does not wait: workers finish what is queued, then leave.
WorkerPool::~WorkerPool() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  state_->closing = true;
  state_->workArrived.notify_all();
}

void WorkerPool::Run(std::function<void()> work) {
  bool makeThread = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->queue.push_back(std::move(work));
    const auto waiting = static_cast<int>(state_->queue.size());
    // The count includes the work just queued. With one idle thread, a second Run before it wakes
    // counts 2 and makes a thread; threads still starting count as cover too.
    if (waiting <= state_->idle) {
      state_->workArrived.notify_one();
    } else if (waiting > state_->idle + state_->starting) {
      makeThread = true;
      ++state_->threads;
      ++state_->starting;
    }
  }
  if (makeThread) {
    std::thread([state = state_] { workerLoop(state); }).detach();
  }
}

int WorkerPool::Threads() const {
  std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->threads;
}

void WorkerPool::workerLoop(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lock(state->mutex);
  --state->starting;
  while (true) {
    if (!state->queue.empty()) {
      std::function<void()> work = std::move(state->queue.front());
      state->queue.pop_front();
      // Unlocked while working, so the work itself may call Run.
      lock.unlock();
      work();
      work = nullptr;  // release what the work holds before waiting again
      lock.lock();
      continue;
    }
    if (state->closing) break;
    ++state->idle;
    const bool woken = state->workArrived.wait_for(
        lock, state->idleLimit, [&] { return !state->queue.empty() || state->closing; });
    --state->idle;
    // False means the limit passed with nothing queued and the pool still open.
    if (!woken) break;
  }
  --state->threads;
}

}  // namespace tovalo::utils
