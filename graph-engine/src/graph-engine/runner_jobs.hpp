#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>

#include "graph-engine/engine.hpp"
#include "tarq/export.h"

// The turn of platform/os/turn_lock.h, an internal type of the library.
namespace platform::os {
class TurnLock;
}  // namespace platform::os

// What a runner's wait throws instead of a wait that would never end: the waiting thread
// holds the runner's turn (it runs a job of that runner) and the job waited for is one that
// can only run after it, or the wait would close a cycle of waits through other runners'
// jobs. A std::runtime_error; the job waited for is given up by execute_and_wait.
class BRELAN_EXPORT JobWaitRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The engine jobs of one runner. Every job's work calls into its runner, so the runner
// closes its jobs first thing in its destructor: close waits until none of them runs or
// can still run, and a job the engine starts later ends without touching the runner.
//
// kOneAtATime keeps the works of a runner in the order they were submitted, one after
// another, for runners whose jobs share buffers. No worker blocks on a job that has not
// started: the job of a later work that starts first runs the earlier works itself, and
// only waits while another worker is running one of them.
//
// A job given up (give_up: its waiter's time ran out) that has not started never runs; one
// under way runs to its end. Either way its engine id goes back once its engine job ends.
//
// In a forked child, a work that a thread not in the child was running, and every work
// still queued at the fork (its engine job is the parent's), ends there with an error
// instead of running; a work the forking thread was running goes on. So close and the
// waits of the child never wait for a thread it does not have.
class BRELAN_EXPORT RunnerJobs {
 public:
  enum class Order { kAny, kOneAtATime };

  // `turn`: the turn that the runner's works take (kOneAtATime runners whose jobs share
  // state), which waits mark so that a wait that would never end is refused; null for
  // none. It must outlive this object.
  explicit RunnerJobs(Order order, const platform::os::TurnLock* turn = nullptr);
  // close().
  ~RunnerJobs();
  RunnerJobs(const RunnerJobs&) = delete;
  RunnerJobs& operator=(const RunnerJobs&) = delete;

  // Submits a job that does `work` and returns its engine id (Engine::submit's errors
  // pass on, and the work is then dropped). An error of the work reaches the wait of
  // its own job, whichever worker ran it.
  std::uint32_t submit(Engine* engine, std::function<void()> work);

  // Engine::wait for a job of this runner. With a turn, a wait that would never end throws
  // JobWaitRefused and leaves the job as it was: from a thread that holds the turn, a wait
  // for a job of this runner that has not ended; from another, one whose wait would close
  // a cycle of marked waits (platform/os/turn_lock.h).
  void wait(Engine* engine, std::uint32_t job_id, int timeout_ms);

  // Runs `wait` (the runner's wait for `job_id`); where it ends without the job (a time-out
  // or a refusal), the job is given up before the error passes on. Its result otherwise.
  template <typename Wait>
  auto wait_or_give_up(Engine* engine, std::uint32_t job_id, Wait&& wait) {
    try {
      return wait();
    } catch (const EngineTimeoutError&) {
      give_up(engine, job_id);
      throw;
    } catch (const JobWaitRefused&) {
      give_up(engine, job_id);
      throw;
    }
  }

  // Gives up the job `job_id` of this runner, which nobody will collect: not started, it
  // never runs; under way, it runs to its end. Its id goes back to the engine once its
  // engine job has ended (Engine::release_when_done).
  void give_up(Engine* engine, std::uint32_t job_id);

  // Returns once no job given up is under way any more, so none will write its buffers
  // again. From a thread running such a job: JobWaitRefused.
  void wait_for_given_up();

  // Waits until no work runs and every submitted one has run, or will never run because
  // the engine is stopped; a job that starts after this ends with "Error: the runner was
  // destroyed before its job ran". Later calls return at once.
  void close() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Holds a runner's turn for one job (or a change of what its jobs read) of the calling
// thread. A take that would never end (the thread holds the turn already: a job that runs
// a job of its own runner; or the turn's holder waits, through other threads, for a turn
// this thread holds) throws std::runtime_error "Error: <what> cannot run here: the wait
// would never end (it would wait for itself)" instead.
class JobTurn {
 public:
  JobTurn(platform::os::TurnLock& turn, const char* what);
  ~JobTurn();
  JobTurn(const JobTurn&) = delete;
  JobTurn& operator=(const JobTurn&) = delete;

 private:
  platform::os::TurnLock& turn_;
};
