#include "concurrency/executor.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "platform/os/thread.h"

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

struct PoolExecutor::Pool {
  Options options;
  std::once_flag once;
  bool started = false;  // guarded by mutex

  std::mutex mutex;
  std::condition_variable work_cv;
  std::condition_variable done_cv;
  std::deque<std::function<void()>> queue;
  std::atomic<uint64_t> queued{0};  // queue.size(), readable without the lock
  uint64_t sleeping = 0;            // workers blocked on work_cv
  uint64_t outstanding = 0;  // submitted and not finished
  bool stopping = false;
  std::vector<std::thread> threads;
};

namespace {

using Pool = PoolExecutor::Pool;

thread_local const Pool* t_current_pool = nullptr;
thread_local uint64_t t_running_depth = 0;  // tasks of the current pool on this stack

void run_one(Pool& pool, std::function<void()>& task) {
  ++t_running_depth;
  try {
    task();
  } catch (...) {
  }
  // The task's captures go now, on this thread: dropping them may run arbitrary
  // destructors (even the executor's own).
  task = nullptr;
  --t_running_depth;
  std::lock_guard<std::mutex> lock(pool.mutex);
  if (--pool.outstanding == 0) pool.done_cv.notify_all();
}

bool try_run_queued(Pool& pool) {
  std::function<void()> task;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    if (pool.queue.empty()) return false;
    task = std::move(pool.queue.front());
    pool.queue.pop_front();
    pool.queued.fetch_sub(1, std::memory_order_relaxed);
  }
  run_one(pool, task);
  return true;
}

// Co-running wait on a worker: runs queued tasks until the condition holds.
template <typename Pred>
void corun_until(Pool& pool, Pred&& pred) {
  unsigned idle = 0;
  while (!pred()) {
    if (try_run_queued(pool)) {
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

void worker_main(std::shared_ptr<Pool> pool, uint64_t index) {
  t_current_pool = pool.get();
  platform::os::set_current_thread_name(pool->options.name + "-" + std::to_string(index));
  if (!pool->options.affinity.empty()) {
    platform::os::set_current_thread_affinity(pool->options.affinity);
  }
  for (;;) {
    // Tasks tend to come in bursts: look for work a little before going to sleep.
    bool ran = false;
    for (int spin = 0; spin < 200 && !ran; ++spin) {
      if (pool->queued.load(std::memory_order_relaxed) > 0) {
        ran = try_run_queued(*pool);
      } else {
        platform::os::yield_processor();
      }
    }
    if (ran) continue;
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(pool->mutex);
      ++pool->sleeping;
      pool->work_cv.wait(lock, [&] { return pool->stopping || !pool->queue.empty(); });
      --pool->sleeping;
      if (pool->queue.empty()) break;
      task = std::move(pool->queue.front());
      pool->queue.pop_front();
      pool->queued.fetch_sub(1, std::memory_order_relaxed);
    }
    run_one(*pool, task);
  }
  t_current_pool = nullptr;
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
  Pool& pool = *pool_;
  const bool on_own_worker = t_current_pool == &pool;
  if (on_own_worker) {
    // The last owner let go inside one of our tasks: the tasks on this thread's stack
    // cannot finish before we return, so wait for all others, running queued ones here.
    const uint64_t own = t_running_depth;
    corun_until(pool, [&] {
      std::lock_guard<std::mutex> lock(pool.mutex);
      return pool.outstanding <= own;
    });
  } else {
    std::unique_lock<std::mutex> lock(pool.mutex);
    pool.done_cv.wait(lock, [&] { return pool.outstanding == 0; });
  }
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(pool.mutex);
    pool.stopping = true;
    threads.swap(pool.threads);
  }
  pool.work_cv.notify_all();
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

void PoolExecutor::start(const std::shared_ptr<Pool>& pool) {
  std::lock_guard<std::mutex> lock(pool->mutex);
  pool->threads.reserve(pool->options.num_threads);
  for (uint64_t i = 0; i < pool->options.num_threads; ++i) {
    pool->threads.emplace_back(worker_main, pool, i);
  }
  pool->started = true;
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
  std::lock_guard<std::mutex> lock(pool->mutex);
  return pool->started;
}

void PoolExecutor::schedule(std::function<void()> task) {
  const std::shared_ptr<Pool> pool = pool_;
  std::call_once(pool->once, [&pool] { start(pool); });
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    pool->queue.push_back(std::move(task));
    pool->queued.fetch_add(1, std::memory_order_relaxed);
    ++pool->outstanding;
    wake = pool->sleeping > 0;
  }
  if (wake) pool->work_cv.notify_one();
}

bool PoolExecutor::is_worker_thread() const {
  const std::shared_ptr<Pool> pool = pool_;
  return t_current_pool == pool.get();
}

void PoolExecutor::wait_until(std::function<bool()> pred) {
  if (!pred) throw std::bad_function_call();
  const std::shared_ptr<Pool> pool = pool_;
  if (t_current_pool == pool.get()) {
    corun_until(*pool, pred);
    return;
  }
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
  static const uint64_t count = [] {
    uint64_t cores = platform::os::physical_core_count();
    if (cores == 0) cores = platform::os::logical_processor_count();
    return std::clamp<uint64_t>(cores, 1, 8);
  }();
  return count;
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

const ExecutorSettings& executor_settings() {
  static const ExecutorSettings settings = read_executor_settings();
  return settings;
}

std::shared_ptr<IExecutor> create_executor() {
  const ExecutorSettings& s = executor_settings();
  if (s.error) throw std::invalid_argument(*s.error);
  if (s.num_threads <= 1) return std::make_shared<InlineExecutor>();
  return std::make_shared<PoolExecutor>(PoolExecutor::Options{s.num_threads - 1, s.affinity, "nimort-worker"});
}

std::shared_ptr<IExecutor> shared_executor() {
  static std::mutex mutex;
  static std::weak_ptr<IExecutor> cache;
  std::lock_guard<std::mutex> lock(mutex);
  if (auto live = cache.lock()) return live;
  std::shared_ptr<IExecutor> made = create_executor();
  cache = made;
  return made;
}

}  // namespace nimort::concurrency
