#include "cpu_split.h"

#include <glog/logging.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <numeric>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_util.h"
#include "platform/os/dynlib.h"
#include "platform/os/thread.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace wesk::cpu {

namespace {

const int kThreadNum = 4;

// How long an idle thread looks for work (a worker) or for its tasks' end (a caller)
// before it sleeps: back-to-back splits of one kernel then skip the wake-ups.
constexpr std::chrono::microseconds kSpin(50);

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until done() holds or kSpin has passed; true when done() held.
template <typename Done>
bool spin_until(Done done) {
  const auto limit = std::chrono::steady_clock::now() + kSpin;
  for (int i = 0;; ++i) {
    if (done()) return true;
    spin_pause();
    if ((i & 63) == 63 && std::chrono::steady_clock::now() >= limit) return false;
  }
}

// Takes `mutex` for `lock`, trying for a while before it sleeps on it: the pool's
// critical sections are a few queue steps, and a thread put to sleep on a held lock
// wakes only after a futex round trip, which costs more than the step it waited for.
// A few pauses between tries keep the waiting threads from taking the lock's cache line
// away from the thread that holds it.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
  for (int i = 0; i < 1024; ++i) {
    if (lock.try_lock()) return;
    for (int j = 0; j < 4; ++j) spin_pause();
  }
  lock.lock();
}

// The tasks of one split: body(0) ... body(count - 1), the floating-point environment of
// the thread that split (a task started by std::async inherits it, so the pool's tasks run
// under it too) and each task's failure. It lives on the splitting thread's stack until
// every task has ended.
struct Batch {
  const TaskList* body = nullptr;
  std::fenv_t env;
  std::vector<std::exception_ptr> failures;
  std::atomic<std::int64_t> remaining{0};
};

struct Task {
  Batch* batch;
  std::int64_t index;
};

// The persistent workers of the task split. The splitting thread runs its own tasks beside
// them, so a split of get_thread_num() tasks needs one worker fewer: one runnable thread per
// task, where a caller that only waited would make one more than the cores a host may give
// the process (measured: a four-task split on four pinned cores then used 2.3 of them). A
// thread that waits runs only tasks of its own split, so it never waits for a stranger's
// work, and nested splits always progress: each waiting thread's queued tasks are run by it
// or by a worker, and the others are running.
class SplitPool {
 public:
  explicit SplitPool(int workers) : size_(workers) {}
  SplitPool(const SplitPool&) = delete;
  SplitPool& operator=(const SplitPool&) = delete;

  void run(std::int64_t count, const TaskList& body);

 private:
  // Starts the missing workers; fails like std::async when not even one can start.
  void start_workers(std::unique_lock<std::mutex>& lock);
  void work(int index);
  // Runs one task and signals the end of its batch.
  void execute(const Task& task);
  // Takes the first queued task of `batch`, if any; the pool's mutex is held.
  bool take_own(const Batch* batch, Task& task);

  const int size_;
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<Task> queue_;
  std::atomic<std::int64_t> queued_{0};
  std::vector<std::thread> workers_;
};

