#include "graph-engine/engine.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "graph-engine/settings.hpp"
#include "platform/os/thread.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kStopSignal = -1;
constexpr auto kWorkerSlice = std::chrono::seconds(500);
constexpr auto kUnlimitedWaitSlice = std::chrono::milliseconds(5000);
// How often a submit that waits for a free id looks whether the engine was stopped.
constexpr auto kFreeIdSlice = std::chrono::milliseconds(100);
// How long a wait watches a queued or running job before it sleeps on the condition
// variable: short jobs end within microseconds, and a sleeping waiter costs a wake-up.
constexpr auto kWaitSpin = std::chrono::microseconds(50);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

bool in_flight(int state) { return state == Engine::kQueued || state == Engine::kRunning; }

[[noreturn]] void throw_stopped() { throw std::runtime_error("Error: engine stopped"); }

[[noreturn]] void throw_not_outstanding(std::uint32_t job_id) {
  throw std::invalid_argument("Error: job id " + std::to_string(job_id) +
                              " is not outstanding: it was never submitted or is already collected");
}

[[noreturn]] void throw_past_the_table(std::uint32_t job_id) {
  throw std::invalid_argument("Error: job id " + std::to_string(job_id) + " is not outstanding: ids end at " +
                              std::to_string(ENGINE_MAX_JOBS - 1));
}

}  // namespace

Engine::WaitStep Engine::wait_step(int state, bool stopped, bool deadline_passed) {
  // A job given up is nobody's to collect.
  if (state == kFree || state == kQueuedReleased || state == kRunningReleased) return WaitStep::kNotOutstanding;
  if (state == kDone) return WaitStep::kCollect;
  if (state == kAbandoned) return WaitStep::kStopped;
  // A queued job of a stopped engine never runs; a running one still ends.
  if (stopped && state == kQueued) return WaitStep::kStopped;
  if (deadline_passed) return WaitStep::kTimeout;
  return WaitStep::kKeepWaiting;
}

Engine* Engine::instance() {
  static std::unique_ptr<Engine> engine(new Engine(get_num_workers()));
  return engine.get();
}

int Engine::get_num_workers() {
  return std::stoi(GraphEngine::get_env_or_default("GRAPH_ENGINE_NUM_WORKERS", "16"));
}

Engine::Engine(int num_workers) : job_states_(new std::atomic<int>[ENGINE_MAX_JOBS]), job_errors_(ENGINE_MAX_JOBS) {
  // An engine without workers would take jobs that never run and waits that never end.
  if (num_workers < 1)
    throw std::invalid_argument("Error: the engine needs at least one worker, got " + std::to_string(num_workers));
  for (std::uint32_t id = 0; id < ENGINE_MAX_JOBS; ++id) {
    job_states_[id].store(kFree, std::memory_order_relaxed);
    free_ids_.enqueue(id);
  }
  workers_.reserve(static_cast<size_t>(num_workers));
  try {
    for (int i = 0; i < num_workers; ++i) workers_.emplace_back(&Engine::worker_loop, this);
  } catch (...) {
    stop();
    throw;
  }
}

Engine::~Engine() { stop(); }

bool Engine::take_free_id(unsigned int& id) {
  if (free_ids_.try_dequeue(id)) return true;
  while (!stopped()) {
    if (free_ids_.wait_dequeue_timed(id, kFreeIdSlice)) return true;
  }
  return false;
}

std::uint32_t Engine::submit(std::function<void()> function) {
  if (stopped()) throw_stopped();
  unsigned int id = 0;
  if (!take_free_id(id)) throw_stopped();
  job_states_[id].store(kQueued, std::memory_order_release);
  jobs_.enqueue({static_cast<int>(id), std::move(function)});
  return id;
}

bool Engine::wait(std::uint32_t job_id, int timeout_ms) {
  if (job_id >= ENGINE_MAX_JOBS) throw_past_the_table(job_id);
  std::atomic<int>& state = job_states_[job_id];
  const auto slice = timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms) : kUnlimitedWaitSlice;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);

  // Watches the state without the lock for a moment; every decision is taken under it.
  for (int spins = 0; in_flight(state.load(std::memory_order_acquire)); ++spins) {
    if ((spins & 63) == 63 && Clock::now() - start >= kWaitSpin) break;
    cpu_relax();
  }

  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    const Clock::time_point now = Clock::now();
    const int seen = state.load(std::memory_order_seq_cst);
    const WaitStep step = wait_step(seen, stopped(), timeout_ms > 0 && now >= deadline);
    if (step == WaitStep::kCollect) break;
    switch (step) {
      case WaitStep::kNotOutstanding:
        throw_not_outstanding(job_id);
      case WaitStep::kStopped: {
        int queued = kQueued;
        // A worker may have taken the job just now; then it runs and ends.
        if (seen == kQueued && !state.compare_exchange_strong(queued, kAbandoned)) continue;
        throw_stopped();
      }
      case WaitStep::kTimeout:
        throw EngineTimeoutError("Error: task timeout: " + std::to_string(job_id));
      default:
        break;
    }
    Clock::time_point until = now + slice;
    if (timeout_ms > 0 && deadline < until) until = deadline;
    // Counted before the last look at the state: a worker that finishes after this look
    // sees the count and notifies under the mutex, which this wait only releases asleep.
    sleeping_waiters_.fetch_add(1, std::memory_order_seq_cst);
    if (in_flight(state.load(std::memory_order_seq_cst))) condition_.wait_until(lock, until);
    sleeping_waiters_.fetch_sub(1, std::memory_order_seq_cst);
  }
  state.store(kFree, std::memory_order_relaxed);
  std::exception_ptr error = std::move(job_errors_[job_id]);
  job_errors_[job_id] = nullptr;
  lock.unlock();
  free_ids_.enqueue(job_id);
  if (error) std::rethrow_exception(error);
  return true;
}

