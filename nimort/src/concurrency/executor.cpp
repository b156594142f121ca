#include "concurrency/executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "platform/os/thread.h"
#include "platform/os/turn_lock.h"
#include "utils/fork_locks.h"

namespace nimort::concurrency {

// ---------------------------------------------------------------------------------------
// InlineExecutor

void InlineExecutor::schedule(std::function<void()> task) {
  try {
    task();
  } catch (...) {
  }
  task = nullptr;
}

void InlineExecutor::wait_until(std::function<bool()> pred) {
  while (!pred()) platform::os::yield_processor();
}

// ---------------------------------------------------------------------------------------
// PoolExecutor

namespace {

// The workers of one process, their queue and their counts. Used only in the process that
// started it (`process`): a forked child leaves an ancestor's crew as the fork left it.
struct Crew {
  explicit Crew(uint64_t process_identity) : process(process_identity) {}
  Crew(const Crew&) = delete;
  Crew& operator=(const Crew&) = delete;

  bool here() const { return process == platform::os::process_identity(); }

  const uint64_t process;
  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> queue;
  std::atomic<uint64_t> queued{0};  // queue.size(), readable without the lock
  uint64_t sleeping = 0;            // workers blocked on work_cv
  uint64_t outstanding = 0;         // submitted and not finished
  bool stopping = false;
  std::vector<std::thread> threads;
};

}  // namespace

struct PoolExecutor::Pool {
  Options options;
  // The crew of the process that started the latest one. A crew of an ancestor is never
  // freed here: its threads' stacks (which the fork copied) still point at it.
  std::atomic<Crew*> crew{nullptr};
  // Held while a process starts its crew.
  platform::os::TurnLock starting;

  ~Pool() {
    Crew* own = crew.load(std::memory_order_acquire);
    if (own != nullptr && own->here()) delete own;
  }
};

namespace {

using Pool = PoolExecutor::Pool;

thread_local const Crew* t_current_crew = nullptr;
thread_local uint64_t t_running_depth = 0;  // tasks of the current crew on this stack

// Spins, then sleeps ever longer (up to 1 ms), until the condition holds.
template <typename Pred>
void wait_off_pool(Pred&& pred) {
  unsigned yields = 0;
  auto pause = std::chrono::microseconds(50);
  while (!pred()) {
    if (yields < 400) {
      ++yields;
      platform::os::yield_processor();
    } else {
      std::this_thread::sleep_for(pause);
      pause = std::min(pause * 2, std::chrono::microseconds(1000));
    }
  }
}

// Runs a task of `crew`; false where the task forked and this is the child, where nothing
// of the crew is touched again.
bool run_one(Crew& crew, std::function<void()>& task) {
  ++t_running_depth;
  try {
    task();
  } catch (...) {
  }
  // The task's captures go now, on this thread: dropping them may run arbitrary
  // destructors (even the executor's own).
  task = nullptr;
  --t_running_depth;
  if (!crew.here()) return false;
  std::lock_guard<std::mutex> lock(crew.mutex);
  if (--crew.outstanding == 0) crew.done_cv.notify_all();
  return true;
}

enum class Ran { nothing, one, forked };

Ran try_run_queued(Crew& crew) {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(crew.mutex);
    if (crew.queue.empty()) return Ran::nothing;
    task = std::move(crew.queue.front());
    crew.queue.pop_front();
    crew.queued.fetch_sub(1, std::memory_order_relaxed);
  }
  return run_one(crew, task) ? Ran::one : Ran::forked;
}

// Co-running wait on a worker: runs queued tasks until the condition holds. Where one of
// them forked, the child's thread waits as a thread off the pool.
template <typename Pred>
void corun_until(Crew& crew, Pred&& pred) {
  unsigned idle = 0;
  while (!pred()) {
    const Ran ran = try_run_queued(crew);
    if (ran == Ran::forked) return wait_off_pool(pred);
    if (ran == Ran::one) {
      idle = 0;
      continue;
    }
    if (++idle < 64) {
      platform::os::yield_processor();
    } else {
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  }
}

void worker_main(std::shared_ptr<Pool> pool, Crew* crew, uint64_t index) {
  t_current_crew = crew;
  platform::os::set_current_thread_name(pool->options.name + "-" + std::to_string(index));
  if (!pool->options.affinity.empty()) {
    platform::os::set_current_thread_affinity(pool->options.affinity);
  }
  for (;;) {
    // Tasks tend to come in bursts: look for work a little before going to sleep.
    Ran ran = Ran::nothing;
    for (int spin = 0; spin < 200 && ran == Ran::nothing; ++spin) {
      if (crew->queued.load(std::memory_order_relaxed) > 0) {
        ran = try_run_queued(*crew);
      } else {
        platform::os::yield_processor();
      }
    }
    if (ran == Ran::forked) break;
    if (ran == Ran::one) continue;
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(crew->mutex);
      ++crew->sleeping;
      crew->work_cv.wait(lock, [&] { return crew->stopping || !crew->queue.empty(); });
      --crew->sleeping;
      if (crew->queue.empty()) break;
      task = std::move(crew->queue.front());
      crew->queue.pop_front();
      crew->queued.fetch_sub(1, std::memory_order_relaxed);
    }
    if (!run_one(*crew, task)) break;
  }
  t_current_crew = nullptr;
}

// The crew of this process, started now where it has none. The first thread that cannot
// start fails like std::thread; a crew keeps the workers that started before one failed.
Crew& crew_here(const std::shared_ptr<Pool>& pool) {
  Crew* crew = pool->crew.load(std::memory_order_acquire);
  if (crew != nullptr && crew->here()) return *crew;
  std::lock_guard<platform::os::TurnLock> starting(pool->starting);
  crew = pool->crew.load(std::memory_order_acquire);
  if (crew != nullptr && crew->here()) return *crew;
  // An ancestor's crew (if any) is left to the threads the fork did not copy.
  auto made = std::make_unique<Crew>(platform::os::process_identity());
  made->threads.reserve(pool->options.num_threads);
  for (uint64_t i = 0; i < pool->options.num_threads; ++i) {
    try {
      made->threads.emplace_back(worker_main, pool, made.get(), i);
    } catch (const std::system_error&) {
      if (made->threads.empty()) throw;
      break;
    }
  }
  crew = made.release();
  pool->crew.store(crew, std::memory_order_release);
  return *crew;
}

}  // namespace

