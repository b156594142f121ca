#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace nimort::concurrency {

// Runs host-side tasks, now or later, on some thread.
class IExecutor {
 public:
  virtual ~IExecutor() = default;
  // Worker threads of its own; 0 means tasks run on the caller.
  virtual uint64_t worker_count() const = 0;
  // Exceptions escaping the task are caught and dropped.
  virtual void schedule(std::function<void()> task) = 0;
  virtual bool is_worker_thread() const = 0;
  // Returns once pred() is true; on a worker, other tasks of the pool run meanwhile.
  virtual void wait_until(std::function<bool()> pred) = 0;
};

// Runs every task on the calling thread.
class InlineExecutor final : public IExecutor {
 public:
  uint64_t worker_count() const override { return 0; }
  void schedule(std::function<void()> task) override;
  bool is_worker_thread() const override { return false; }
  void wait_until(std::function<bool()> pred) override;
};

// A pool of named worker threads, started at the first schedule(). A wait on one of its
// workers keeps running queued tasks, so tasks may wait for tasks they scheduled.
// Destruction waits for every submitted task, then joins the workers.
//
// A forked child has none of the parent's workers: each process serves its tasks on a crew
// of its own (the workers, their queue, its lock and wake-ups, the count of tasks under
// way), started by the process's first schedule(). What a fork leaves of a parent's crew is
// never touched in the child: its lock and condition variables may be held or waited on by
// threads that are not there, its queued tasks never run there and its running ones never
// end there, so nothing waits for them (a task group's wait for them fails, see
// task_group.h), and destruction and the process's end neither wake nor join its threads.
// A task that forks goes on in the child, where its thread runs no further task of the
// parent's crew and ends once the task returns. The start of a crew is a turn
// (platform/os/turn_lock.h): a child forked while another thread started one finds it free
// and starts its own.
class PoolExecutor final : public IExecutor {
 public:
  struct Options {
    uint64_t num_threads = 0;
    std::vector<uint32_t> affinity;  // every worker is bound to these; empty: no binding
    std::string name;                // workers are "<name>-<index>"
  };

  explicit PoolExecutor(Options options);
  ~PoolExecutor() override;
  PoolExecutor(const PoolExecutor&) = delete;
  PoolExecutor& operator=(const PoolExecutor&) = delete;

  uint64_t worker_count() const override;
  void schedule(std::function<void()> task) override;
  bool is_worker_thread() const override;
  void wait_until(std::function<bool()> pred) override;

  // Whether workers were started in this process (for tests of the lazy start).
  bool started() const;

  struct Pool;

 private:
  std::shared_ptr<Pool> pool_;
};

// Pool settings from NIMORT_NUM_THREADS and NIMORT_THREADPOOL_AFFINITY.
struct ExecutorSettings {
  uint64_t num_threads = 1;  // counts the thread that waits
  std::vector<uint32_t> affinity;
  std::optional<std::string> error;
};

// Physical cores clamped to 1..8 (logical processors when the cores cannot be counted).
uint64_t default_thread_count();

// Readers of the two variables; they throw std::invalid_argument with the message text.
// `value` is the variable as set (not null, not empty).
uint64_t parse_num_threads(const std::string& value, uint64_t default_count);
std::vector<uint32_t> parse_affinity(const std::string& value, uint32_t logical_cpus);

// Reads the environment (no caching).
ExecutorSettings read_executor_settings();

// The settings of this process, read at the first call (without a once guard, so a child
// forked while another thread read them reads them itself).
const ExecutorSettings& executor_settings();

// A new executor from the settings: inline for 1 thread or fewer, else a pool with one
// worker less than the count. A stored settings error is raised as std::invalid_argument.
std::shared_ptr<IExecutor> create_executor();

// The process-wide executor, created when none is alive. Its cache's lock is held by the
// forking thread across a fork; a child gets the executor its parent made while some
// holder keeps it (serving the child's tasks on the child's own crew).
std::shared_ptr<IExecutor> shared_executor();

}  // namespace nimort::concurrency
