#include "cpu_split.h"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <cfenv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "cpu_fork.h"
#include "cpu_util.h"
#include "job_groups.h"
#include "platform/os/dynlib.h"
#include "platform/os/fork.h"
#include "platform/os/thread.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace wesk::cpu {

namespace {

const int kThreadNum = 4;

using Clock = std::chrono::steady_clock;

// How long an idle worker looks for work, or a caller for its tasks' end, before it sleeps
// in the kernel: back-to-back splits of one kernel then skip the wake-ups.
constexpr std::chrono::microseconds kSpin(50);
// The same while an inference runs (a SplitRun is open): the next op's split finds the
// threads awake although the ops between take longer than kSpin. A wake-up through the
// kernel costs tens of microseconds where a core is a virtual machine's.
constexpr std::chrono::microseconds kRunSpin(2000);
// A spinning thread offers its core to the scheduler after this long, and again at growing
// intervals (up to kYieldMost) while its offers come back at once: with more runnable
// threads than cores the thread it waits for gets to run, and with a core to itself it
// hardly ever leaves the spin. An offer that came back later than kQuickYield found
// another thread that wanted the core.
constexpr std::chrono::microseconds kYieldFirst(2);
constexpr std::chrono::microseconds kYieldMost(64);
constexpr std::chrono::microseconds kQuickYield(2);
// A thread whose offers found another thread wanting its core this often stops spinning:
// with more runnable threads than cores each further turn of the spin costs a switch of
// threads on the core, where a sleep costs one switch and one wake-up.
constexpr int kContendedYields = 2;
// How long a thread tries the pool's lock before it sleeps on it: its critical sections
// are a few steps, so a holder that keeps it longer has lost its core.
constexpr std::chrono::microseconds kLockSpin(2);

void spin_pause() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#else
  std::this_thread::yield();
#endif
}

// Spins until done() holds or the time that until(start) gives (asked again at each look
// of the clock) has come; true when done() held.
template <typename Done, typename Until>
bool spin_until(Done done, Until until) {
  const Clock::time_point start = Clock::now();
  Clock::duration yield_every = kYieldFirst;
  Clock::time_point next_yield = start + yield_every;
  int contended = 0;
  for (int i = 1;; ++i) {
    if (done()) return true;
    spin_pause();
    if ((i & 15) != 0) continue;
    const Clock::time_point now = Clock::now();
    if (now >= until(start)) return done();
    if (now < next_yield) continue;
    std::this_thread::yield();
    const Clock::time_point after = Clock::now();
    if (after - now < kQuickYield) {
      yield_every = std::min<Clock::duration>(2 * yield_every, kYieldMost);
    } else {
      if (++contended == kContendedYields) return done();
      yield_every = kYieldFirst;
    }
    next_yield = after + yield_every;
  }
}

// Takes `mutex` for `lock`, trying for up to kLockSpin before it sleeps on it: a thread put
// to sleep on a held lock wakes only after a futex round trip, which costs more than the
// step it waited for. A few pauses between tries keep the waiting threads from taking the
// lock's cache line away from the thread that holds it.
void lock_spinning(std::unique_lock<std::mutex>& lock) {
  if (lock.try_lock()) return;
  const Clock::time_point limit = Clock::now() + kLockSpin;
  for (int i = 1;; ++i) {
    for (int j = 0; j < 4; ++j) spin_pause();
    if (lock.try_lock()) return;
    if ((i & 7) == 0 && Clock::now() >= limit) break;
  }
  lock.lock();
}

// What a worker handed a split counts in the split's refs, beside one per task not yet
// ended: the tasks a child forked from a task of the splitting thread waits for in vain are
// what is left below it. A split of the pool has fewer tasks (run_task_list runs a larger
// one on its caller).
constexpr std::int64_t kWorkerRef = std::int64_t{1} << 32;

