#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "concurrency/executor.h"

namespace nimort::concurrency {

namespace detail {

// Countdown of the tasks handed to an executor.
struct Completion {
  std::atomic<int64_t> pending{0};
  std::mutex mutex;
  std::condition_variable cv;

  void finish_one();
  // On a worker of `executor` the wait co-runs other tasks of the pool.
  void wait(IExecutor* executor);
};

struct TaskGroupState {
  Completion completion;
  std::mutex error_mutex;
  std::exception_ptr first_error;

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

  // Returns when every task has finished; rethrows (once) the first failure.
  void wait();

 private:
  void run_task(std::function<void()> task);

  IExecutor* executor_;
  std::shared_ptr<detail::TaskGroupState> state_;
};

}  // namespace nimort::concurrency
