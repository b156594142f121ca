// Constructions and jobs that wait for one another as a host's kernels make them: a runner
// built inside a kernel's constructor or job, a job that runs another runner's job, and
// constructions from several threads at once. None hangs: each waits only for the jobs of
// the groups it meets, never holds one group while it waits for another, and a thread that
// would wait for a job it works inside gets a clear error.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::CPURunner;

namespace {

// A moment for another thread to reach the wait it is heading for. Nothing depends on it
// but how surely a fault shows.
void let_it_reach_its_wait() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

// A one-op CPU subgraph over a new graph: x -> crt_sum.
struct SumNet {
  SumNet() {
    register_test_kernels();
    op = g.op("crt_sum", "sum", {g.data("x", {2})}, {2});
    sg = g.cpu_subgraph({op}, "sum");
  }
  TestGraph g;
  tarq::Op* op = nullptr;
  tarq::Subgraph* sg = nullptr;
};

// Runs the runner of a SumNet on {1, 2}: whether it gave {2, 3}.
bool sums_right(CPURunner& runner) {
  put_floats(runner.get_inputs()[0], {1, 2});
  return run_job(runner) == 0 && floats_at(runner.get_outputs()[0], 2) == std::vector<float>{2, 3};
}

}  // namespace

// A control-flow style kernel keeps a runner over its body, built in its own constructor:
// the outer construction is built and its jobs run the body. A kernel that builds a runner
// over the ops of the construction it is part of gets a clear error instead of a hang, and
// the outer construction fails with it.
TEST(CpuRunnerConstruction, ARunnerBuiltInsideAKernelsConstructorIsBuilt) {
  register_hook_kernel();
  SumNet body;
  TestGraph g;
  tarq::Op* loop = g.op("jwt_hook", "loop", {g.data("x", {2})}, {2});
  tarq::Subgraph* sg = g.cpu_subgraph({loop}, "loop");
  std::unique_ptr<CPURunner> body_runner;
  set_hooks(loop, {[&] { body_runner = std::make_unique<CPURunner>(body.sg, nullptr); },
                   [&] { EXPECT_TRUE(sums_right(*body_runner)); }});
  std::unique_ptr<CPURunner> outer;
  ends("the runner whose kernel builds one", [&] { outer = std::make_unique<CPURunner>(sg, nullptr); });
  ASSERT_TRUE(body_runner);
  EXPECT_EQ(run_job(*outer), 0);

  TestGraph own;
  tarq::Op* self = own.op("jwt_hook", "self", {own.data("x", {2})}, {2});
  tarq::Subgraph* sg_self = own.cpu_subgraph({self}, "self");
  set_hooks(self, {[&] { CPURunner inner(sg_self, nullptr); }, nullptr});
  std::string error;
  ends("the runner whose kernel builds one over its own ops", [&] {
    try {
      CPURunner refused(sg_self, nullptr);
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
  });
  EXPECT_NE(error.find("it would wait for itself"), std::string::npos) << error;
  // The failed construction left nothing held: the op's runner is built once its kernel
  // builds nothing.
  set_hooks(self, {});
  std::unique_ptr<CPURunner> later;
  ends("a runner over the ops again", [&] { later = std::make_unique<CPURunner>(sg_self, nullptr); });
  EXPECT_EQ(run_job(*later), 0);
}

// A construction waits for the jobs of the groups its ops meet, and for nothing else: while
// a thread's runner over A's ops waits for A's job, runners over another graph are built and
// run.
TEST(CpuRunnerConstruction, AConstructionWaitsOnlyForTheJobsOfTheGroupsItMeets) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 1;
  TestGraph a;
  tarq::Subgraph* sg_a = a.cpu_subgraph({a.op("crt_slow", "a", {a.data("x", {2})}, {2})}, "a");
  CPURunner ra(sg_a, nullptr);
  const std::uint32_t job = start_held_job(ra);
  std::atomic<bool> built_over_a{false};
  std::thread over_a([&] {
    CPURunner again(sg_a, nullptr);
    built_over_a = true;
  });
  let_it_reach_its_wait();
  SumNet other;
  ends("a runner over another graph", [&] {
    CPURunner unrelated(other.sg, nullptr);
    EXPECT_TRUE(sums_right(unrelated));
  });
  EXPECT_FALSE(built_over_a.load());
  slow.held = false;
  over_a.join();
  EXPECT_EQ(ra.wait(job, 0), 0);
}