void SplitPool::start_workers(std::unique_lock<std::mutex>&) {
  while (static_cast<int>(workers_.size()) < size_) {
    try {
      const int index = static_cast<int>(workers_.size());
      workers_.emplace_back([this, index] { work(index); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;
      break;
    }
  }
}

void SplitPool::execute(const Task& task) {
  Batch* batch = task.batch;
  std::fesetenv(&batch->env);
  try {
    (*batch->body)(task.index);
  } catch (...) {
    batch->failures[static_cast<size_t>(task.index)] = std::current_exception();
  }
  // The batch may be gone once its count reaches 0; the pool's mutex and condition stay.
  if (batch->remaining.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    done_cv_.notify_all();
  }
}

bool SplitPool::take_own(const Batch* batch, Task& task) {
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (it->batch != batch) continue;
    task = *it;
    queue_.erase(it);
    queued_.fetch_sub(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void SplitPool::work(int index) {
  platform::os::set_current_thread_name("cpu-split-" + std::to_string(index));
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  for (;;) {
    if (queue_.empty()) {
      lock.unlock();
      spin_until([this] { return queued_.load(std::memory_order_relaxed) > 0; });
      lock_spinning(lock);
      work_cv_.wait(lock, [this] { return !queue_.empty(); });
    }
    const Task task = queue_.front();
    queue_.pop_front();
    queued_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    execute(task);
    lock_spinning(lock);
  }
}

void SplitPool::run(std::int64_t count, const TaskList& body) {
  if (count <= 0) return;
  Batch batch;
  batch.body = &body;
  std::fegetenv(&batch.env);
  batch.failures.resize(static_cast<size_t>(count));
  batch.remaining.store(count, std::memory_order_relaxed);
  {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    if (size_ > 0) start_workers(lock);
    // Task 0 is the caller's own, started at once: it never waits for the lock the
    // workers take their tasks under.
    for (std::int64_t i = 1; i < count; ++i) queue_.push_back({&batch, i});
    queued_.fetch_add(count - 1, std::memory_order_relaxed);
  }
  if (count > 1) work_cv_.notify_all();
  auto done = [&batch] { return batch.remaining.load(std::memory_order_acquire) == 0; };
  // The thread's own environment stays what it was.
  std::fenv_t own;
  std::fegetenv(&own);
  execute({&batch, 0});
  std::fesetenv(&own);
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  while (!done()) {
    Task task;
    if (take_own(&batch, task)) {
      lock.unlock();
      execute(task);
      std::fesetenv(&own);
      lock_spinning(lock);
      continue;
    }
    // Every task of the split is running elsewhere.
    lock.unlock();
    if (!spin_until(done)) {
      lock_spinning(lock);
      done_cv_.wait(lock, done);
      break;
    }
    lock_spinning(lock);
  }
  lock.unlock();
  for (const std::exception_ptr& failure : batch.failures)
    if (failure) std::rethrow_exception(failure);
}

// The process's pool: created at the first split and never freed, so a worker or a split
// still running while the process ends touches live memory. The state below has no
// destructor for the same reason.
//
// When the library's statics are destroyed (the process ends) the pool is retired: later
// splits run on their caller. The workers are left to the process's end, never joined (a
// DLL's static destructors run under the loader lock, where joining a thread deadlocks):
// a busy one finishes the queued tasks of the splits already under way, an idle one sleeps
// until the process ends it, so no worker runs anything while the statics go. The first
// split pins the library in memory, so unloading it never unmaps code a worker runs: its
// statics are then destroyed at process exit, not at the unload.
//
// A child process forked after the first split has none of the parent's workers, and maybe
// a lock held by one of them: it leaves the parent's pool untouched and starts its own.
constinit std::mutex g_creating;
constinit std::atomic<SplitPool*> g_pool{nullptr};
constinit std::atomic<pid_t> g_owner{0};
constinit std::atomic<bool> g_retired{false};

struct PoolRetirer {
  ~PoolRetirer() {
    std::lock_guard<std::mutex> lock(g_creating);
    g_retired.store(true, std::memory_order_release);
  }
} g_retirer;

// The pool of this process; nullptr once it is retired.
SplitPool* live_pool() {
  if (g_retired.load(std::memory_order_acquire)) return nullptr;
  SplitPool* pool = g_pool.load(std::memory_order_acquire);
  const pid_t self = ::getpid();
  if (pool != nullptr && g_owner.load(std::memory_order_relaxed) == self) return pool;
  std::lock_guard<std::mutex> lock(g_creating);
  if (g_retired.load(std::memory_order_relaxed)) return nullptr;
  pool = g_pool.load(std::memory_order_acquire);
  if (pool == nullptr || g_owner.load(std::memory_order_relaxed) != self) {
    if (pool == nullptr) platform::os::pin_module_of(reinterpret_cast<const void*>(&live_pool));
    pool = new SplitPool(kThreadNum - 1);
    g_owner.store(self, std::memory_order_relaxed);
    g_pool.store(pool, std::memory_order_release);
  }
  return pool;
}

// A split without the pool: every task in order on the caller, the first failure rethrown
// once all have ended.
void run_on_caller(std::int64_t count, const TaskList& body) {
  std::exception_ptr first;
  for (std::int64_t i = 0; i < count; ++i) {
    try {
      body(i);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

// Starts one task per range, in order, waits for all and rethrows the first failure.
void run_ranges(const std::vector<std::pair<std::int64_t, std::int64_t>>& ranges, const TaskBody& body) {
  run_task_list(static_cast<std::int64_t>(ranges.size()), [&ranges, &body](std::int64_t i) {
    const auto& [begin, end] = ranges[static_cast<size_t>(i)];
    body(begin, end);
  });
}

}  // namespace

int get_thread_num() { return kThreadNum; }

void run_task_list(std::int64_t count, const TaskList& body) {
  if (SplitPool* pool = live_pool()) return pool->run(count, body);
  run_on_caller(count, body);
}

// A plain split is the pixel split of one-channel pixels.
void run_tasks(std::int64_t total, int tasks, const TaskBody& body) { run_pixel_tasks(total, 1, tasks, body); }

void run_tasks(std::int64_t total, const TaskBody& body) { run_tasks(total, get_thread_num(), body); }

int log_task_num() {
  const int threads = get_thread_num();
  return threads == 1 ? 1 : static_cast<int>(std::ceil(std::log(static_cast<double>(threads))));
}

void run_pixel_tasks(std::int64_t pixels, std::int64_t channels, int tasks, const TaskBody& body) {
  CHECK(tasks >= 1) << ", " << tasks << " < 1";
  pixels = std::max<std::int64_t>(pixels, 0);
  const std::int64_t total = channels > 0 ? pixels * channels : 0;
  const std::int64_t chunk = ceil_div(total, tasks);
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (int t = 0; t < tasks; ++t) {
    if (total == 0) {
      ranges.emplace_back(0, 0);
      continue;
    }
    // Pixels whose first element p * channels lies in [t * chunk, (t + 1) * chunk).
    const std::int64_t begin = std::min(pixels, ceil_div(t * chunk, channels));
    const std::int64_t end = std::min(pixels, ceil_div((t + 1) * chunk, channels));
    ranges.emplace_back(begin, std::max(begin, end));
  }
  run_ranges(ranges, body);
}

void run_unit_tasks(std::int64_t units, std::int64_t unit_bytes, std::int64_t unit_work, int tasks,
                    const TaskBody& body) {
  CHECK(tasks >= 1) << ", " << tasks << " < 1";
  units = std::max<std::int64_t>(units, 0);
  constexpr std::int64_t kLine = 64;
  // Units per cache line step: the fewest whose bytes fill whole lines.
  const std::int64_t bytes = std::max<std::int64_t>(unit_bytes, 1);
  const std::int64_t quantum = kLine / std::gcd(bytes, kLine);
  const std::int64_t work = std::max<std::int64_t>(unit_work, 1);
  const std::int64_t useful = std::max<std::int64_t>(1, units / std::max<std::int64_t>(1, kMinTaskWork / work));
  const std::int64_t count = std::min<std::int64_t>(tasks, useful);
  const std::int64_t chunk = ceil_div(ceil_div(units, count), quantum) * quantum;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t begin = std::min(units, t * chunk);
    ranges.emplace_back(begin, std::min(units, begin + chunk));
  }
  run_ranges(ranges, body);
}

bool run_mode_splits(int run_mode) { return run_mode == 1 || run_mode == 3; }

bool run_mode_calculates(int run_mode) { return run_mode < 10 || run_mode > 14; }

void run_split(std::int64_t total, const TaskBody& body, int tasks) {
  if (run_mode_splits(CpuRunnerSettings::instance().get_run_mode())) return run_tasks(total, tasks, body);
  body(0, std::max<std::int64_t>(total, 0));
}

void run_element_split(std::int64_t total, const TaskBody& body) {
  if (total >= kElementSplitMin) return run_split(total, body);
  if (total > 0) body(0, total);
}

}  // namespace wesk::cpu
