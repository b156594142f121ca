#include "graph-engine/runner_jobs.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/fork.h"
#include "platform/os/turn_lock.h"

namespace {

using platform::os::TurnLock;
using platform::os::TurnWaitError;

// How often close looks again whether the engine was stopped under queued jobs.
constexpr auto kStopSlice = std::chrono::milliseconds(20);
// A work's id before its submit returned one (engine ids end below it).
constexpr std::uint32_t kNoId = ~std::uint32_t{0};

struct Work {
  std::function<void()> function;
  // Its engine job exists: the submit went through (or the job already started).
  bool submitted = false;
  // Its engine id, once the submit returned it (read under the lock).
  std::atomic<std::uint32_t> id{kNoId};
  bool done = false;
  bool given_up = false;
  std::exception_ptr error;
  // Held by the thread that runs the function, for as long as it is in the running list:
  // a forked child finds it free where that thread is not in the child.
  TurnLock runner;
};

using WorkPtr = std::shared_ptr<Work>;

std::exception_ptr fork_error(const char* what) {
  return std::make_exception_ptr(std::runtime_error(std::string("Error: the job ") + what +
                                                    " when the process forked, and it does not run in this process"));
}

[[noreturn]] void refuse(std::uint32_t job_id, const std::string& why) {
  throw JobWaitRefused("Error: job " + std::to_string(job_id) + " of this runner cannot be waited for here: " + why);
}

}  // namespace

struct RunnerJobs::State {
  State(Order o, const TurnLock* t) : order(o), turn(t), mutex(platform::os::next_object_lock()) {}

  // A forked child's first look at the state: the parent's waiters are not here (a wake-up
  // of the condition variable they slept on could wait for them for good), the works that
  // threads not in the child were running never end here, and queued works are jobs of the
  // parent's engine.
  void settle_fork() {
    const std::uint64_t here = platform::os::process_identity();
    if (process == here) return;
    process = here;
    static_cast<void>(changed.release());
    changed = std::make_unique<std::condition_variable>();
    for (auto it = running.begin(); it != running.end();) {
      Work& work = **it;
      if (!work.runner.try_lock()) {
        ++it;  // the forking thread's: it goes on here
        continue;
      }
      work.runner.unlock();
      if (work.given_up) --given_up_running;
      work.error = fork_error("was under way in another thread");
      work.done = true;
      it = running.erase(it);
    }
    for (const WorkPtr& work : queued) {
      work->function = nullptr;
      work->error = fork_error("was queued");
      work->done = true;
    }
    queued.clear();
  }

  void forget(const WorkPtr& work) {
    auto it = std::find(queued.begin(), queued.end(), work);
    if (it != queued.end()) queued.erase(it);
  }

  // Takes `next` off the queue and runs it with the lock released.
  void run_work(std::unique_lock<std::mutex>& lock, const WorkPtr& next) {
    forget(next);
    // Nobody else takes this turn: it is free.
    static_cast<void>(next->runner.try_lock());
    running.push_back(next);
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
    settle_fork();
    running.erase(std::find(running.begin(), running.end(), next));
    if (next->given_up) --given_up_running;
    next->runner.unlock();
    next->error = std::move(error);
    next->done = true;
    changed->notify_all();
  }

  // The work this job may run now, or null when it has to wait.
  WorkPtr next_for(const WorkPtr& mine) const {
    if (order == Order::kAny) return mine;
    if (running.empty() && !queued.empty() && queued.front()->submitted) return queued.front();
    return nullptr;
  }

  // The body of the engine job of `mine`.
  void job(const WorkPtr& mine) {
    std::unique_lock<std::mutex> lock(mutex);
    settle_fork();
    mine->submitted = true;
    while (!mine->done) {
      if (closed) throw std::runtime_error("Error: the runner was destroyed before its job ran");
      if (WorkPtr next = next_for(mine)) {
        run_work(lock, next);
      } else {
        changed->wait(lock);
        settle_fork();
      }
    }
    if (mine->error) std::rethrow_exception(mine->error);
  }

  // The queued or running work of engine id `job_id`, or null. Under the lock.
  WorkPtr unfinished(std::uint32_t job_id) const {
    const auto is = [job_id](const WorkPtr& work) { return work->id.load(std::memory_order_acquire) == job_id; };
    if (auto it = std::find_if(queued.begin(), queued.end(), is); it != queued.end()) return *it;
    if (auto it = std::find_if(running.begin(), running.end(), is); it != running.end()) return *it;
    return nullptr;
  }