// A job whose kernel builds a helper runner over another graph, while a thread's runner
// over the job's own ops waits for that job: the helper is built, the job ends, then the
// waiting runner is built.
TEST(CpuRunnerConstruction, AJobBuildsAHelperRunnerWhileAConstructionWaitsForIt) {
  register_hook_kernel();
  SumNet helper;
  TestGraph a;
  tarq::Op* op = a.op("jwt_hook", "a", {a.data("x", {2})}, {2});
  tarq::Subgraph* sg_a = a.cpu_subgraph({op}, "a");
  CPURunner ra(sg_a, nullptr);
  std::atomic<bool> inside{false}, waiting{false}, helped{false};
  set_hooks(op, {nullptr, [&] {
                   inside = true;
                   while (!waiting.load()) std::this_thread::yield();
                   let_it_reach_its_wait();
                   CPURunner help(helper.sg, nullptr);
                   helped = sums_right(help);
                 }});
  ends("the job and the construction waiting for it", [&] {
    const std::uint32_t job = ra.execute_async(ra.get_inputs(), ra.get_outputs()).first;
    while (!inside.load()) std::this_thread::yield();
    std::thread builder([&] {
      waiting = true;
      CPURunner over_a(sg_a, nullptr);
    });
    EXPECT_EQ(ra.wait(job, 0), 0);
    builder.join();
  });
  EXPECT_TRUE(helped.load());
  set_hooks(op, {});
}

// P's kernel runs Q's job inside P's job (a subgraph another runner runs); a thread builds
// a runner over both. The construction takes P's and Q's groups together, never one while
// it waits for the other, so P's job gets Q's done first, whichever group is older.
TEST(CpuRunnerConstruction, AConstructionOverARunnerAndTheRunnerItsJobRuns) {
  register_hook_kernel();
  register_test_kernels();
  for (const bool q_first : {true, false}) {
    SCOPED_TRACE(q_first ? "Q's runner built first" : "P's runner built first");
    TestGraph g;
    tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
    tarq::Op* q = g.op("crt_sum", "q", {g.data("y", {2})}, {2});
    tarq::Subgraph* both = g.cpu_subgraph({p, q}, "pq");
    nest_one_per_op(g, both, {p, q});
    std::unique_ptr<CPURunner> rp, rq;
    if (q_first) rq = std::make_unique<CPURunner>(g.get()->get_leaf_subgraph(q), nullptr);
    rp = std::make_unique<CPURunner>(g.get()->get_leaf_subgraph(p), nullptr);
    if (!q_first) rq = std::make_unique<CPURunner>(g.get()->get_leaf_subgraph(q), nullptr);
    std::atomic<bool> inside{false}, building{false};
    std::atomic<int> q_status{-2};
    // In P's first job only: the runner over both runs p too.
    set_hooks(p, {nullptr, [&] {
                    if (inside.exchange(true)) return;
                    while (!building.load()) std::this_thread::yield();
                    let_it_reach_its_wait();
                    q_status = run_job(*rq);
                  }});
    ends("P's job and the construction over both", [&] {
      const std::uint32_t job = rp->execute_async(rp->get_inputs(), rp->get_outputs()).first;
      while (!inside.load()) std::this_thread::yield();
      std::thread builder([&] {
        building = true;
        CPURunner over_both(both, nullptr);
        EXPECT_EQ(run_job(over_both), 0);
      });
      EXPECT_EQ(rp->wait(job, 0), 0);
      builder.join();
    });
    EXPECT_EQ(q_status.load(), 0);
    set_hooks(p, {});
  }
}