// The tasks of one split: body(0) ... body(count - 1), the floating-point environment of
// the thread that split (a task started by std::async inherits it, so the pool's tasks run
// under it too) and each task's failure. Threads take the next task index as they come
// free, so a thread that is slow to start or to finish takes fewer. It lives on the
// splitting thread's stack until `refs` is 0: every task has ended and every worker handed
// the split has left it.
struct Batch {
  const TaskList* body = nullptr;
  std::int64_t count = 0;
  std::fenv_t env;
  // The settings of the splitting thread's job, if it works for one: its tasks work in them.
  const JobSettings* settings = nullptr;
  // The splitting thread as waits see it, which waits for the threads that run its tasks,
  // and the split's place among the splits it is in.
  const Waiter* splitter = nullptr;
  int split_place = 0;
  std::vector<std::exception_ptr> failures;
  // The next task index to hand out; the splitting thread starts with task 0.
  alignas(64) std::atomic<std::int64_t> next{1};
  // Tasks not yet ended plus kWorkerRef for each worker handed the split and not yet out
  // of it.
  alignas(64) std::atomic<std::int64_t> refs{0};
  // Listed among the pool's open splits (changed under the pool's mutex).
  std::atomic<bool> listed{false};
  // Where the splitting thread sleeps if it does (a place of the pool's, see Sleeper).
  int sleeper = 0;
};

// Where a splitting thread sleeps until its split's tasks have ended: one of a few places
// of the pool's, each thread at its own (threads beyond the places share them), so the
// thread that ends a split wakes its caller alone. The place outlives the split, so the
// ending thread may look at it after the split is gone.
constexpr int kSleepers = 64;
struct alignas(64) Sleeper {
  std::atomic<int> asleep{0};
  std::condition_variable cv;
};

// This thread's place.
int own_sleeper() {
  static std::atomic<int> next{0};
  thread_local const int place = next.fetch_add(1, std::memory_order_relaxed) % kSleepers;
  return place;
}

// What a worker was handed: a split (the worker holds one of its refs), nothing yet while
// it spins and takes one (kTaking), or nothing while it runs or sleeps (kBusy).
struct alignas(64) Mailbox {
  std::atomic<Batch*> offer;
};
Batch* const kTaking = nullptr;
Batch* const kBusy = reinterpret_cast<Batch*>(alignof(Batch));

// The persistent workers of the task split. The splitting thread runs its own tasks beside
// them, so a split of get_thread_num() tasks needs one worker fewer: one runnable thread per
// task, where a caller that only waited would make one more than the cores a host may give
// the process (measured: a four-task split on four pinned cores then used 2.3 of them). A
// thread that waits runs only tasks of its own split, so it never waits for a stranger's
// work, and nested splits always progress: each waiting thread's tasks not yet handed out
// are run by it, and the others are running.
//
// A split is handed straight to the workers that spin for one (their mailboxes), without a
// lock; what they cannot take is listed under the pool's mutex for the workers that come
// free later and for those that sleep.
class SplitPool {
 public:
  explicit SplitPool(int workers) : size_(workers), mailboxes_(new Mailbox[static_cast<size_t>(workers)]) {
    for (int w = 0; w < workers; ++w) mailboxes_[static_cast<size_t>(w)].offer.store(kBusy, std::memory_order_relaxed);
  }
  SplitPool(const SplitPool&) = delete;
  SplitPool& operator=(const SplitPool&) = delete;