  const Order order;
  const TurnLock* const turn;
  std::mutex& mutex;
  std::unique_ptr<std::condition_variable> changed = std::make_unique<std::condition_variable>();
  // Works not started yet, in the order they were submitted.
  std::deque<WorkPtr> queued;
  std::vector<WorkPtr> running;
  int given_up_running = 0;
  bool closed = false;
  Engine* engine = nullptr;
  // The process whose threads the state knows.
  std::uint64_t process = platform::os::process_identity();
};

RunnerJobs::RunnerJobs(Order order, const TurnLock* turn) : state_(std::make_shared<State>(order, turn)) {}

RunnerJobs::~RunnerJobs() { close(); }

std::uint32_t RunnerJobs::submit(Engine* engine, std::function<void()> work) {
  auto mine = std::make_shared<Work>();
  mine->function = std::move(work);
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settle_fork();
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
    state_->changed->notify_all();
    throw;
  }
  // Known before the caller learns it: a wait or give-up of this id finds the work.
  mine->id.store(id, std::memory_order_release);
  // Only a later work's job waits for this one's submit (it runs the earlier works).
  if (state_->order == Order::kAny) return id;
  std::lock_guard<std::mutex> lock(state_->mutex);
  mine->submitted = true;
  state_->changed->notify_all();
  return id;
}

void RunnerJobs::wait(Engine* engine, std::uint32_t job_id, int timeout_ms) {
  const TurnLock* turn = state_->turn;
  if (turn == nullptr) {
    engine->wait(job_id, timeout_ms);
    return;
  }
  if (turn->held_by_this_thread()) {
    // Inside a job of this runner: a job that has not ended runs only after this one.
    {
      std::lock_guard<std::mutex> lock(state_->mutex);
      state_->settle_fork();
      if (state_->unfinished(job_id)) refuse(job_id, "it cannot end before the job that waits for it (it would wait for itself)");
    }
    engine->wait(job_id, timeout_ms);
    return;
  }
  std::optional<platform::os::TurnWait> marked;
  try {
    marked.emplace(*turn);
  } catch (const TurnWaitError& e) {
    refuse(job_id, e.what());
  }
  engine->wait(job_id, timeout_ms);
}

void RunnerJobs::give_up(Engine* engine, std::uint32_t job_id) {
  std::function<void()> dropped;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->settle_fork();
    if (WorkPtr work = state_->unfinished(job_id); work && !work->given_up) {
      work->given_up = true;
      if (std::find(state_->running.begin(), state_->running.end(), work) != state_->running.end()) {
        ++state_->given_up_running;
      } else {
        state_->forget(work);
        dropped = std::move(work->function);
        work->done = true;
        state_->changed->notify_all();
      }
    }
  }
  engine->release_when_done(job_id);
}

void RunnerJobs::wait_for_given_up() {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.settle_fork();
  for (const WorkPtr& work : s.running) {
    if (work->given_up && work->runner.held_by_this_thread())
      throw JobWaitRefused("Error: the jobs given up of this runner cannot be waited for from one of them");
  }
  if (s.given_up_running == 0) return;
  std::optional<platform::os::TurnWait> marked;
  if (s.turn != nullptr) {
    lock.unlock();
    try {
      if (s.turn->held_by_this_thread()) throw TurnWaitError();
      marked.emplace(*s.turn);
    } catch (const TurnWaitError& e) {
      throw JobWaitRefused(std::string("Error: the jobs given up of this runner cannot be waited for here: ") +
                           e.what());
    }
    lock.lock();
    s.settle_fork();
  }
  while (s.given_up_running > 0) {
    s.changed->wait(lock);
    s.settle_fork();
  }
}

void RunnerJobs::close() noexcept {
  State& s = *state_;
  std::unique_lock<std::mutex> lock(s.mutex);
  s.settle_fork();
  if (s.closed) return;
  // A stopped engine runs no queued job; one that a worker took just before the stop
  // finds the runner closed.
  while (!s.running.empty() || (!s.queued.empty() && !(s.engine != nullptr && s.engine->stopped()))) {
    s.changed->wait_for(lock, kStopSlice);
    s.settle_fork();
  }
  s.closed = true;
  s.queued.clear();
  s.changed->notify_all();
}

JobTurn::JobTurn(TurnLock& turn, const char* what) : turn_(turn) {
  try {
    turn.lock();
  } catch (const TurnWaitError& e) {
    throw std::runtime_error(std::string("Error: ") + what + " cannot run here: " + e.what());
  }
}

JobTurn::~JobTurn() { turn_.unlock(); }