PoolExecutor::PoolExecutor(Options options) : pool_(std::make_shared<Pool>()) {
  if (options.num_threads == 0) {
    throw std::invalid_argument("taskflow executor requires a positive num_threads");
  }
  for (uint32_t cpu : options.affinity) {
    if (cpu > 63) {
      throw std::invalid_argument("thread pool affinity names CPU " + std::to_string(cpu) +
                                  " but only processor group 0 (CPUs 0-63) is supported");
    }
  }
  pool_->options = std::move(options);
}

PoolExecutor::~PoolExecutor() {
  // Only this process's crew is waited for and joined: an ancestor's tasks never end here.
  Crew* const own = pool_->crew.load(std::memory_order_acquire);
  if (own == nullptr || !own->here()) return;
  Crew& crew = *own;
  if (t_current_crew == &crew) {
    // The last owner let go inside one of our tasks: the tasks on this thread's stack
    // cannot finish before we return, so wait for all others, running queued ones here.
    const uint64_t depth = t_running_depth;
    corun_until(crew, [&] {
      if (!crew.here()) return true;
      std::lock_guard<std::mutex> lock(crew.mutex);
      return crew.outstanding <= depth;
    });
    // One of them forked, and this is the child.
    if (!crew.here()) return;
  } else {
    std::unique_lock<std::mutex> lock(crew.mutex);
    crew.done_cv.wait(lock, [&] { return crew.outstanding == 0; });
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(crew.mutex);
    crew.stopping = true;
    threads.swap(crew.threads);
  }
  crew.work_cv.notify_all();
  for (std::thread& t : threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      // This worker leaves its loop once the current task returns; it keeps the
      // pool state alive through its own reference.
      t.detach();
    } else if (t.joinable()) {
      t.join();
    }
  }
}

// Every method works on its own reference to the pool state and leaves `this` alone once a
// task is queued: a task may drop the executor's last owner and destroy it on a worker
// while the method is still running.

uint64_t PoolExecutor::worker_count() const {
  const std::shared_ptr<Pool> pool = pool_;
  return pool->options.num_threads;
}

bool PoolExecutor::started() const {
  const std::shared_ptr<Pool> pool = pool_;
  const Crew* crew = pool->crew.load(std::memory_order_acquire);
  return crew != nullptr && crew->here();
}

void PoolExecutor::schedule(std::function<void()> task) {
  const std::shared_ptr<Pool> pool = pool_;
  Crew& crew = crew_here(pool);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(crew.mutex);
    crew.queue.push_back(std::move(task));
    crew.queued.fetch_add(1, std::memory_order_relaxed);
    ++crew.outstanding;
    wake = crew.sleeping > 0;
  }
  if (wake) crew.work_cv.notify_one();
}

bool PoolExecutor::is_worker_thread() const {
  const std::shared_ptr<Pool> pool = pool_;
  const Crew* crew = pool->crew.load(std::memory_order_acquire);
  return crew != nullptr && t_current_crew == crew && crew->here();
}

