#include "graph-engine/engine.hpp"

#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "graph-engine/fork_locks.hpp"
#include "graph-engine/settings.hpp"
#include "platform/os/fork.h"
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
// How often a stop in a forked child looks whether the job that forked has ended.
constexpr auto kForkingJobSlice = std::chrono::milliseconds(1);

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

bool cut_by_fork(int state) { return state == Engine::kQueuedAtFork || state == Engine::kRunningAtFork; }

// The job a worker thread runs, for the fork hook below.
struct CurrentJob {
  const Engine* engine;
  std::uint32_t id;
};
constinit thread_local CurrentJob t_job{nullptr, 0};

// In a forked child: the job the forking thread was running when it forked (none: null
// engine), until that job has ended. Written by the fork hook on the forking thread,
// cleared by that thread once the job has ended.
struct ForkingJob {
  std::atomic<const Engine*> engine{nullptr};
  std::atomic<std::uint32_t> id{0};
};
constinit ForkingJob g_forking_job;

void note_forking_job() {
  g_forking_job.id.store(t_job.id, std::memory_order_relaxed);
  g_forking_job.engine.store(t_job.engine, std::memory_order_release);
}

// Process-lifetime locks held across a fork: the making of the process-wide engine, and
// of an engine's crew in a forked child. Neither is held while another lock is taken.
constinit std::mutex g_instance_mutex;
constinit std::atomic<Engine*> g_instance{nullptr};
constinit std::mutex g_crew_mutex;

[[maybe_unused]] const bool g_fork_registered =
    (platform::os::hold_across_fork(g_instance_mutex, GraphEngine::internal::kEngineForkLockOrder),
     platform::os::hold_across_fork(g_crew_mutex, GraphEngine::internal::kEngineForkLockOrder),
     platform::os::renew_in_fork_child(&note_forking_job), true);

void stop_instance() {
  if (Engine* engine = g_instance.load(std::memory_order_acquire)) engine->stop();
}

}  // namespace

// What an engine has in one process: its workers, its queues and what its waits sleep on.
// What every call reads sits apart from what waiters, workers and queues write.
struct Engine::Crew {
  explicit Crew(std::uint64_t identity_) : identity(identity_) {}

  // The process the crew serves (platform::os::process_identity()).
  const std::uint64_t identity;
  // All workers started (set under start_mutex, which also guards `workers`).
  std::atomic<bool> started{false};
  // Guards the waits: a waiter tests the job's state and goes to sleep under it.
  alignas(64) std::mutex mutex;
  std::condition_variable condition;
  // Waiters asleep on condition; a worker that finds none skips the notification.
  std::atomic<int> sleeping_waiters{0};
  // (job id, function); id -1 is the stop signal of one worker.
  alignas(64) moodycamel::BlockingConcurrentQueue<std::pair<int, std::function<void()>>, EngineConccurrentQueueTraits>
      jobs;
  alignas(64) moodycamel::BlockingConcurrentQueue<unsigned int, EngineConccurrentQueueTraits> free_ids;
  alignas(64) std::mutex start_mutex;
  std::vector<std::thread> workers;
  // A stop from inside one of the crew's jobs let that worker go on: the crew stays.
  bool worker_left = false;
};

Engine::WaitStep Engine::wait_step(int state, bool stopped, bool deadline_passed) {
  // A job given up is nobody's to collect.
  if (state == kFree || state == kQueuedReleased || state == kRunningReleased) return WaitStep::kNotOutstanding;
  if (state == kDone) return WaitStep::kCollect;
  if (state == kAbandoned) return WaitStep::kStopped;
  if (cut_by_fork(state)) return WaitStep::kCutByFork;
  // A queued job of a stopped engine never runs; a running one still ends.
  if (stopped && state == kQueued) return WaitStep::kStopped;
  if (deadline_passed) return WaitStep::kTimeout;
  return WaitStep::kKeepWaiting;
}

