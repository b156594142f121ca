#include "graph-engine/runner_jobs.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace {

// How often close looks again whether the engine was stopped under queued jobs.
constexpr auto kStopSlice = std::chrono::milliseconds(20);

struct Work {
  std::function<void()> function;
  // Its engine job exists: the submit went through (or the job already started).
  bool submitted = false;
  bool done = false;
  std::exception_ptr error;
};

}  // namespace

struct RunnerJobs::State {
  explicit State(Order o) : order(o) {}

  void forget(const std::shared_ptr<Work>& work) {
    auto it = std::find(queued.begin(), queued.end(), work);
    if (it != queued.end()) queued.erase(it);
  }

  // Takes `next` off the queue and runs it with the lock released.
  void run_work(std::unique_lock<std::mutex>& lock, const std::shared_ptr<Work>& next) {
    forget(next);
    ++running;
    lock.unlock();
    std::exception_ptr error;
    try {
      next->function();
    } catch (...) {
      error = std::current_exception();
    }
    // What the work holds goes before anyone learns it is done.
    next->function = nullptr;
    lock.lock();
    next->error = std::move(error);
    next->done = true;
    --running;
    changed.notify_all();
  }

  // The work this job may run now, or null when it has to wait.
  std::shared_ptr<Work> next_for(const std::shared_ptr<Work>& mine) const {
    if (order == Order::kAny) return mine;
    if (running == 0 && !queued.empty() && queued.front()->submitted) return queued.front();
    return nullptr;
  }

  // The body of the engine job of `mine`.
  void job(const std::shared_ptr<Work>& mine) {
    std::unique_lock<std::mutex> lock(mutex);
    mine->submitted = true;
    while (!mine->done) {
      if (closed) throw std::runtime_error("Error: the runner was destroyed before its job ran");
      if (std::shared_ptr<Work> next = next_for(mine)) {
        run_work(lock, next);
      } else {
        changed.wait(lock);
      }
    }
    if (mine->error) std::rethrow_exception(mine->error);
  }

  const Order order;
  std::mutex mutex;
  std::condition_variable changed;
  // Works not started yet, in the order they were submitted.
  std::deque<std::shared_ptr<Work>> queued;
  int running = 0;
  bool closed = false;
  Engine* engine = nullptr;
};

RunnerJobs::RunnerJobs(Order order) : state_(std::make_shared<State>(order)) {}

RunnerJobs::~RunnerJobs() { close(); }

std::uint32_t RunnerJobs::submit(Engine* engine, std::function<void()> work) {
  auto mine = std::make_shared<Work>();
  mine->function = std::move(work);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->engine = engine;
    state_->queued.push_back(mine);
  }
  std::uint32_t id = 0;
  try {
    id = engine->submit([state = state_, mine] { state->job(mine); });
  } catch (...) {
    // No job of it exists, and no other job takes a work whose submit is not through.
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->forget(mine);
    state_->changed.notify_all();
    throw;
  }
  std::lock_guard<std::mutex> lock(state_->mutex);
  mine->submitted = true;
  state_->changed.notify_all();
  return id;
}

void RunnerJobs::close() noexcept {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  if (s.closed) return;
  // A stopped engine runs no queued job; one that a worker took just before the stop
  // finds the runner closed.
  while (s.running > 0 || (!s.queued.empty() && !(s.engine != nullptr && s.engine->stopped()))) {
    s.changed.wait_for(lock, kStopSlice);
  }
  s.closed = true;
  s.queued.clear();
  s.changed.notify_all();
}
