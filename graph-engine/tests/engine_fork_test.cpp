// The engine in forked children: a child runs its jobs on threads of its own, the jobs the
// parent had queued or under way there are neither run nor waited for (their waits say so
// and give the ids back), a job that forks goes on in the child, and destroying an engine
// or ending the child joins no thread the child does not have.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "fork_fixtures.hpp"
#include "graph-engine/engine.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::child_status;
using graph_engine_test::ChildEnd;
using graph_engine_test::end_child;
using graph_engine_test::error_text;
using Gate = graph_engine_test::LookingGate;
using namespace std::chrono_literals;

std::string cut_by_fork(std::uint32_t id, const char* how) {
  return "Error: job " + std::to_string(id) + " was " + how +
         " when the process forked, and it does not run in this process";
}

// Submits a job that adds one to `count` and waits for it: whether it ran once.
bool runs_a_job(Engine& engine, std::atomic<int>& count) {
  const int before = count.load();
  return engine.wait(engine.submit([&count] { ++count; }), brelan_test::kHangGuardMs) && count.load() == before + 1;
}

// A child that used the process-wide engine (or left it to the parent) ends with the status
// it chose, by exit() or by returning as from main: the static destructors stop the engine
// without joining the parent's workers.
TEST(EngineForks, AChildEndsWithItsOwnStatus) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  Engine* engine = Engine::instance();
  std::atomic<int> count{0};
  ASSERT_TRUE(runs_a_job(*engine, count));
  for (ChildEnd end : {ChildEnd::kExit, ChildEnd::kReturnFromMain}) {
    for (bool child_submits : {false, true}) {
      const int status = child_status([&] {
        end_child(end, [&](auto finish) {
          if (child_submits && !runs_a_job(*engine, count)) return 3;
          return finish(7);
        });
        return 1;
      });
      EXPECT_EQ(status, 7) << (end == ChildEnd::kExit ? "exit" : "return from main") << ", child submits "
                           << child_submits;
    }
  }
  EXPECT_TRUE(runs_a_job(*engine, count));
}

// A child's jobs run on workers of its own, from several threads at once, and so do a
// grandchild's; each starts the engine's worker count anew.
TEST(EngineForks, AChildRunsItsJobsOnThreadsOfItsOwn) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  Engine engine(3);
  std::atomic<int> count{0};
  ASSERT_TRUE(runs_a_job(engine, count));
  // Four threads, 50 jobs each: 0 where every job ran once.
  const auto serves = [&engine] {
    std::atomic<int> ran{0};
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 50; ++i) {
          if (!engine.wait(engine.submit([&ran] { ++ran; }), brelan_test::kHangGuardMs)) ++wrong;
        }
      });
    }
    for (std::thread& t : threads) t.join();
    return wrong.load() == 0 && ran.load() == 200 ? 0 : 2;
  };
  EXPECT_EQ(child_status([&] {
              if (const int status = serves(); status != 0) return status;
              const int grandchild = child_status(serves);
              return grandchild == 0 ? serves() : 10;
            }),
            0);
  EXPECT_EQ(serves(), 0);
}

// A job under way at the fork (on a parent worker) and one queued behind it: in the child
// neither runs, each wait says so and gives the id back, and the child's own jobs run.
// Destroying the engine there returns at once. In the parent both run as usual.
TEST(EngineForks, JobsInFlightAtTheForkGetAnErrorInTheChildAndNeverRunThere) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  auto* engine = new Engine(1);
  Gate gate;
  std::atomic<bool> started{false};
  std::atomic<bool> queued_ran{false};
  const std::uint32_t running = engine->submit([&] {
    started = true;
    gate.pass();
  });
  const std::uint32_t queued = engine->submit([&queued_ran] { queued_ran = true; });
  ASSERT_TRUE(brelan_test::eventually([&] { return started.load(); }));
  EXPECT_EQ(child_status([&] {
              if (error_text<std::runtime_error>([&] { engine->wait(running, 0); }) != cut_by_fork(running, "under way"))
                return 2;
              if (error_text<std::runtime_error>([&] { engine->wait(queued, 100); }) != cut_by_fork(queued, "queued"))
                return 3;
              // Both ids were given back.
              for (std::uint32_t id : {running, queued}) {
                if (error_text<std::invalid_argument>([&] { engine->wait(id, 0); }).find("is not outstanding") ==
                    std::string::npos)
                  return 4;
              }
              std::atomic<int> count{0};
              if (!runs_a_job(*engine, count) || !runs_a_job(*engine, count)) return 5;
              if (queued_ran.load()) return 6;
              delete engine;
              return 0;
            }),
            0);
  gate.open();
  EXPECT_TRUE(engine->wait(running, brelan_test::kHangGuardMs));
  EXPECT_TRUE(engine->wait(queued, brelan_test::kHangGuardMs));
  EXPECT_TRUE(queued_ran.load());
  delete engine;
}

