/*
 * Counts tasks handed to an executor and gives the waiter the first exception they threw. A task
 * is counted before it is scheduled and counted off by the scheduled lambda once it has run, while
 * wait blocks until the count is zero. The count belongs to one process, so starting and waiting
 * first check for a fork and set inherited tasks aside.
 */
#include "concurrency/task_group.h"

#include <mutex>

#include "platform/os/fork.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"

namespace nimort::concurrency {

namespace detail {

Completion::Completion() : process(platform::os::process_identity()) {}

void Completion::adopt() {
  const uint64_t self = platform::os::process_identity();
  if (process.load(std::memory_order_acquire) == self) return;
  std::lock_guard<std::mutex> lock(platform::os::object_lock_of(this));
  // Two threads can both pass the unlocked check; without this second one, the later would move
  // tasks just started here into `stranded`.
  if (process.load(std::memory_order_relaxed) == self) return;
  // The count moves before the process is marked: a thread of this process that sees the
  // mark counts its tasks in `pending` from then on.
  stranded.fetch_add(pending.exchange(0, std::memory_order_acq_rel), std::memory_order_relaxed);
  process.store(self, std::memory_order_release);
}

uint64_t Completion::start_one() {
  adopt();
  pending.fetch_add(1, std::memory_order_acq_rel);
  return platform::os::process_identity();
}

void Completion::finish_one(uint64_t started_in) {
  if (started_in != platform::os::process_identity()) {
    // An ancestor's task that forked and ended here: it was counted among the stranded.
    adopt();
    // With 3 tasks inherited, the forking one ending here leaves 2 stranded.
    stranded.fetch_sub(1, std::memory_order_acq_rel);
    return;
  }
  // fetch_sub gives the old value, so 1 means this was the last pending task.
  if (pending.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    finished.fetch_add(1, std::memory_order_acq_rel);
    finished.notify_all();
  }
}

bool Completion::settled() {
  adopt();
  return pending.load(std::memory_order_acquire) == 0;
}

void Completion::wait(IExecutor* executor) {
  if (settled()) return;
  if (executor == nullptr || !executor->is_worker_thread()) {
    for (;;) {
      // Read before the count: a finish after this read bumps it, and the wait returns.
      const uint32_t seen = finished.load(std::memory_order_acquire);
      if (settled()) return;
      finished.wait(seen, std::memory_order_acquire);
    }
  }
  // A sleeping worker could block the very tasks it waits for, as when a pool's only worker waits
  // on a nested group.
  executor->wait_until([this] { return settled(); });
}

void TaskGroupState::capture_current_exception() {
  std::lock_guard<std::mutex> lock(platform::os::object_lock_of(this));
  if (!first_error) first_error = std::current_exception();
}

}  // namespace detail

TaskGroup::~TaskGroup() {
  // A destructor is noexcept, so an escaping exception would terminate the program; a failure not
  // collected by an earlier wait is dropped here.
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
  // Counted before scheduling, since the task may finish before schedule returns and would take
  // the count below zero.
  const uint64_t started_in = state_->completion.start_one();
  try {
    executor_->schedule([state = state_, task = std::move(task), started_in]() mutable {
      try {
        task();
      } catch (...) {
        state->capture_current_exception();
      }
      // Destroys the task's captures before the count drops, so they are gone when a waiter
      // returns.
      task = nullptr;
      state->completion.finish_one(started_in);
    });
  } catch (...) {
    // Takes back the count of a task that was not scheduled; otherwise wait would never return.
    state_->completion.finish_one(started_in);
    throw;
  }
}

void TaskGroup::wait() {
  detail::Completion& completion = state_->completion;
  completion.wait(executor_);
  std::exception_ptr error;
  {
    std::lock_guard<std::mutex> lock(platform::os::object_lock_of(state_.get()));
    error = std::exchange(state_->first_error, nullptr);
  }
  if (error) std::rethrow_exception(error);
  if (const int64_t stranded = completion.stranded.load(std::memory_order_acquire); stranded > 0) {
    NIMORT_THROW(format_message(
        "TaskGroup::wait - {} task(s) of the group were queued or under way on threads of the parent process when "
        "this process forked; they do not run in this process",
        stranded));
  }
}

}  // namespace nimort::concurrency