Engine* Engine::instance() {
  if (Engine* engine = g_instance.load(std::memory_order_acquire)) return engine;
  // Not a function-local static: a thread of the parent making it at a fork would leave
  // its guard held in the child.
  std::lock_guard<std::mutex> lock(g_instance_mutex);
  Engine* engine = g_instance.load(std::memory_order_relaxed);
  if (engine == nullptr) {
    engine = new Engine(get_num_workers());
    g_instance.store(engine, std::memory_order_release);
    // Stopped where a static engine would have been destroyed, but kept: a late call
    // (another static's destructor) still finds an engine, a stopped one.
    std::atexit(&stop_instance);
  }
  return engine;
}

int Engine::get_num_workers() {
  return std::stoi(GraphEngine::get_env_or_default("GRAPH_ENGINE_NUM_WORKERS", "16"));
}

Engine::Engine(int num_workers)
    : num_workers_(num_workers), job_states_(new std::atomic<int>[ENGINE_MAX_JOBS]), job_errors_(ENGINE_MAX_JOBS) {
  // An engine without workers would take jobs that never run and waits that never end.
  if (num_workers < 1)
    throw std::invalid_argument("Error: the engine needs at least one worker, got " + std::to_string(num_workers));
  auto crew = std::make_unique<Crew>(platform::os::process_identity());
  for (std::uint32_t id = 0; id < ENGINE_MAX_JOBS; ++id) {
    job_states_[id].store(kFree, std::memory_order_relaxed);
    crew->free_ids.enqueue(id);
  }
  crew_.store(crew.release(), std::memory_order_release);
}

Engine::~Engine() {
  stop();
  Crew* crew = crew_.load(std::memory_order_acquire);
  // Another process's crew is left as it is (its threads are not here to be joined), and
  // so is one whose worker a stop from inside its job let go on.
  if (crew != nullptr && crew->identity == platform::os::process_identity() && !crew->worker_left) delete crew;
}

Engine::Crew& Engine::crew() {
  Crew* crew = crew_.load(std::memory_order_seq_cst);
  if (crew->identity == platform::os::process_identity()) return *crew;
  return make_child_crew();
}

Engine::Crew& Engine::make_child_crew() {
  std::lock_guard<std::mutex> lock(g_crew_mutex);
  const std::uint64_t identity = platform::os::process_identity();
  Crew* current = crew_.load(std::memory_order_seq_cst);
  if (current->identity == identity) return *current;
  auto crew = std::make_unique<Crew>(identity);
  // The job the forking thread runs goes on here; every other job in flight at the fork
  // was in the hands of a thread this process does not have. One given up is nobody's.
  const bool forking_job_here = g_forking_job.engine.load(std::memory_order_acquire) == this;
  const std::uint32_t forking_id = g_forking_job.id.load(std::memory_order_relaxed);
  for (std::uint32_t id = 0; id < ENGINE_MAX_JOBS; ++id) {
    std::atomic<int>& state = job_states_[id];
    switch (state.load(std::memory_order_acquire)) {
      case kFree:
        crew->free_ids.enqueue(id);
        break;
      case kQueued:
        state.store(kQueuedAtFork, std::memory_order_relaxed);
        break;
      case kRunning:
        if (!(forking_job_here && id == forking_id)) state.store(kRunningAtFork, std::memory_order_relaxed);
        break;
      case kQueuedReleased:
      case kRunningReleased:
        // Freed by the forking job's worker once that job ends.
        if (forking_job_here && id == forking_id) break;
        state.store(kFree, std::memory_order_relaxed);
        crew->free_ids.enqueue(id);
        break;
      default:
        break;
    }
  }
  Crew* made = crew.release();
  crew_.store(made, std::memory_order_seq_cst);
  return *made;
}

void Engine::start_workers(Crew& crew) {
  std::lock_guard<std::mutex> lock(crew.start_mutex);
  if (crew.started.load(std::memory_order_relaxed) || stopped()) return;
  crew.workers.reserve(static_cast<size_t>(num_workers_));
  // Workers that did start stay; a later submit starts the rest.
  while (crew.workers.size() < static_cast<size_t>(num_workers_)) {
    crew.workers.emplace_back(&Engine::worker_loop, this, std::ref(crew));
  }
  crew.started.store(true, std::memory_order_release);
}

void Engine::free_id(Crew& crew, std::uint32_t id) { crew.free_ids.enqueue(id); }