  void run(std::int64_t count, const TaskList& body);
  // An inference starts: the sleeping workers wake (while the inference prepares its first
  // split) and stay awake between its splits.
  void open_run();
  void close_run() {
    last_close_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed);
    runs_.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  // Starts the missing workers; fails like std::async when not even one can start.
  void start_workers();
  void work(int index);
  // Waits for work as worker `index`: a split handed to it (nullptr when there is a listed
  // split to enter instead).
  Batch* wait_for_work(int index);
  // Enters the first listed split with tasks to hand out (counted in its refs), if any.
  Batch* enter();
  // Hands `batch` to up to `wanted` spinning workers; how many took it.
  std::int64_t hand_out(Batch& batch, std::int64_t wanted);
  // Runs tasks of `batch` until none is left to hand out, then leaves it; false where a task
  // forked and this is the child (see execute).
  bool help(Batch& batch);
  // Runs task `index` of `batch`, keeping its failure. False where the task forked and this
  // is the child while the batch is another thread's: that thread is not here (its stack may
  // hold another thread's by now), so the batch is left untouched.
  bool execute(Batch& batch, std::int64_t index, bool own);
  // The rest of a split in a child forked from a task of the splitting thread (see run).
  void end_in_child(Batch& batch, const std::fenv_t& own);
  // Rethrows the first failure among `batch`'s tasks, in task order.
  static void rethrow_first_failure(const Batch& batch);
  // Whether the pool's threads are this process's: a forked child has none of them.
  bool serves_this_process() const { return process_ == platform::os::process_identity(); }
  // Drops `refs` of `batch`'s refs (1 for a task, kWorkerRef for a worker); the last drop
  // wakes its caller if that one sleeps. The batch may be gone once this returns.
  void release(Batch& batch, std::int64_t refs);
  // Takes `batch` out of the listed splits when it is still there; the mutex is held.
  void unlist(Batch& batch);
  // Until when a thread that came free at `start` looks for work: kRunSpin while an
  // inference runs, else kSpin, and at least kSpin after the last inference ended (the
  // next one of a host that runs them back to back then finds the threads awake).
  Clock::time_point idle_until(Clock::time_point start) const {
    if (runs_.load(std::memory_order_relaxed) > 0) return start + kRunSpin;
    const Clock::time_point closed{Clock::duration(last_close_.load(std::memory_order_relaxed))};
    return std::max(start, closed) + kSpin;
  }

  const int size_;
  const std::uint64_t process_ = platform::os::process_identity();
  std::unique_ptr<Mailbox[]> mailboxes_;
  std::atomic<int> started_{0};
  std::mutex mutex_;
  std::condition_variable work_cv_;
  std::unique_ptr<Sleeper[]> sleepers_{new Sleeper[kSleepers]};
  // The listed splits, oldest first, and their count for the spinners.
  std::vector<Batch*> open_;
  std::atomic<int> open_count_{0};
  // Sleeping workers and the count of wake-ups of all of them (changed under the mutex).
  int workers_asleep_ = 0;
  std::uint64_t wake_all_ = 0;
  // Inferences under way (SplitRun), and when the last one ended (ticks of Clock).
  std::atomic<int> runs_{0};
  std::atomic<Clock::rep> last_close_{0};
  std::vector<std::thread> workers_;
};

void SplitPool::start_workers() {
  while (static_cast<int>(workers_.size()) < size_) {
    try {
      const int index = static_cast<int>(workers_.size());
      workers_.emplace_back([this, index] { work(index); });
    } catch (const std::system_error&) {
      if (workers_.empty()) throw;
      break;
    }
  }
  started_.store(static_cast<int>(workers_.size()), std::memory_order_release);
}