// Ids a child cannot collect otherwise go back there: a job the parent gave up before the
// fork (nobody collects it, and it does not run in the child) at the child's first call, a
// job cut by the fork at once when the child gives it up.
TEST(EngineForks, JobsGivenUpInTheParentOrTheChildGiveTheirIdsBackInTheChild) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  auto* engine = new Engine(1);
  Gate gate;
  std::atomic<bool> started{false};
  const std::uint32_t running = engine->submit([&] {
    started = true;
    gate.pass();
  });
  const std::uint32_t queued = engine->submit([] {});
  const std::uint32_t given_up = engine->submit([] {});
  engine->release_when_done(given_up);
  ASSERT_TRUE(brelan_test::eventually([&] { return started.load(); }));
  EXPECT_EQ(child_status([&] {
              std::atomic<int> count{0};
              if (!runs_a_job(*engine, count)) return 2;
              if (engine->ids_in_use() != 2) return 3;
              engine->release_when_done(running);
              if (engine->ids_in_use() != 1) return 4;
              if (error_text<std::invalid_argument>([&] { engine->wait(running, 0); }).find("is not outstanding") ==
                  std::string::npos)
                return 5;
              if (error_text<std::runtime_error>([&] { engine->wait(queued, 0); }) != cut_by_fork(queued, "queued"))
                return 6;
              return engine->ids_in_use() == 0 ? 0 : 7;
            }),
            0);
  gate.open();
  EXPECT_TRUE(engine->wait(running, brelan_test::kHangGuardMs));
  EXPECT_TRUE(engine->wait(queued, brelan_test::kHangGuardMs));
  EXPECT_TRUE(brelan_test::eventually([&] { return engine->ids_in_use() == 0; }));
  delete engine;
}

// A 16-worker engine the parent made and ran jobs on, destroyed in the child: it joins no
// parent worker (and only the child's own, where the child ran jobs too).
TEST(EngineForks, DestroyingAParentEngineInTheChildJoinsOnlyTheChildsWorkers) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  auto* engine = new Engine(16);
  std::atomic<int> count{0};
  ASSERT_TRUE(runs_a_job(*engine, count));
  for (bool child_submits : {false, true}) {
    EXPECT_EQ(child_status([&] {
                if (child_submits && !runs_a_job(*engine, count)) return 2;
                delete engine;
                return 0;
              }),
              0)
        << "child submits " << child_submits;
  }
  EXPECT_TRUE(runs_a_job(*engine, count));
  delete engine;
}

// A job forks: in the child it goes on on the forking worker and ends there, its wait
// collects it, the job queued behind it in the parent does not run in the child (that
// worker takes no further job there), the child's own jobs run on its own workers, and the
// engine destroyed there waits for nothing else.
std::atomic<pid_t> g_forked{0};
std::atomic<bool> g_in_child{false};

TEST(EngineForks, AJobThatForksGoesOnInTheChildAndItsWaitCollectsIt) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  auto* engine = new Engine(1);
  std::atomic<std::uint32_t> forking_id{ENGINE_MAX_JOBS};
  std::atomic<std::uint32_t> queued_id{ENGINE_MAX_JOBS};
  std::atomic<bool> queued_ran{false};
  std::atomic<bool> forking_job_ended{false};
  // Runs in the child beside the forking job: what a host's thread there would do.
  const auto child_thread = [&] {
    const std::uint32_t forking = forking_id.load();
    const std::uint32_t queued = queued_id.load();
    if (!engine->wait(forking, brelan_test::kHangGuardMs) || !forking_job_ended.load()) ::_exit(2);
    if (error_text<std::runtime_error>([&] { engine->wait(queued, 0); }) != cut_by_fork(queued, "queued")) ::_exit(3);
    std::atomic<int> count{0};
    if (!runs_a_job(*engine, count)) ::_exit(4);
    if (queued_ran.load()) ::_exit(5);
    delete engine;
    ::_exit(0);
  };
  const std::uint32_t forking = engine->submit([&] {
    while (queued_id.load() == ENGINE_MAX_JOBS) std::this_thread::sleep_for(1ms);
    const pid_t child = ::fork();
    if (child != 0) {
      g_forked = child;
      return;
    }
    ::alarm(static_cast<unsigned>(brelan_test::kHangGuard.count()));
    g_in_child = true;
    std::thread(child_thread).detach();
    // The child's thread waits for this job while it is still under way.
    std::this_thread::sleep_for(20ms);
    forking_job_ended = true;
  });
  forking_id = forking;
  queued_id = engine->submit([&queued_ran] { queued_ran = true; });
  EXPECT_TRUE(engine->wait(forking, brelan_test::kHangGuardMs));
  EXPECT_TRUE(engine->wait(queued_id.load(), brelan_test::kHangGuardMs));
  EXPECT_TRUE(queued_ran.load());
  EXPECT_EQ(brelan_test::exit_status_of(g_forked.load()), 0);
  delete engine;
}