bool Engine::take_free_id(Crew& crew, unsigned int& id) {
  if (crew.free_ids.try_dequeue(id)) return true;
  while (!stopped()) {
    if (crew.free_ids.wait_dequeue_timed(id, kFreeIdSlice)) return true;
  }
  return false;
}

std::uint32_t Engine::submit(std::function<void()> function) {
  if (stopped()) throw_stopped();
  Crew& own = crew();
  if (!own.started.load(std::memory_order_acquire)) start_workers(own);
  unsigned int id = 0;
  if (!take_free_id(own, id)) throw_stopped();
  job_states_[id].store(kQueued, std::memory_order_release);
  own.jobs.enqueue({static_cast<int>(id), std::move(function)});
  return id;
}

bool Engine::wait(std::uint32_t job_id, int timeout_ms) {
  if (job_id >= ENGINE_MAX_JOBS) throw_past_the_table(job_id);
  Crew& own = crew();
  std::atomic<int>& state = job_states_[job_id];
  const auto slice = timeout_ms > 0 ? std::chrono::milliseconds(timeout_ms) : kUnlimitedWaitSlice;
  const Clock::time_point start = Clock::now();
  const Clock::time_point deadline = start + std::chrono::milliseconds(timeout_ms > 0 ? timeout_ms : 0);

  // Watches the state without the lock for a moment; every decision is taken under it.
  for (int spins = 0; in_flight(state.load(std::memory_order_acquire)); ++spins) {
    if ((spins & 63) == 63 && Clock::now() - start >= kWaitSpin) break;
    cpu_relax();
  }

  std::unique_lock<std::mutex> lock(own.mutex);
  int collected = kDone;
  for (;;) {
    const Clock::time_point now = Clock::now();
    const int seen = state.load(std::memory_order_seq_cst);
    const WaitStep step = wait_step(seen, stopped(), timeout_ms > 0 && now >= deadline);
    if (step == WaitStep::kCollect || step == WaitStep::kCutByFork) {
      collected = seen;
      break;
    }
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
    own.sleeping_waiters.fetch_add(1, std::memory_order_seq_cst);
    if (in_flight(state.load(std::memory_order_seq_cst))) own.condition.wait_until(lock, until);
    own.sleeping_waiters.fetch_sub(1, std::memory_order_seq_cst);
  }
  state.store(kFree, std::memory_order_relaxed);
  std::exception_ptr error = std::move(job_errors_[job_id]);
  job_errors_[job_id] = nullptr;
  lock.unlock();
  free_id(own, job_id);
  if (collected != kDone) {
    throw std::runtime_error("Error: job " + std::to_string(job_id) + " was " +
                             (collected == kQueuedAtFork ? "queued" : "under way") +
                             " when the process forked, and it does not run in this process");
  }
  if (error) std::rethrow_exception(error);
  return true;
}