bool SplitPool::execute(Batch& batch, std::int64_t index, bool own) {
  std::exception_ptr failure;
  {
    std::fesetenv(&batch.env);
    const JobSettingsScope settings(batch.settings);
    const RunsTaskOf task(batch.splitter, batch.split_place);
    try {
      (*batch.body)(index);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!own && !serves_this_process()) return false;
  if (failure) batch.failures[static_cast<size_t>(index)] = std::move(failure);
  return true;
}

void SplitPool::release(Batch& batch, std::int64_t refs) {
  Sleeper& sleeper = sleepers_[static_cast<size_t>(batch.sleeper)];
  // With the caller's mark read after the drop, and its read of refs after it marked
  // itself asleep, one of the two sees the other.
  if (batch.refs.fetch_sub(refs, std::memory_order_seq_cst) != refs) return;
  if (sleeper.asleep.load(std::memory_order_seq_cst) == 0) return;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  lock.unlock();
  sleeper.cv.notify_all();
}

bool SplitPool::help(Batch& batch) {
  for (std::int64_t task; (task = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count;) {
    if (!execute(batch, task, false)) return false;
    release(batch, 1);
  }
  release(batch, kWorkerRef);
  return true;
}

void SplitPool::unlist(Batch& batch) {
  auto it = std::find(open_.begin(), open_.end(), &batch);
  if (it == open_.end()) return;
  open_.erase(it);
  open_count_.fetch_sub(1, std::memory_order_relaxed);
  // A caller that sees it unlisted skips the lock: what the unlisting thread read of the
  // batch comes before the batch goes.
  batch.listed.store(false, std::memory_order_release);
}

Batch* SplitPool::enter() {
  if (open_count_.load(std::memory_order_relaxed) == 0) return nullptr;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  while (!open_.empty()) {
    Batch* batch = open_.front();
    if (batch->next.load(std::memory_order_relaxed) < batch->count) {
      batch->refs.fetch_add(kWorkerRef, std::memory_order_relaxed);
      return batch;
    }
    unlist(*batch);
  }
  return nullptr;
}

std::int64_t SplitPool::hand_out(Batch& batch, std::int64_t wanted) {
  const int workers = started_.load(std::memory_order_acquire);
  std::int64_t taken = 0;
  for (int w = 0; w < workers && taken < wanted; ++w) {
    std::atomic<Batch*>& offer = mailboxes_[static_cast<size_t>(w)].offer;
    Batch* expected = kTaking;
    if (offer.load(std::memory_order_relaxed) != kTaking) continue;
    // The worker's ref is counted before it can see the split.
    batch.refs.fetch_add(kWorkerRef, std::memory_order_relaxed);
    if (offer.compare_exchange_strong(expected, &batch, std::memory_order_acq_rel)) {
      ++taken;
    } else {
      batch.refs.fetch_sub(kWorkerRef, std::memory_order_relaxed);
    }
  }
  return taken;
}

Batch* SplitPool::wait_for_work(int index) {
  std::atomic<Batch*>& offer = mailboxes_[static_cast<size_t>(index)].offer;
  offer.store(kTaking, std::memory_order_seq_cst);
  auto handed = [&offer] { return offer.load(std::memory_order_acquire) != kTaking; };
  auto listed = [this] { return open_count_.load(std::memory_order_relaxed) > 0; };
  const bool found =
      spin_until([&] { return handed() || listed(); }, [this](Clock::time_point start) { return idle_until(start); });
  // Stop taking splits; one handed over meanwhile is this worker's.
  Batch* batch = offer.exchange(kBusy, std::memory_order_acq_rel);
  if (batch != kTaking || found) return batch == kTaking ? nullptr : batch;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  ++workers_asleep_;
  const std::uint64_t woken = wake_all_;
  work_cv_.wait(lock, [this, woken] { return !open_.empty() || wake_all_ != woken; });
  --workers_asleep_;
  return nullptr;
}

void SplitPool::open_run() {
  // Workers that sleep while other inferences run have not found enough work to stay
  // awake for, or a core to stay awake on: their splits will wake them.
  if (runs_.fetch_add(1, std::memory_order_relaxed) > 0) return;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  lock_spinning(lock);
  if (workers_asleep_ == 0) return;
  ++wake_all_;
  lock.unlock();
  work_cv_.notify_all();
}

void SplitPool::work(int index) {
  platform::os::set_current_thread_name("cpu-split-" + std::to_string(index));
  enlist_task_thread();
  for (;;) {
    Batch* batch = enter();
    if (batch == nullptr) batch = wait_for_work(index);
    // A task that forked goes on in the child, where this thread is the only one of the
    // parent's: the splits open in the pool are the parent's threads', which are not there,
    // and so is the pool. The thread's work ends there.
    if (batch != nullptr && !help(*batch)) return;
  }
}

void SplitPool::run(std::int64_t count, const TaskList& body) {
  if (count <= 0) return;
  Batch batch;
  batch.body = &body;
  batch.count = count;
  std::fegetenv(&batch.env);
  batch.settings = JobSettingsScope::here();
  const Splitting splitting;
  batch.splitter = splitting.splitter();
  batch.split_place = splitting.place();
  batch.failures.resize(static_cast<size_t>(count));
  batch.refs.store(count, std::memory_order_relaxed);
  batch.sleeper = own_sleeper();
  if (count > 1 && size_ > 0) {
    if (started_.load(std::memory_order_acquire) == 0) {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      lock_spinning(lock);
      if (workers_.empty()) start_workers();
    }
    // Tasks the workers that spin cannot take wait in the list for those that come free,
    // and wake as many sleeping workers.
    const std::int64_t left = count - 1 - hand_out(batch, count - 1);
    if (left > 0) {
      std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
      lock_spinning(lock);
      open_.push_back(&batch);
      open_count_.fetch_add(1, std::memory_order_relaxed);
      batch.listed.store(true, std::memory_order_relaxed);
      const std::int64_t wake = std::min<std::int64_t>(left, workers_asleep_);
      lock.unlock();
      for (std::int64_t w = 0; w < wake; ++w) work_cv_.notify_one();
    }
  }
  // The thread's own environment stays what it was. Task 0 is the caller's own, started at
  // once; then the caller takes the tasks no worker has taken yet.
  std::fenv_t own;
  std::fegetenv(&own);
  for (std::int64_t task = 0; task < count; task = batch.next.fetch_add(1, std::memory_order_relaxed)) {
    execute(batch, task, true);
    std::fesetenv(&own);
    // The task forked, and this is the child: nothing of the pool's is touched again here.
    if (!serves_this_process()) return end_in_child(batch, own);
    release(batch, 1);
  }
  if (batch.listed.load(std::memory_order_acquire)) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    unlist(batch);
  }
  // Every task has been handed out; those still running run elsewhere.
  auto done = [&batch] { return batch.refs.load(std::memory_order_seq_cst) == 0; };
  if (!spin_until(done, [this](Clock::time_point start) { return idle_until(start); })) {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    lock_spinning(lock);
    Sleeper& sleeper = sleepers_[static_cast<size_t>(batch.sleeper)];
    sleeper.asleep.fetch_add(1, std::memory_order_seq_cst);
    sleeper.cv.wait(lock, done);
    sleeper.asleep.fetch_sub(1, std::memory_order_relaxed);
  }
  rethrow_first_failure(batch);
}

void SplitPool::end_in_child(Batch& batch, const std::fenv_t& own) {
  // The tasks no thread had taken run here, each counted off as it ends (the one that forked
  // first), without the pool's wake-ups. What is left then are the tasks under way on the
  // pool's threads at the fork: they never end here, nor are they run again (one may have
  // done part of its work), and the split fails.
  batch.refs.fetch_sub(1, std::memory_order_relaxed);
  for (std::int64_t task; (task = batch.next.fetch_add(1, std::memory_order_relaxed)) < batch.count;) {
    execute(batch, task, true);
    std::fesetenv(&own);
    batch.refs.fetch_sub(1, std::memory_order_relaxed);
  }
  rethrow_first_failure(batch);
  if (const std::int64_t cut = batch.refs.load(std::memory_order_acquire) % kWorkerRef; cut != 0)
    throw std::runtime_error("CPU runner: " + std::to_string(cut) + " of the " + std::to_string(batch.count) +
                             " tasks of a split were under way on other threads when the process forked, and those "
                             "threads are not in the child");
}

void SplitPool::rethrow_first_failure(const Batch& batch) {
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
// a lock held by one of them: it leaves the parent's pool untouched (a task the forking
// thread was running ends without it, see run and work) and starts its own. The owner is
// the process's identity, which no descendant has. `g_creating` is short-held: the forking
// thread holds it across a fork.
constinit std::mutex g_creating;
[[maybe_unused]] const bool g_creating_held_across_fork = [] {
  platform::os::hold_across_fork(g_creating, kRunnerForkLockOrder);
  return true;
}();
constinit std::atomic<SplitPool*> g_pool{nullptr};
constinit std::atomic<std::uint64_t> g_owner{0};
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
  const std::uint64_t self = platform::os::process_identity();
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

// The pool of this process if it has one already; nullptr before the first split and once
// it is retired.
SplitPool* started_pool() {
  if (g_retired.load(std::memory_order_acquire)) return nullptr;
  SplitPool* pool = g_pool.load(std::memory_order_acquire);
  const bool own = g_owner.load(std::memory_order_relaxed) == platform::os::process_identity();
  return pool != nullptr && own ? pool : nullptr;
}

// A split of one task: on the caller, whose floating-point environment stays what it was.
void run_one(const TaskList& body) {
  std::fenv_t own;
  std::fegetenv(&own);
  try {
    body(0);
  } catch (...) {
    std::fesetenv(&own);
    throw;
  }
  std::fesetenv(&own);
}

// A split of one task over [0, end), as run_one runs it (a task body small enough to be held
// without an allocation).
void run_range(const TaskBody& body, std::int64_t end) {
  run_one([&body, &end](std::int64_t) { body(0, end); });
}

// A split without the pool: every task in order on the caller, the first failure rethrown
// once all have ended. Each task starts under the caller's floating-point environment and
// leaves it as it was, as on the pool.
void run_on_caller(std::int64_t count, const TaskList& body) {
  std::exception_ptr first;
  std::fenv_t own;
  std::fegetenv(&own);
  for (std::int64_t i = 0; i < count; ++i) {
    try {
      body(i);
    } catch (...) {
      if (!first) first = std::current_exception();
    }
    std::fesetenv(&own);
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

thread_local std::uint64_t t_splits_started = 0;

void run_task_list(std::int64_t count, const TaskList& body) {
  if (count == 1) return run_one(body);
  if (count < 1) return;
  ++t_splits_started;
  // A split too large to be counted beside its workers (its tasks' failures alone would take
  // 32 GiB) runs on the caller.
  if (SplitPool* pool = count < kWorkerRef ? live_pool() : nullptr) return pool->run(count, body);
  run_on_caller(count, body);
}

void run_task_list_here(std::int64_t count, const TaskList& body) { run_on_caller(count, body); }

std::uint64_t splits_started_here() { return t_splits_started; }

bool spin_wait(const std::function<bool()>& done, std::chrono::microseconds limit) {
  return spin_until(done, [limit](Clock::time_point start) { return start + limit; });
}

SplitRun::SplitRun(bool splits) : pool_(splits ? started_pool() : nullptr) {
  if (pool_ != nullptr) static_cast<SplitPool*>(pool_)->open_run();
}

SplitRun::~SplitRun() {
  if (pool_ != nullptr) static_cast<SplitPool*>(pool_)->close_run();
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
  // One task (a small kernel's split) needs no list of ranges.
  if (tasks == 1) return run_range(body, total == 0 ? 0 : pixels);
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
  const std::int64_t count = tasks_worth(units, unit_work, tasks);
  if (count == 1) return run_range(body, units);
  const std::int64_t chunk = ceil_div(ceil_div(units, count), quantum) * quantum;
  std::vector<std::pair<std::int64_t, std::int64_t>> ranges;
  for (std::int64_t t = 0; t < count; ++t) {
    const std::int64_t begin = std::min(units, t * chunk);
    ranges.emplace_back(begin, std::min(units, begin + chunk));
  }
  run_ranges(ranges, body);
}

int tasks_worth(std::int64_t units, std::int64_t unit_work, int tasks) {
  CHECK(tasks >= 1) << ", " << tasks << " < 1";
  const std::int64_t work = std::max<std::int64_t>(unit_work, 1);
  const std::int64_t useful = std::max<std::int64_t>(units, 0) / std::max<std::int64_t>(1, kMinTaskWork / work);
  return static_cast<int>(std::clamp<std::int64_t>(useful, 1, tasks));
}

int element_tasks(std::int64_t elements, int tasks) {
  return tasks_worth(elements, kMinTaskWork / (kElementSplitMin / 4), tasks);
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
