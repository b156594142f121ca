#pragma once

#include <atomic>
#include <concurrentqueue/blockingconcurrentqueue.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "tarq/export.h"

// Queue settings of the engine: a thread spins at most 100 times on a semaphore count
// before it blocks in the operating system; block size and capacity are the defaults.
struct EngineConccurrentQueueTraits : public moodycamel::ConcurrentQueueDefaultTraits {
  static const int MAX_SEMA_SPINS = 100;
};

// Job ids are 0 to ENGINE_MAX_JOBS - 1.
inline constexpr std::uint32_t ENGINE_MAX_JOBS = 10000;

// What Engine::wait throws when its limit has passed before the job ended: "Error: task
// timeout: <id>".
class BRELAN_EXPORT EngineTimeoutError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The pool of worker threads behind every asynchronous run of the graph engine. One
// engine serves the process (instance()); tests may make engines of their own.
//
// A job id is handed out by submit and stays in use until the one wait that collects it
// returns (or throws the job's error), or, for a job given up (release_when_done), until
// the job has ended. Waiting on an id that is not in use is refused, so no id is ever
// handed out twice at once.
class BRELAN_EXPORT Engine {
 public:
  // Job states. Ids in the free pool are kFree; submit makes them kQueued, a worker
  // kRunning then kDone, and the collecting wait kFree again. A job still queued when
  // the engine stops becomes kAbandoned at its first wait: it never runs. A job given up
  // is kQueuedReleased or kRunningReleased until it ends, when its worker frees the id.
  enum JobState : int {
    kQueued = 0,
    kRunning = 1,
    kDone = 2,
    kFree = 3,
    kAbandoned = 4,
    kQueuedReleased = 5,
    kRunningReleased = 6
  };

  // What a wait does next, from the job's state, whether the engine is stopped and
  // whether the wait's deadline has passed. The state is looked at first: a job that
  // finished in the last slice before the deadline is collected, not timed out.
  enum class WaitStep { kCollect, kKeepWaiting, kTimeout, kStopped, kNotOutstanding };
  static WaitStep wait_step(int state, bool stopped, bool deadline_passed);

  // The process-wide engine, made on the first call with get_num_workers() workers and
  // stopped when the process ends. When the construction fails (a worker count that
  // is no number or below 1), the call throws and a later call tries again.
  static Engine* instance();

  // GRAPH_ENGINE_NUM_WORKERS (default "16") as std::stoi reads it; throws the
  // conversion's std::invalid_argument or std::out_of_range.
  static int get_num_workers();

  // Starts `num_workers` threads at once; fewer than 1 throws std::invalid_argument.
  explicit Engine(int num_workers);
  // stop().
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues the function and returns its job id; nothing runs on the calling thread.
  // Blocks while all ENGINE_MAX_JOBS ids are in use. Throws "Error: engine stopped"
  // once the engine is stopped.
  std::uint32_t submit(std::function<void()> function);

  // Blocks until the job is done, gives its id back and returns true; an exception that
  // escaped the job is rethrown here instead, after the id has been given back.
  // timeout_ms > 0 is a limit: past it, "Error: task timeout: <id>" (EngineTimeoutError)
  // and the job stays in use, so a later wait may collect it. Otherwise the wait has no
  // limit and wakes every 5,000 ms. Throws std::invalid_argument for an id that is not
  // in use (never submitted, already collected, given up, or ENGINE_MAX_JOBS or above), and
  // "Error: engine stopped" for a job that the stopped engine will never run.
  bool wait(std::uint32_t job_id, int timeout_ms);

  // Gives up a job nobody will collect (its waiter gave up on it): the job runs or ends as
  // it would, its error is dropped, and its id goes back to the free pool once it has
  // ended (at once where it has). The id is no longer the caller's: a wait on it is
  // refused until submit hands it out again. Throws std::invalid_argument as wait does for
  // an id that is not in use, also for one given up already.
  void release_when_done(std::uint32_t job_id);

  // How many ids are in use (submitted and not yet collected or freed); for tests.
  std::size_t ids_in_use() const;

  // Ends and joins the workers; jobs still queued never run. Runs once; later calls
  // return at once. The process-wide engine is stopped only when the process ends.
  void stop();

  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  size_t worker_count() const { return workers_.size(); }

 private:
  void worker_loop();
  bool take_free_id(unsigned int& id);
  // Queued -> running (also for a job given up); false where a waiter of the stopped
  // engine abandoned the job first.
  static bool claim(std::atomic<int>& state);

  // Guards the waits: a waiter tests the job's state and goes to sleep under it.
  std::mutex mutex_;
  std::condition_variable condition_;
  // Waiters asleep on condition_; a worker that finds none skips the notification.
  std::atomic<int> sleeping_waiters_{0};
  // (job id, function); id -1 is the stop signal of one worker.
  moodycamel::BlockingConcurrentQueue<std::pair<int, std::function<void()>>, EngineConccurrentQueueTraits> jobs_;
  moodycamel::BlockingConcurrentQueue<unsigned int, EngineConccurrentQueueTraits> free_ids_;
  // Queued -> running is claimed by a worker, queued -> abandoned by a waiter of a
  // stopped engine, each with a compare-and-swap, so exactly one of them wins.
  std::unique_ptr<std::atomic<int>[]> job_states_;
  // Written by the worker before the job's done state, read by the collecting wait.
  std::vector<std::exception_ptr> job_errors_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> workers_;
};