void Engine::release_when_done(std::uint32_t job_id) {
  if (job_id >= ENGINE_MAX_JOBS) throw_past_the_table(job_id);
  Crew& own = crew();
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
      case kAbandoned:
      case kQueuedAtFork:
      case kRunningAtFork: {
        std::unique_lock<std::mutex> lock(own.mutex);
        // A concurrent wait may have collected it meanwhile.
        seen = state.load(std::memory_order_seq_cst);
        if (seen != kDone && seen != kAbandoned && !cut_by_fork(seen)) continue;
        state.store(kFree, std::memory_order_relaxed);
        std::exception_ptr dropped = std::move(job_errors_[job_id]);
        job_errors_[job_id] = nullptr;
        lock.unlock();
        free_id(own, job_id);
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
  const std::uint64_t identity = platform::os::process_identity();
  Crew* own = crew_.load(std::memory_order_seq_cst);
  if (own->identity != identity) {
    // Nothing of this process waits on a crew it has not made: the flag alone stops it,
    // unless a crew is made meanwhile.
    std::unique_lock<std::mutex> lock(g_crew_mutex);
    own = crew_.load(std::memory_order_seq_cst);
    if (own->identity != identity) {
      stop_.store(true, std::memory_order_release);
      lock.unlock();
      own = nullptr;
    }
  }
  if (own != nullptr) {
    {
      std::lock_guard<std::mutex> lock(own->mutex);
      bool expected = false;
      if (!stop_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return;
    }
    // Waiters on jobs that will never run learn it now.
    own->condition.notify_all();
    // Taken out under the start lock (no worker starts once stopped), joined without it: a
    // job's submit may be waiting for that lock.
    std::vector<std::thread> workers;
    {
      std::lock_guard<std::mutex> start_lock(own->start_mutex);
      workers.swap(own->workers);
    }
    for (size_t i = 0; i < workers.size(); ++i) own->jobs.enqueue({kStopSignal, std::function<void()>()});
    const std::thread::id self = std::this_thread::get_id();
    for (std::thread& worker : workers) {
      if (!worker.joinable()) continue;
      // Stopped from inside one of its own jobs (the process ending there): that worker
      // ends once the job returns.
      if (worker.get_id() == self) {
        worker.detach();
        own->worker_left = true;
      } else {
        worker.join();
      }
    }
  }
  // In a child forked by one of this engine's jobs: that job, which goes on here, ends
  // first (unless it is the caller).
  while (g_forking_job.engine.load(std::memory_order_acquire) == this && t_job.engine != this) {
    std::this_thread::sleep_for(kForkingJobSlice);
  }
}

bool Engine::claim(std::atomic<int>& state) {
  int seen = kQueued;
  if (state.compare_exchange_strong(seen, kRunning, std::memory_order_acq_rel)) return true;
  // A job given up while queued still runs: its function decides what that means.
  return seen == kQueuedReleased && state.compare_exchange_strong(seen, kRunningReleased, std::memory_order_acq_rel);
}

void Engine::end_forking_job(std::uint32_t id, bool given_up) {
  if (given_up) {
    // Nobody collects it: its id joins the child's free ids, or waits as free for the
    // child's crew to be made.
    std::lock_guard<std::mutex> lock(g_crew_mutex);
    job_states_[id].store(kFree, std::memory_order_seq_cst);
    Crew* own = crew_.load(std::memory_order_seq_cst);
    if (own->identity == platform::os::process_identity()) free_id(*own, id);
  } else {
    // The child's waiters sleep on a crew of the child's own, if it made one: one made
    // after the done state was stored sees it at its first look.
    Crew* own = crew_.load(std::memory_order_seq_cst);
    if (own->identity == platform::os::process_identity() &&
        own->sleeping_waiters.load(std::memory_order_seq_cst) > 0) {
      { std::lock_guard<std::mutex> lock(own->mutex); }
      own->condition.notify_all();
    }
  }
  // Nobody joins this thread here: the crew that started it is the parent's.
  ::pthread_detach(::pthread_self());
  // The engine may be destroyed from here on.
  g_forking_job.engine.store(nullptr, std::memory_order_release);
}

void Engine::worker_loop(Crew& crew) {
  platform::os::set_current_thread_name("ge-worker");
  std::pair<int, std::function<void()>> job;
  for (;;) {
    if (!crew.jobs.wait_dequeue_timed(job, kWorkerSlice)) {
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
    t_job = {this, id};
    try {
      job.second();
    } catch (...) {
      error = std::current_exception();
    }
    t_job = {nullptr, 0};
    // What the job holds is released before its waiter returns.
    job.second = nullptr;
    job_errors_[id] = std::move(error);
    int running = kRunning;
    const bool done = state.compare_exchange_strong(running, kDone, std::memory_order_seq_cst);
    if (!done) job_errors_[id] = nullptr;
    if (crew.identity != platform::os::process_identity()) {
      // The job forked and this is the child: the parent's crew is not this process's.
      end_forking_job(id, !done);
      return;
    }
    if (!done) {
      // Given up while it ran: nobody collects it, so its id goes back now.
      state.store(kFree, std::memory_order_relaxed);
      free_id(crew, id);
      continue;
    }
    if (crew.sleeping_waiters.load(std::memory_order_seq_cst) > 0) {
      // Taking the mutex makes sure a waiter that saw the job unfinished is asleep.
      { std::lock_guard<std::mutex> lock(crew.mutex); }
      crew.condition.notify_all();
    }
  }
}
