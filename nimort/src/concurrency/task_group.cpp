#include "concurrency/task_group.h"

namespace nimort::concurrency {

namespace detail {

void Completion::finish_one() {
  if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    std::lock_guard<std::mutex> lock(mutex);
    cv.notify_all();
  }
}

void Completion::wait(IExecutor* executor) {
  if (pending.load(std::memory_order_acquire) == 0) return;
  if (executor == nullptr || !executor->is_worker_thread()) {
    std::unique_lock<std::mutex> lock(mutex);
    cv.wait(lock, [&] { return pending.load(std::memory_order_acquire) == 0; });
    return;
  }
  executor->wait_until([this] { return pending.load(std::memory_order_acquire) == 0; });
}

void TaskGroupState::capture_current_exception() {
  std::lock_guard<std::mutex> lock(error_mutex);
  if (!first_error) first_error = std::current_exception();
}

}  // namespace detail

TaskGroup::~TaskGroup() {
  try {
    wait();
  } catch (...) {
  }
}

void TaskGroup::run_task(std::function<void()> task) {
  if (executor_ == nullptr || executor_->worker_count() == 0) {
    try {
      task();
    } catch (...) {
      state_->capture_current_exception();
    }
    task = nullptr;
    return;
  }
  state_->completion.pending.fetch_add(1, std::memory_order_acq_rel);
  try {
    executor_->schedule([state = state_, task = std::move(task)]() mutable {
      try {
        task();
      } catch (...) {
        state->capture_current_exception();
      }
      task = nullptr;
      state->completion.finish_one();
    });
  } catch (...) {
    state_->completion.finish_one();
    throw;
  }
}

void TaskGroup::wait() {
  state_->completion.wait(executor_);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(state_->error_mutex);
    error = std::exchange(state_->first_error, nullptr);
  }
  if (error) std::rethrow_exception(error);
}

}  // namespace nimort::concurrency