void Engine::release_when_done(std::uint32_t job_id) {
  if (job_id >= ENGINE_MAX_JOBS) throw_past_the_table(job_id);
  std::atomic<int>& state = job_states_[job_id];
  for (int seen = state.load(std::memory_order_acquire);;) {
    switch (seen) {
      // The worker that ends the job frees the id; which of the two changes wins the
      // compare-and-swap decides who does.
      case kQueued:
        if (state.compare_exchange_weak(seen, kQueuedReleased, std::memory_order_acq_rel)) return;
        continue;
      case kRunning:
        if (state.compare_exchange_weak(seen, kRunningReleased, std::memory_order_acq_rel)) return;
        continue;
      case kDone:
      case kAbandoned: {
        std::unique_lock<std::mutex> lock(mutex_);
        // A concurrent wait may have collected it meanwhile.
        seen = state.load(std::memory_order_seq_cst);
        if (seen != kDone && seen != kAbandoned) continue;
        state.store(kFree, std::memory_order_relaxed);
        std::exception_ptr dropped = std::move(job_errors_[job_id]);
        job_errors_[job_id] = nullptr;
        lock.unlock();
        free_ids_.enqueue(job_id);
        return;
      }
      default:
        throw_not_outstanding(job_id);
    }
  }
}

std::size_t Engine::ids_in_use() const {
  std::size_t used = 0;
  for (std::uint32_t id = 0; id < ENGINE_MAX_JOBS; ++id) {
    if (job_states_[id].load(std::memory_order_acquire) != kFree) ++used;
  }
  return used;
}

void Engine::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool expected = false;
    if (!stop_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
  }
  // Waiters on jobs that will never run learn it now.
  condition_.notify_all();
  for (size_t i = 0; i < workers_.size(); ++i) jobs_.enqueue({kStopSignal, std::function<void()>()});
  const std::thread::id self = std::this_thread::get_id();
  for (std::thread& worker : workers_) {
    if (!worker.joinable()) continue;
    // Stopped from inside one of its own jobs (the process ending there): that worker
    // ends once the job returns.
    if (worker.get_id() == self) {
      worker.detach();
    } else {
      worker.join();
    }
  }
}

bool Engine::claim(std::atomic<int>& state) {
  int seen = kQueued;
  if (state.compare_exchange_strong(seen, kRunning, std::memory_order_acq_rel)) return true;
  // A job given up while queued still runs: its function decides what that means.
  return seen == kQueuedReleased && state.compare_exchange_strong(seen, kRunningReleased, std::memory_order_acq_rel);
}

void Engine::worker_loop() {
  platform::os::set_current_thread_name("ge-worker");
  std::pair<int, std::function<void()>> job;
  for (;;) {
    if (!jobs_.wait_dequeue_timed(job, kWorkerSlice)) {
      if (stopped()) return;
      continue;
    }
    if (job.first == kStopSignal) return;
    const auto id = static_cast<std::uint32_t>(job.first);
    std::atomic<int>& state = job_states_[id];
    // Once stopped, queued jobs are dropped (their waiters are told so), and so is a job
    // a waiter of the stopped engine has already given up.
    if (stopped() || !claim(state)) {
      job.second = nullptr;
      continue;
    }
    std::exception_ptr error;
    try {
      job.second();
    } catch (...) {
      error = std::current_exception();
    }
    // What the job holds is released before its waiter returns.
    job.second = nullptr;
    job_errors_[id] = std::move(error);
    int running = kRunning;
    if (!state.compare_exchange_strong(running, kDone, std::memory_order_seq_cst)) {
      // Given up while it ran: nobody collects it, so its id goes back now.
      job_errors_[id] = nullptr;
      state.store(kFree, std::memory_order_relaxed);
      free_ids_.enqueue(id);
      continue;
    }
    if (sleeping_waiters_.load(std::memory_order_seq_cst) > 0) {
      // Taking the mutex makes sure a waiter that saw the job unfinished is asleep.
      { std::lock_guard<std::mutex> lock(mutex_); }
      condition_.notify_all();
    }
  }
}
