#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "graph-engine/engine.hpp"
#include "tarq/export.h"

// The engine jobs of one runner. Every job's work calls into its runner, so the runner
// closes its jobs first thing in its destructor: close waits until none of them runs or
// can still run, and a job the engine starts later ends without touching the runner.
//
// kOneAtATime keeps the works of a runner in the order they were submitted, one after
// another, for runners whose jobs share buffers. No worker blocks on a job that has not
// started: the job of a later work that starts first runs the earlier works itself, and
// only waits while another worker is running one of them.
class BRELAN_EXPORT RunnerJobs {
 public:
  enum class Order { kAny, kOneAtATime };

  explicit RunnerJobs(Order order);
  // close().
  ~RunnerJobs();
  RunnerJobs(const RunnerJobs&) = delete;
  RunnerJobs& operator=(const RunnerJobs&) = delete;

  // Submits a job that does `work` and returns its engine id (Engine::submit's errors
  // pass on, and the work is then dropped). An error of the work reaches the wait of
  // its own job, whichever worker ran it.
  std::uint32_t submit(Engine* engine, std::function<void()> work);

  // Waits until no work runs and every submitted one has run, or will never run because
  // the engine is stopped; a job that starts after this ends with "Error: the runner was
  // destroyed before its job ran". Later calls return at once.
  void close() noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};