// A thread that would wait for a job it works inside (its own, or the one that started the
// job it runs) gets a clear error instead of waiting for ever: the job fails (its wait gives
// -1 and the text is logged), and every runner runs on.
TEST(CpuRunnerJobs, AThreadThatWouldWaitForAJobItWorksInsideGetsAnError) {
  register_hook_kernel();
  struct Case {
    const char* name;
    // What P's kernel does inside P's job (Q's runner's kernel hooks set by it as needed).
    std::function<void(CPURunner& rp, CPURunner& rq, tarq::Subgraph* sg_p, tarq::Op* q)> in_p;
    int p_status;  // P's job
    int q_status;  // Q's job, where P's kernel runs one (-2: none)
  };
  std::atomic<int> q_status{-2};
  const std::vector<Case> cases = {
      {"P's job builds a runner over P's ops",
       [](CPURunner&, CPURunner&, tarq::Subgraph* sg_p, tarq::Op*) { CPURunner inner(sg_p, nullptr); }, -1, -2},
      {"P's job starts a job of P's runner",
       [](CPURunner& rp, CPURunner&, tarq::Subgraph*, tarq::Op*) { rp.execute_async(rp.get_inputs(), rp.get_outputs()); },
       -1, -2},
      {"P's job waits for P's job", [](CPURunner& rp, CPURunner&, tarq::Subgraph*, tarq::Op*) { rp.wait(0, 0); }, -1, -2},
      {"Q's job, run by P's, builds a runner over P's ops",
       [&q_status](CPURunner&, CPURunner& rq, tarq::Subgraph* sg_p, tarq::Op* q) {
         set_hooks(q, {nullptr, [sg_p] { CPURunner inner(sg_p, nullptr); }});
         q_status = run_job(rq);
       },
       0, -1},
      {"Q's job, run by P's, waits for P's job",
       [&q_status](CPURunner& rp, CPURunner& rq, tarq::Subgraph*, tarq::Op* q) {
         set_hooks(q, {nullptr, [&rp] { rp.wait(0, 0); }});
         q_status = run_job(rq);
       },
       0, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
    tarq::Op* q = g.op("jwt_hook", "q", {g.data("y", {2})}, {2});
    tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
    tarq::Subgraph* sg_q = g.cpu_subgraph({q}, "q");
    CPURunner rp(sg_p, nullptr), rq(sg_q, nullptr);
    q_status = -2;
    set_hooks(p, {nullptr, [&] { c.in_p(rp, rq, sg_p, q); }});
    int p_status = -2;
    std::string log;
    ends(c.name, [&] {
      testing::internal::CaptureStderr();
      p_status = run_job(rp);
      log = testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(p_status, c.p_status);
    EXPECT_EQ(q_status.load(), c.q_status);
    EXPECT_NE(log.find("CPU runner job failed: CPU runner: "), std::string::npos) << log;
    set_hooks(p, {});
    set_hooks(q, {});
    EXPECT_EQ(run_job(rp), 0);
    EXPECT_EQ(run_job(rq), 0);
  }
}

namespace {

// Runs `body` on a thread with a stack of `bytes`.
void on_small_stack(std::size_t bytes, std::function<void()> body) {
  pthread_attr_t attr;
  ASSERT_EQ(::pthread_attr_init(&attr), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t thread;
  auto run = [](void* arg) -> void* {
    (*static_cast<std::function<void()>*>(arg))();
    return nullptr;
  };
  ASSERT_EQ(::pthread_create(&thread, &attr, run, &body), 0);
  ::pthread_attr_destroy(&attr);
  ::pthread_join(thread, nullptr);
}

}  // namespace

// A host keeps a runner over part P idle and builds runners over a neighbour Q and over
// both again and again (one merge of the groups each time): the idle runner still takes
// turns with the others, and goes, even from a thread with a small stack, without a release
// per merge nested in another.
TEST(CpuRunnerJobGroups, ManyMergesLeaveNoChainBehindAnIdleRunner) {
  register_test_kernels();
  constexpr int kMerges = 20000;
  TestGraph g;
  tarq::Op* p = g.op("crt_sum", "p", {g.data("x", {2})}, {2});
  tarq::Op* q = g.op("crt_sum", "q", {g.data("z", {2})}, {2});
  tarq::Op* f = g.op("crt_sum", "f", {p, q}, {2});
  tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
  tarq::Subgraph* sg_q = g.cpu_subgraph({q}, "q");
  tarq::Subgraph* sg_f = g.cpu_subgraph({f}, "f");
  auto idle = std::make_unique<CPURunner>(sg_p, nullptr);
  auto idle_too = std::make_unique<CPURunner>(sg_p, nullptr);
  for (int i = 0; i < kMerges; ++i) {
    CPURunner rq(sg_q, nullptr);
    CPURunner rf(sg_f, nullptr);
  }
  put_floats(idle_too->get_inputs()[0], {1, 2});
  EXPECT_EQ(run_job(*idle_too), 0);
  EXPECT_EQ(floats_at(idle_too->get_outputs()[0], 2), (std::vector<float>{2, 3}));
  on_small_stack(256 * 1024, [&idle] { idle.reset(); });
  EXPECT_FALSE(idle);
}

// Two threads build runners at the same moment over one subgraph whose ops no runner holds
// yet: the second construction waits for the first, and their jobs take turns.
TEST(CpuRunnerConstruction, TwoThreadsBuildingOverTheSameNewOpsTakeTurns) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 5;
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    TestGraph g;
    tarq::Subgraph* sg = g.cpu_subgraph({g.op("crt_slow", "s", {g.data("x", {2})}, {2})}, "s");
    std::atomic<int> ready{0};
    std::unique_ptr<CPURunner> runners[2];
    std::vector<std::thread> builders;
    for (auto& runner : runners)
      builders.emplace_back([&] {
        ++ready;
        while (ready.load() < 2) std::this_thread::yield();
        runner = std::make_unique<CPURunner>(sg, nullptr);
      });
    for (std::thread& t : builders) t.join();
    slow.most_inside = 0;
    EXPECT_EQ(jobs_from_threads({runners[0].get(), runners[1].get()}, 3), 0);
    EXPECT_EQ(slow.most_inside.load(), 1);
  }
}

// A construction that throws (a malformed op reading s and u) merges nothing: the runners
// over s and over u, which share no op, still run their jobs at the same time.
TEST(CpuRunnerConstruction, AConstructionThatThrowsMergesNothing) {
  register_test_kernels();
  register_hook_kernel();
  TestGraph g;
  tarq::Op* s = g.op("crt_meet", "s", {g.data("x", {2})}, {2});
  tarq::Op* u = g.op("crt_meet", "u", {g.data("y", {2})}, {2});
  tarq::Op* bad = g.op("jwt_hook", "bad", {s, u}, {2});
  set_hooks(bad, {[] { throw std::invalid_argument("jwt_hook: malformed op"); }, nullptr});
  CPURunner rs(g.cpu_subgraph({s}, "s"), nullptr), ru(g.cpu_subgraph({u}, "u"), nullptr);
  tarq::Subgraph* sg_bad = g.cpu_subgraph({bad}, "bad");
  EXPECT_THROW(CPURunner(sg_bad, nullptr), std::invalid_argument);
  MeetState& meet = meet_state();
  meet.reset(2);
  std::thread other([&] { EXPECT_EQ(run_job(ru), 0); });
  EXPECT_EQ(run_job(rs), 0);
  other.join();
  EXPECT_EQ(meet.meetings.load(), 1);
  EXPECT_EQ(meet.missed.load(), 0);
}

// A job that waits for its group while another thread's construction merges that group
// into another: once it runs it takes turns with the jobs of the group it went into.
TEST(CpuRunnerJobGroups, AJobWaitingWhileItsGroupIsMergedTakesTurnsWithTheOthers) {
  register_test_kernels();
  SlowState& slow = slow_state();
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    TestGraph g;
    tarq::Op* a = g.op("crt_slow", "a", {g.data("x", {2})}, {2});
    tarq::Op* b = g.op("crt_slow", "b", {g.data("y", {2})}, {2});
    tarq::Op* c = g.op("crt_sum", "c", {g.data("w", {2})}, {2});
    tarq::Op* bc = g.op("crt_sum", "bc", {b, c}, {2});
    tarq::Op* ab = g.op("crt_sum", "ab", {a, b}, {2});
    tarq::Subgraph* sg_a = g.cpu_subgraph({a}, "a");
    CPURunner ra1(sg_a, nullptr), ra2(sg_a, nullptr), rb(g.cpu_subgraph({b}, "b"), nullptr);
    CPURunner rc(g.cpu_subgraph({c}, "c"), nullptr);
    // b's group, merged once already, outranks a's: a's is the one that goes.
    CPURunner rbc(g.cpu_subgraph({bc}, "bc"), nullptr);
    tarq::Subgraph* sg_ab = g.cpu_subgraph({ab}, "ab");
    slow.sleep_ms = 1;
    const std::uint32_t first = start_held_job(ra1);
    // ra2's job waits for a's group, and so does the construction that merges it.
    const std::uint32_t second = ra2.execute_async(ra2.get_inputs(), ra2.get_outputs()).first;
    std::thread merger([&] { CPURunner merged(sg_ab, nullptr); });
    let_it_reach_its_wait();
    slow.sleep_ms = 20;
    slow.most_inside = 0;
    slow.held = false;
    // Once merged, b's jobs take turns with a's, also with ra2's where it waited meanwhile.
    merger.join();
    for (int i = 0; i < 3; ++i) EXPECT_EQ(run_job(rb), 0);
    EXPECT_EQ(ra1.wait(first, 0), 0);
    EXPECT_EQ(ra2.wait(second, 0), 0);
    EXPECT_EQ(slow.most_inside.load(), 1);
  }
}

// Runners over t (reading s) are built on one thread while another builds and destroys the
// last runner over s again and again: every one is built and computes right.
TEST(CpuRunnerConstruction, ARunnerIsBuiltWhileTheLastRunnerOverItsInputsGoes) {
  register_test_kernels();
  TestGraph g;
  tarq::Op* s = g.op("crt_sum", "s", {g.data("x", {2})}, {2});
  tarq::Op* t = g.op("crt_sum", "t", {s}, {2});
  tarq::Subgraph* sg_s = g.cpu_subgraph({s}, "s");
  tarq::Subgraph* sg_t = g.cpu_subgraph({t}, "t");
  std::atomic<bool> stop{false};
  std::thread churn([&] {
    while (!stop.load()) CPURunner gone(sg_s, nullptr);
  });
  int wrong = 0;
  for (int i = 0; i < 300; ++i) {
    CPURunner rt(sg_t, nullptr);
    if (run_job(rt) != 0) ++wrong;
  }
  stop = true;
  churn.join();
  EXPECT_EQ(wrong, 0);
}