void PoolExecutor::wait_until(std::function<bool()> pred) {
  if (!pred) throw std::bad_function_call();
  const std::shared_ptr<Pool> pool = pool_;
  Crew* crew = pool->crew.load(std::memory_order_acquire);
  if (crew != nullptr && t_current_crew == crew && crew->here()) {
    corun_until(*crew, pred);
    return;
  }
  wait_off_pool(pred);
}

// ---------------------------------------------------------------------------------------
// Settings

namespace {

constexpr const char* kBlanks = " \t\n\v\f\r";

std::string strip(const std::string& s) {
  const size_t b = s.find_first_not_of(kBlanks);
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of(kBlanks);
  return s.substr(b, e - b + 1);
}

// Decimal digits only, no sign, within `max`.
bool parse_decimal(const std::string& s, uint64_t max, uint64_t& out) {
  if (s.empty()) return false;
  uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  out = value;
  return true;
}

}  // namespace

uint64_t default_thread_count() {
  // Counted once; threads that race count the same (no guard a fork could leave held).
  static constinit std::atomic<uint64_t> count{0};
  uint64_t known = count.load(std::memory_order_relaxed);
  if (known != 0) return known;
  uint64_t cores = platform::os::physical_core_count();
  if (cores == 0) cores = platform::os::logical_processor_count();
  known = std::clamp<uint64_t>(cores, 1, 8);
  count.store(known, std::memory_order_relaxed);
  return known;
}

uint64_t parse_num_threads(const std::string& value, uint64_t default_count) {
  uint64_t n = 0;
  if (!parse_decimal(strip(value), UINT64_MAX, n)) {
    throw std::invalid_argument("NIMORT_NUM_THREADS must be 0 or a positive integer, got '" + value + "'");
  }
  return n == 0 ? default_count : n;
}

std::vector<uint32_t> parse_affinity(const std::string& value, uint32_t logical_cpus) {
  auto fail = [&](const std::string& reason) {
    return std::invalid_argument("NIMORT_THREADPOOL_AFFINITY " + reason + ", got '" + value + "'");
  };
  const std::string text = strip(value);
  if (text.empty()) throw fail("must not be empty");
  auto number = [&](const std::string& part) {
    uint64_t n = 0;
    if (!parse_decimal(strip(part), UINT32_MAX, n)) {
      throw fail("must be comma-separated CPU ids or ranges like 0-3");
    }
    if (n >= logical_cpus) {
      throw fail("names CPU " + std::to_string(n) + " but only " + std::to_string(logical_cpus) +
                 " logical CPUs exist");
    }
    return static_cast<uint32_t>(n);
  };
  std::vector<uint32_t> cpus;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    const std::string item = strip(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (item.empty()) throw fail("must not contain empty items");
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      cpus.push_back(number(item));
    } else {
      const uint32_t low = number(item.substr(0, dash));
      const uint32_t high = number(item.substr(dash + 1));
      if (high < low) throw fail("must not contain reversed ranges");
      for (uint64_t c = low; c <= high; ++c) cpus.push_back(static_cast<uint32_t>(c));
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  std::sort(cpus.begin(), cpus.end());
  cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
  return cpus;
}

ExecutorSettings read_executor_settings() {
  ExecutorSettings s;
  s.num_threads = default_thread_count();
  try {
    const char* threads = std::getenv("NIMORT_NUM_THREADS");
    if (threads && *threads) s.num_threads = parse_num_threads(threads, s.num_threads);
    const char* affinity = std::getenv("NIMORT_THREADPOOL_AFFINITY");
    if (affinity && *affinity) {
      s.affinity = parse_affinity(affinity, std::max<uint32_t>(1, platform::os::logical_processor_count()));
    }
  } catch (const std::invalid_argument& e) {
    s.error = e.what();
  }
  return s;
}

namespace {

// The settings, made without a once guard; the shared executor's cache, under a short-held
// lock the forking thread holds across a fork (one of the library's object locks). Never
// destroyed: a runner may be made or dropped while statics go.
constinit MadeOnce<ExecutorSettings> g_settings;
std::weak_ptr<IExecutor>* const g_shared = new std::weak_ptr<IExecutor>();

}  // namespace

const ExecutorSettings& executor_settings() { return g_settings.get(read_executor_settings); }

std::shared_ptr<IExecutor> create_executor() {
  const ExecutorSettings& s = executor_settings();
  if (s.error) throw std::invalid_argument(*s.error);
  if (s.num_threads <= 1) return std::make_shared<InlineExecutor>();
  return std::make_shared<PoolExecutor>(PoolExecutor::Options{s.num_threads - 1, s.affinity, "nimort-worker"});
}

std::shared_ptr<IExecutor> shared_executor() {
  std::lock_guard<std::mutex> lock(platform::os::object_lock_of(g_shared));
  if (auto live = g_shared->lock()) return live;
  std::shared_ptr<IExecutor> made = create_executor();
  *g_shared = made;
  return made;
}

}  // namespace nimort::concurrency
