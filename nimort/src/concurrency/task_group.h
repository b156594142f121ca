#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include "concurrency/executor.h"

namespace nimort::concurrency {

namespace detail {

// Countdown of the tasks handed to an executor.
//
// At a fork: tasks an ancestor process handed out that were still pending when a forked
// process first uses the group are stranded there (queued or under way on threads the fork
// did not copy, they never end there, but for the forking thread's own task, which is
// counted off when it returns); its waits count only the tasks it handed out itself, then
// fail where any stranded task is left. Waiters sleep on an atomic (a futex), which a child
// may wait on and wake whoever waited in the parent; the first use in a child takes the
// group's object lock (utils/fork_locks.h), held across forks.
struct Completion {
  // Tasks handed out by the process `process` and not yet finished.
  std::atomic<int64_t> pending{0};
  // Bumped each time pending reaches 0: what waiters sleep on.
  std::atomic<uint32_t> finished{0};
  std::atomic<uint64_t> process;
  // Tasks of ancestor processes that never end in this one.
  std::atomic<int64_t> stranded{0};

  Completion();

  // One more task handed out by the calling process; gives the process, which the task
  // hands to finish_one.
  uint64_t start_one();
  void finish_one(uint64_t started_in);
  // On a worker of `executor` the wait co-runs other tasks of the pool. Returns once this
  // process's tasks have finished; the stranded ones are left to the caller.
  void wait(IExecutor* executor);

 private:
  // This process counts the group from here: what an ancestor left pending is stranded.
  void adopt();
  bool settled();
};

struct TaskGroupState {
  Completion completion;
  std::exception_ptr first_error;  // under platform::os::object_lock_of(this)

  void capture_current_exception();
};

}  // namespace detail

// Runs tasks on an executor (on the caller when it is null or has no workers), waits for
// all of them and rethrows the first failure. Tasks keep the shared state alive, so a
// group may end while a task still finishes.
class TaskGroup {
 public:
  explicit TaskGroup(IExecutor* executor)
      : executor_(executor), state_(std::make_shared<detail::TaskGroupState>()) {}
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  template <typename F>
  void run(F&& f) {
    run_task(std::function<void()>(std::forward<F>(f)));
  }

  // Returns when every task has finished; rethrows (once) the first failure. In a forked
  // child, where tasks the parent handed out were queued or under way on threads that are
  // not there, it returns once the child's own tasks have finished and fails with a
  // std::runtime_error ("[file:line] [ERROR] ..."), after the first failure if any.
  void wait();

 private:
  void run_task(std::function<void()> task);

  IExecutor* executor_;
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace nimort::concurrency