// Where each request thread stands: the id it submitted and will wait for next (set once
// submit returned, cleared right before the wait), or ENGINE_MAX_JOBS.
constexpr int kRequestThreads = 4;
struct Outstanding {
  std::atomic<std::uint32_t> id[kRequestThreads];
  Outstanding() {
    for (auto& slot : id) slot = ENGINE_MAX_JOBS;
  }
};

// The checks of a child forked while `threads` request threads were at it: each id a thread
// had outstanding is collected (done before the fork) or cut by the fork, never waited for
// or run here; every id but one per thread (submitted and not yet in its slot, or out of it
// and not yet collected) is free here (the child takes all those at once, which blocks for
// good where one is missing); and the child's own jobs run. 0 where all held.
int child_checks(Engine& engine, Outstanding& outstanding, const std::atomic<int>& jobs_ran, int threads) {
  const int ran_at_fork = jobs_ran.load();
  for (auto& slot : outstanding.id) {
    const std::uint32_t id = slot.exchange(ENGINE_MAX_JOBS);
    if (id == ENGINE_MAX_JOBS) continue;
    try {
      if (!engine.wait(id, 0)) return 2;
    } catch (const std::runtime_error& e) {
      if (std::string(e.what()).find("when the process forked, and it does not run in this process") ==
          std::string::npos)
        return 3;
    } catch (...) {
      return 4;
    }
  }
  if (jobs_ran.load() != ran_at_fork) return 5;
  Gate gate;
  std::atomic<int> ran{0};
  std::set<std::uint32_t> ids;
  const std::uint32_t count = ENGINE_MAX_JOBS - static_cast<std::uint32_t>(threads);
  for (std::uint32_t i = 0; i < count; ++i) {
    ids.insert(engine.submit([&] {
      gate.pass();
      ++ran;
    }));
  }
  if (ids.size() != count) return 6;
  gate.open();
  for (std::uint32_t id : ids) engine.wait(id, brelan_test::kHangGuardMs);
  return ran.load() == static_cast<int>(count) ? 0 : 7;
}

// Request threads submit and wait for jobs without a pause while the parent forks children
// at random moments; some children serve requests on threads of their own and fork a
// grandchild meanwhile. Every child and grandchild passes child_checks and ends with its own
// status, half by exit(), half by returning as from main.
TEST(EngineForks, ChildrenForkedWhileThreadsSubmitAndWait) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  Engine engine(2);
  Outstanding outstanding;
  std::atomic<int> jobs_ran{0};
  std::atomic<bool> stop{false};
  // Serves requests on `threads` threads until stop, in whatever process it runs.
  const auto serve = [&](int threads, std::atomic<bool>& until, std::vector<std::thread>& pool) {
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&, t] {
        std::minstd_rand random(static_cast<unsigned>(t + 1));
        while (!until.load()) {
          const int pause_us = static_cast<int>(random() % 50);
          const std::uint32_t id = engine.submit([&jobs_ran, pause_us] {
            std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
            ++jobs_ran;
          });
          outstanding.id[t] = id;
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 50));
          outstanding.id[t] = ENGINE_MAX_JOBS;
          engine.wait(id, 0);
        }
      });
    }
  };
  std::vector<std::thread> requests;
  serve(kRequestThreads, stop, requests);
  brelan_test::ForkedChildren children;
  std::minstd_rand random(7);
  for (int round = 0; round < 30; ++round) {
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 2000));
    const ChildEnd end = round % 2 == 0 ? ChildEnd::kExit : ChildEnd::kReturnFromMain;
    const bool with_grandchild = round % 3 == 0;
    children.fork([&, end, with_grandchild] {
      end_child(end, [&](auto finish) {
        if (const int status = child_checks(engine, outstanding, jobs_ran, kRequestThreads); status != 0)
          return status;
        if (with_grandchild) {
          std::atomic<bool> child_stop{false};
          std::vector<std::thread> own;
          serve(2, child_stop, own);
          std::this_thread::sleep_for(1ms);
          // The ids lost at the first fork stay lost here too.
          const int grandchild =
              child_status([&] { return child_checks(engine, outstanding, jobs_ran, kRequestThreads + 2); });
          child_stop = true;
          for (std::thread& t : own) t.join();
          if (grandchild != 0) return 20 + (grandchild < 0 ? 0 : grandchild);
        }
        return finish(0);
      });
      return 1;
    });
  }
  stop = true;
  for (std::thread& t : requests) t.join();
  children.wait_all();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

}  // namespace
