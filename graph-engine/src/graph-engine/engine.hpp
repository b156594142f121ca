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
//
// Workers start at the first submit of each process, so an engine nobody submits to (the
// process-wide one of a host with inline runners only) has no threads.
//
// Forks. A forked child has only the thread that forked, so an engine keeps what belongs
// to one process apart (its `Crew`: the workers, both queues, the lock and condition
// variable of the waits) and makes a crew of the child's own at the child's first call
// (submit, wait, stop) on an engine made before the fork: the child's jobs run on threads
// it starts itself. The parent's crew is left as the fork found it and never used or freed
// in the child: another thread may have been inside one of its queues (whose state such a
// thread leaves half changed) or asleep on its condition variable (which a notification
// would then wait for). Which crew is whose: the process identity it was made under
// (platform::os::process_identity(), which no descendant shares), compared at every call.
// What the engine keeps beside the crews (the job states, the jobs' errors, the stop flag)
// is whole in the child: states change by single atomic steps, and an error is written
// before the done state that makes it readable. When the child's crew is made, each job
// queued or running at the fork on a thread not in the child becomes kQueuedAtFork or
// kRunningAtFork: it never runs there, and the wait that collects it throws a
// std::runtime_error saying so ("Error: job <id> was queued when the process forked, and it
// does not run in this process", or "... was under way ..."); every free id joins the
// child's free ids. A job the forking thread itself was running (a job that forked) goes on
// in the child and ends there: its wait collects it as usual, and its worker then ends.
// Destroying an engine, and the process's end, join only the workers of the calling
// process's crew and wait for such a forking job; they never join or wake a thread the
// process does not have.
//
// Locks at a fork: a crew's lock, condition variable and worker-start lock are its
// process's alone (the child makes its own crew, with new ones). Two locks live as long as
// the process and are held by the forking thread across a fork (platform/os/fork.h,
// registered when the library loads): the one under which the process-wide engine is made,
// and the one under which an engine's crew is made in a child (each held for a few steps).
// A hook the child runs on the forking thread (platform::os::renew_in_fork_child) notes the
// job that thread was running, if any, so that the child's crew leaves it under way.
class BRELAN_EXPORT Engine {
 public:
  // Job states. Ids in the free pool are kFree; submit makes them kQueued, a worker
  // kRunning then kDone, and the collecting wait kFree again. A job still queued when
  // the engine stops becomes kAbandoned at its first wait: it never runs. A job given up
  // is kQueuedReleased or kRunningReleased until it ends, when its worker frees the id. In
  // a forked child, a job that was queued or running at the fork on a thread not in the
  // child is kQueuedAtFork or kRunningAtFork until its wait collects it (one given up is
  // free there: nobody collects it and it does not run).
  enum JobState : int {
    kQueued = 0,
    kRunning = 1,
    kDone = 2,
    kFree = 3,
    kAbandoned = 4,
    kQueuedReleased = 5,
    kRunningReleased = 6,
    kQueuedAtFork = 7,
    kRunningAtFork = 8
  };

  // What a wait does next, from the job's state, whether the engine is stopped and
  // whether the wait's deadline has passed. The state is looked at first: a job that
  // finished in the last slice before the deadline is collected, not timed out.
  enum class WaitStep { kCollect, kKeepWaiting, kTimeout, kStopped, kNotOutstanding, kCutByFork };
  static WaitStep wait_step(int state, bool stopped, bool deadline_passed);

  // The process-wide engine, made on the first call with get_num_workers() workers and
  // stopped when the process ends (it is never destroyed). When the construction fails (a
  // worker count that is no number or below 1), the call throws and a later call tries
  // again.
  static Engine* instance();

  // GRAPH_ENGINE_NUM_WORKERS (default "16") as std::stoi reads it; throws the
  // conversion's std::invalid_argument or std::out_of_range.
  static int get_num_workers();

  // An engine of `num_workers` threads per process, started at the first submit there;
  // fewer than 1 throws std::invalid_argument.
  explicit Engine(int num_workers);
  // stop().
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Queues the function and returns its job id; nothing runs on the calling thread.
  // Blocks while all ENGINE_MAX_JOBS ids are in use. Throws "Error: engine stopped"
  // once the engine is stopped, and std::system_error when the workers cannot be
  // started (a later submit tries again).
  std::uint32_t submit(std::function<void()> function);

  // Blocks until the job is done, gives its id back and returns true; an exception that
  // escaped the job is rethrown here instead, after the id has been given back.
  // timeout_ms > 0 is a limit: past it, "Error: task timeout: <id>" (EngineTimeoutError)
  // and the job stays in use, so a later wait may collect it. Otherwise the wait has no
  // limit and wakes every 5,000 ms. Throws std::invalid_argument for an id that is not
  // in use (never submitted, already collected, given up, or ENGINE_MAX_JOBS or above),
  // "Error: engine stopped" for a job that the stopped engine will never run, and, in a
  // forked child, the std::runtime_error above for a job cut off by the fork (its id
  // given back).
  bool wait(std::uint32_t job_id, int timeout_ms);

  // Gives up a job nobody will collect (its waiter gave up on it): the job runs or ends as
  // it would, its error is dropped, and its id goes back to the free pool once it has
  // ended (at once where it has). The id is no longer the caller's: a wait on it is
  // refused until submit hands it out again. Throws std::invalid_argument as wait does for
  // an id that is not in use, also for one given up already. In a forked child, a job cut
  // off by the fork goes back at once.
  void release_when_done(std::uint32_t job_id);

  // How many ids are in use (submitted and not yet collected or freed); for tests.
  std::size_t ids_in_use() const;

  // Ends and joins the workers of the calling process; jobs still queued never run. Runs
  // once; later calls return at once. The process-wide engine is stopped only when the
  // process ends.
  void stop();

  bool stopped() const { return stop_.load(std::memory_order_acquire); }
  // The workers the engine runs in each process once something was submitted there.
  size_t worker_count() const { return static_cast<size_t>(num_workers_); }

 private:
  struct Crew;

  // The calling process's crew, made now in a forked child that has none yet.
  Crew& crew();
  Crew& make_child_crew();
  void start_workers(Crew& crew);
  void worker_loop(Crew& crew);
  // The end of a job that forked, on its worker in the child: wakes the child's waiters
  // and lets the worker go.
  void end_forking_job(std::uint32_t id, bool given_up);
  bool take_free_id(Crew& crew, unsigned int& id);
  // Gives a collected or released id back to the calling process's free ids.
  void free_id(Crew& crew, std::uint32_t id);
  // Queued -> running (also for a job given up); false where a waiter of the stopped
  // engine abandoned the job first.
  static bool claim(std::atomic<int>& state);

  const int num_workers_;
  // The crew of the process that made or last renewed it; replaced, never freed, in a
  // child (see above).
  std::atomic<Crew*> crew_{nullptr};
  // Queued -> running is claimed by a worker, queued -> abandoned by a waiter of a
  // stopped engine, each with a compare-and-swap, so exactly one of them wins.
  std::unique_ptr<std::atomic<int>[]> job_states_;
  // Written by the worker before the job's done state, read by the collecting wait.
  std::vector<std::exception_ptr> job_errors_;
  std::atomic<bool> stop_{false};
};
