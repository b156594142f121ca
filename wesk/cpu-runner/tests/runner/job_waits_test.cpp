// Constructions and jobs that wait for one another as a host's kernels make them: a runner
// built inside a kernel's constructor or job, a job that runs another runner's job, and
// constructions from several threads at once. None hangs: each waits only for the jobs of
// the groups it meets, never holds one group while it waits for another, and a thread that
// would wait for a job it works inside gets a clear error.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <time.h>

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
#include "cpu_split.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::CPURunner;

namespace {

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

// A point that kernels pass only once the test opens it; `reached` counts the arrivals.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<int> reached{0};
  void pass() {
    ++reached;
    EXPECT_TRUE(brelan_test::eventually([this] { return open.load(); })) << "the gate stayed shut";
  }
  void wait_reached(int count) {
    EXPECT_TRUE(brelan_test::eventually([this, count] { return reached.load() >= count; })) << "never reached";
  }
};

// Where `parties` threads meet before any goes on (the hang guard bounds the wait).
struct Meeting {
  explicit Meeting(int count) : parties(count) {}
  void meet() {
    ++arrived;
    EXPECT_TRUE(brelan_test::eventually([this] { return arrived.load() >= parties; })) << "never met";
  }
  const int parties;
  std::atomic<int> arrived{0};
};

bool refused_as_own_wait(const std::runtime_error& e) {
  return std::string(e.what()).find("(it would wait for itself)") != std::string::npos;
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
// job it runs and waits for it) gets a clear error instead of waiting for ever: the job
// fails (its wait gives -1 and the text is logged), and every runner runs on. Where two
// threads' waits close the cycle, the one that closes it gets the error: Q's kernel lets P's
// wait come first, so mostly Q's job fails; where Q's wait still came first, P's wait is
// the one refused.
TEST(CpuRunnerJobs, AThreadThatWouldWaitForAJobItWorksInsideGetsAnError) {
  register_hook_kernel();
  struct Case {
    const char* name;
    // What P's kernel does inside P's job (Q's runner's kernel hooks set by it as needed).
    std::function<void(CPURunner& rp, CPURunner& rq, tarq::Subgraph* sg_p, tarq::Op* q)> in_p;
    int p_status;  // P's job
    int q_status;  // Q's job, where P's kernel runs one (-2: none)
    bool two_threads = false;  // or P's job -1, and Q's status never given to P
    bool q_over_ps_group = false;  // q reads p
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
         set_hooks(q, {nullptr, [sg_p] {
                         let_it_reach_its_wait();
                         CPURunner inner(sg_p, nullptr);
                       }});
         q_status = run_job(rq);
       },
       0, -1, true},
      {"Q's job, run by P's, waits for P's job",
       [&q_status](CPURunner& rp, CPURunner& rq, tarq::Subgraph*, tarq::Op* q) {
         set_hooks(q, {nullptr, [&rp] {
                         let_it_reach_its_wait();
                         rp.wait(0, 0);
                       }});
         q_status = run_job(rq);
       },
       0, -1, true},
      {"P's job runs the job of a runner over P's group",
       [&q_status](CPURunner&, CPURunner& rq, tarq::Subgraph*, tarq::Op*) { q_status = run_job(rq); }, 0, -1, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
    tarq::Op* q = g.op("jwt_hook", "q", {c.q_over_ps_group ? p : g.data("y", {2})}, {2});
    tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
    tarq::Subgraph* sg_q = g.cpu_subgraph({q}, "q");
    CPURunner rp(sg_p, nullptr), rq(sg_q, nullptr);
    q_status = -2;
    set_hooks(p, {nullptr, [&] { c.in_p(rp, rq, sg_p, q); }});
    const auto [p_status, log] = run_job_logged(rp, c.name);
    if (c.two_threads && p_status == -1) {
      EXPECT_EQ(q_status.load(), -2);
    } else {
      EXPECT_EQ(p_status, c.p_status);
      EXPECT_EQ(q_status.load(), c.q_status);
    }
    EXPECT_NE(log.find("CPU runner job failed: CPU runner: "), std::string::npos) << log;
    EXPECT_NE(log.find("(it would wait for itself)"), std::string::npos) << log;
    clear_hooks({p, q});
    EXPECT_EQ(jobs_from_threads({&rp, &rq}, 1), 0);
  }
}

// How long two parts stay one group. P's job runs Q's job inside it: beside each other
// the parts' jobs run at once, so Q's job runs; once a runner meeting both has been built they
// are one group, also after it is gone while runners over each part live, so the wait would
// close a cycle and gets the error; once every runner over Q's ops is gone, Q's ops leave the
// group, and a runner built over them again runs its jobs beside P's.
TEST(CpuRunnerJobGroups, PartsStayOneGroupWhileRunnersOverThemLive) {
  register_hook_kernel();
  TestGraph g;
  tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
  tarq::Op* q = g.op("jwt_hook", "q", {g.data("y", {2})}, {2});
  tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
  tarq::Subgraph* sg_q = g.cpu_subgraph({q}, "q");
  // A runner over f reads both parts: its ops meet both.
  tarq::Subgraph* sg_both = g.cpu_subgraph({g.op("jwt_hook", "f", {p, q}, {2})}, "f");
  CPURunner rp(sg_p, nullptr);
  auto rq = std::make_unique<CPURunner>(sg_q, nullptr);
  // P's job and the Q job it ran: (P's status, Q's status).
  auto p_running_q = [&](const char* what) { return job_running_a_job(rp, p, *rq, what); };
  EXPECT_EQ(p_running_q("apart"), (std::pair{0, 0}));
  { CPURunner both(sg_both, nullptr); }
  // Either thread may close the cycle: Q's job fails, or P's job with Q's status not given.
  const auto merged = p_running_q("merged");
  EXPECT_TRUE(merged == (std::pair{0, -1}) || merged == (std::pair{-1, -2})) << merged.first << " " << merged.second;
  rq.reset();
  rq = std::make_unique<CPURunner>(sg_q, nullptr);
  EXPECT_EQ(p_running_q("Q's ops left and taken again"), (std::pair{0, 0}));
  clear_hooks({p, q});
  EXPECT_EQ(jobs_from_threads({&rp, rq.get()}, 1), 0);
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
// into another: once it runs it takes turns with the jobs of the group it went into, not
// with the one it waited for. The job waits first, behind a held job, with the
// construction behind it; or the construction holds both groups first (its kernel is made
// behind a gate) and the job waits behind it.
TEST(CpuRunnerJobGroups, AJobWaitingWhileItsGroupIsMergedTakesTurnsWithTheOthers) {
  register_hook_kernel();
  register_test_kernels();
  SlowState& slow = slow_state();
  for (const bool construction_first : {false, true})
    for (int round = 0; round < 5; ++round) {
      SCOPED_TRACE(std::string(construction_first ? "the construction first" : "the job first") + ", round " +
                   std::to_string(round));
      TestGraph g;
      tarq::Op* a = g.op("crt_slow", "a", {g.data("x", {2})}, {2});
      tarq::Op* b = g.op("crt_slow", "b", {g.data("y", {2})}, {2});
      tarq::Op* c = g.op("crt_sum", "c", {g.data("w", {2})}, {2});
      tarq::Op* bc = g.op("crt_sum", "bc", {b, c}, {2});
      tarq::Op* merge = g.op("jwt_hook", "merge", {a, b}, {2});
      tarq::Subgraph* sg_a = g.cpu_subgraph({a}, "a");
      CPURunner ra1(sg_a, nullptr), ra2(sg_a, nullptr), rb(g.cpu_subgraph({b}, "b"), nullptr);
      CPURunner rc(g.cpu_subgraph({c}, "c"), nullptr);
      // b's group, merged once already, outranks a's: a's is the one that goes.
      CPURunner rbc(g.cpu_subgraph({bc}, "bc"), nullptr);
      tarq::Subgraph* sg_merge = g.cpu_subgraph({merge}, "merge");
      Gate building;
      building.open = !construction_first;
      set_hooks(merge, {[&] { building.pass(); }, nullptr});
      ends("the jobs, the merge and b's jobs", [&] {
        slow.sleep_ms = 1;
        std::uint32_t first = 0;
        if (!construction_first) first = start_held_job(ra1);
        std::thread merger([&] { CPURunner merged(sg_merge, nullptr); });
        if (construction_first) {
          building.wait_reached(1);
        } else {
          let_it_reach_its_wait();
        }
        // ra2's job waits for a's group, which the held job or the construction holds.
        const std::uint32_t second = ra2.execute_async(ra2.get_inputs(), ra2.get_outputs()).first;
        let_it_reach_its_wait();
        slow.sleep_ms = 20;
        slow.most_inside = 0;
        slow.held = false;
        building.open = true;
        merger.join();
        for (int i = 0; i < 3; ++i) EXPECT_EQ(run_job(rb), 0);
        if (!construction_first) {
          EXPECT_EQ(ra1.wait(first, 0), 0);
        }
        EXPECT_EQ(ra2.wait(second, 0), 0);
      });
      EXPECT_EQ(slow.most_inside.load(), 1);
      clear_hooks({merge});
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

// A kernel of P's job starts Q's job and goes on without waiting for it. Q's job waits its
// turn where it must, for P's job to end, and nothing is refused: a job over P's group, and a
// job of another group that waits for P's job, runs P's next job or builds a runner over
// P's ops, whether it does so while P's job still runs or once it ended.
TEST(CpuRunnerJobs, AJobStartedFromAJobThatGoesOnWaitsItsTurn) {
  register_hook_kernel();
  struct Case {
    const char* name;
    bool over_ps_group;
    std::function<void(CPURunner& rp, tarq::Subgraph* sg_p)> in_q;
  };
  const std::vector<Case> cases = {
      {"Q's job over P's group", true, nullptr},
      {"Q's job waits for P's job", false,
       [](CPURunner& rp, tarq::Subgraph*) {
         if (rp.wait(0, 0) != 0) throw std::runtime_error("P's job failed");
       }},
      {"Q's job runs P's next job", false,
       [](CPURunner& rp, tarq::Subgraph*) {
         if (run_job(rp) != 0) throw std::runtime_error("P's next job failed");
       }},
      {"Q's job builds a runner over P's ops and runs it", false,
       [](CPURunner&, tarq::Subgraph* sg_p) {
         CPURunner over_p(sg_p, nullptr);
         if (run_job(over_p) != 0) throw std::runtime_error("the runner over P's ops failed");
       }},
  };
  for (const Case& c : cases)
    for (const bool once_p_ended : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (once_p_ended ? ", once P's job ended" : ", while P's job runs"));
      TestGraph g;
      tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
      // Over P's group: Q reads P's output.
      tarq::Op* q = g.op("jwt_hook", "q", {c.over_ps_group ? p : g.data("y", {2})}, {2});
      tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
      CPURunner rp(sg_p, nullptr), rq(g.cpu_subgraph({q}, "q"), nullptr);
      std::atomic<int> p_jobs{0};
      std::atomic<bool> p_ended{false};
      std::atomic<bool> q_inside{false};
      set_hooks(p, {nullptr, [&] {
                      if (p_jobs++ != 0) return;
                      rq.execute_async(rq.get_inputs(), rq.get_outputs());
                      std::this_thread::sleep_for(std::chrono::milliseconds(30));
                      // Over P's group, Q's job cannot have started yet.
                      if (c.over_ps_group) {
                        EXPECT_FALSE(q_inside.load());
                      }
                    }});
      set_hooks(q, {nullptr, [&] {
                      q_inside = true;
                      if (once_p_ended) {
                        EXPECT_TRUE(brelan_test::eventually([&] { return p_ended.load(); }));
                      }
                      if (c.in_q) c.in_q(rp, sg_p);
                    }});
      ends(c.name, [&] {
        EXPECT_EQ(run_job(rp), 0);
        p_ended = true;
        EXPECT_EQ(rq.wait(0, 0), 0);
      });
      set_hooks(p, {});
      set_hooks(q, {});
    }
}

namespace {

// Runners over two graphs, a and b, whose jobs each build a runner over the other's ops.
struct JobsBuildingOverEachOther {
  JobsBuildingOverEachOther() {
    register_hook_kernel();
    a = ga.op("jwt_hook", "a", {ga.data("x", {2})}, {2});
    b = gb.op("jwt_hook", "b", {gb.data("y", {2})}, {2});
    sg_a = ga.cpu_subgraph({a}, "a");
    sg_b = gb.cpu_subgraph({b}, "b");
    ra = std::make_unique<CPURunner>(sg_a, nullptr);
    rb = std::make_unique<CPURunner>(sg_b, nullptr);
  }

  // One job of each at once, the two kernels meeting before they build: one construction
  // closes the cycle and is refused, failing its job, and the other job runs. The hooks are
  // cleared afterwards.
  void build_over_each_other() {
    Meeting meeting(2);
    std::atomic<int> refused{0};
    auto build_over = [&](tarq::Subgraph* other) {
      meeting.meet();
      try {
        CPURunner over(other, nullptr);
      } catch (const std::runtime_error& e) {
        if (refused_as_own_wait(e)) ++refused;
        throw;
      }
    };
    set_hooks(a, {nullptr, [&] { build_over(sg_b); }});
    set_hooks(b, {nullptr, [&] { build_over(sg_a); }});
    int status_a = -2, status_b = -2;
    ends("two jobs building over each other's ops", [&] {
      testing::internal::CaptureStderr();
      const std::uint32_t job_a = ra->execute_async(ra->get_inputs(), ra->get_outputs()).first;
      status_b = run_job(*rb);
      status_a = ra->wait(job_a, 0);
      testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(std::min(status_a, status_b), -1);
    EXPECT_EQ(std::max(status_a, status_b), 0);
    clear_hooks({a, b});
  }

  TestGraph ga, gb;
  tarq::Op *a = nullptr, *b = nullptr;
  tarq::Subgraph *sg_a = nullptr, *sg_b = nullptr;
  std::unique_ptr<CPURunner> ra, rb;
};

}  // namespace

// Cycles of waits through two and three threads, each piece of them a use the runner allows
// (a runner built in a kernel's constructor or job, a job that runs another runner's job):
// the thread whose wait would close the cycle gets the clear error, never a hang, and the
// others go on once it gave up what it held.
TEST(CpuRunnerJobs, WaitsThatCloseACycleAcrossThreadsGetAnError) {
  register_hook_kernel();
  register_test_kernels();
  {
    SCOPED_TRACE("A's job builds a runner over B's ops while B's job builds one over A's");
    JobsBuildingOverEachOther jobs;
    jobs.build_over_each_other();
    EXPECT_EQ(jobs_from_threads({jobs.ra.get(), jobs.rb.get()}, 1), 0);
  }
  {
    SCOPED_TRACE("P's kernel constructor builds over Q's ops while Q's builds over P's, on two threads");
    TestGraph g;
    tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
    tarq::Op* q = g.op("jwt_hook", "q", {g.data("y", {2})}, {2});
    tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
    tarq::Subgraph* sg_q = g.cpu_subgraph({q}, "q");
    Meeting meeting(2);
    std::atomic<bool> first_p{true}, first_q{true};
    // Only the first constructor of each kernel crosses over: a kernel made again inside the
    // other construction (the refused one's was never made) builds nothing.
    set_hooks(p, {[&] {
                    if (!first_p.exchange(false)) return;
                    meeting.meet();
                    CPURunner over_q(sg_q, nullptr);
                  },
                  nullptr});
    set_hooks(q, {[&] {
                    if (!first_q.exchange(false)) return;
                    meeting.meet();
                    CPURunner over_p(sg_p, nullptr);
                  },
                  nullptr});
    std::atomic<int> refused{0}, built{0};
    auto build = [&](tarq::Subgraph* sg) {
      try {
        CPURunner runner(sg, nullptr);
        if (run_job(runner) == 0) ++built;
      } catch (const std::runtime_error& e) {
        if (refused_as_own_wait(e)) ++refused;
      }
    };
    ends("two constructions whose kernels build over each other's ops", [&] {
      std::thread other([&] { build(sg_q); });
      build(sg_p);
      other.join();
    });
    EXPECT_EQ(refused.load(), 1);
    EXPECT_EQ(built.load(), 1);
    set_hooks(p, {});
    set_hooks(q, {});
  }
  {
    SCOPED_TRACE("a thread rebuilds model A, whose kernel constructor builds a body runner over B, while B's job runs A's");
    TestGraph ga, gb;
    tarq::Op* a1 = ga.op("crt_sum", "a1", {ga.data("x", {2})}, {2});
    tarq::Op* a2 = ga.op("jwt_hook", "a2", {a1}, {2});
    tarq::Op* b = gb.op("jwt_hook", "b", {gb.data("y", {2})}, {2});
    tarq::Subgraph* sg_b = gb.cpu_subgraph({b}, "b");
    CPURunner ra(ga.cpu_subgraph({a1}, "a1"), nullptr), rb(sg_b, nullptr);
    tarq::Subgraph* sg_model = ga.cpu_subgraph({a1, a2}, "model");
    Meeting meeting(2);
    std::atomic<int> model_refused{0}, b_wait_refused{0}, a_job_failed{0};
    set_hooks(a2, {[&] {
                     meeting.meet();
                     CPURunner body(sg_b, nullptr);
                   },
                   nullptr});
    set_hooks(b, {nullptr, [&] {
                    meeting.meet();
                    try {
                      if (run_job(ra) != 0) ++a_job_failed;
                    } catch (const std::runtime_error& e) {
                      if (refused_as_own_wait(e)) ++b_wait_refused;
                      throw;
                    }
                  }});
    ends("a rebuild, B's job and the job of A it runs", [&] {
      testing::internal::CaptureStderr();
      const std::uint32_t job_b = rb.execute_async(rb.get_inputs(), rb.get_outputs()).first;
      try {
        CPURunner model(sg_model, nullptr);
      } catch (const std::runtime_error& e) {
        if (refused_as_own_wait(e)) ++model_refused;
      }
      rb.wait(job_b, 0);
      testing::internal::GetCapturedStderr();
    });
    EXPECT_EQ(model_refused.load() + b_wait_refused.load() + a_job_failed.load(), 1);
    clear_hooks({a2, b});
    EXPECT_EQ(jobs_from_threads({&ra, &rb}, 1), 0);
  }
}

// P's job runs Q's, which runs R's, which waits for P in each way a job can: the wait two
// starts away gets the clear error, and every runner runs on afterwards.
TEST(CpuRunnerJobs, AWaitTwoStartsAwayFromItsJobGetsAnError) {
  register_hook_kernel();
  struct Case {
    const char* name;
    std::function<void(CPURunner& rp, tarq::Subgraph* sg_p)> in_r;
  };
  const std::vector<Case> cases = {
      {"R's job waits for P's", [](CPURunner& rp, tarq::Subgraph*) { rp.wait(0, 0); }},
      {"R's job starts a job of P's runner",
       [](CPURunner& rp, tarq::Subgraph*) { rp.execute_async(rp.get_inputs(), rp.get_outputs()); }},
      {"R's job builds a runner over P's ops", [](CPURunner&, tarq::Subgraph* sg_p) { CPURunner over_p(sg_p, nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
    tarq::Op* q = g.op("jwt_hook", "q", {g.data("y", {2})}, {2});
    tarq::Op* r = g.op("jwt_hook", "r", {g.data("z", {2})}, {2});
    tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
    CPURunner rp(sg_p, nullptr), rq(g.cpu_subgraph({q}, "q"), nullptr), rr(g.cpu_subgraph({r}, "r"), nullptr);
    set_hooks(p, {nullptr, [&] { run_job(rq); }});
    set_hooks(q, {nullptr, [&] { run_job(rr); }});
    set_hooks(r, {nullptr, [&] {
                    let_it_reach_its_wait();
                    c.in_r(rp, sg_p);
                  }});
    const std::string log = run_job_logged(rp, c.name).log;
    EXPECT_NE(log.find("(it would wait for itself)"), std::string::npos) << log;
    clear_hooks({p, q, r});
    EXPECT_EQ(jobs_from_threads({&rp, &rq, &rr}, 1), 0);
  }
}

// A construction over two groups waits for one, takes it, then finds the other busy (a job
// began there meanwhile): it lets both go and waits for that one, and once both are free it
// is built. Each order of the groups is tried, so that the busy one comes before the one it
// waited for in the order the construction takes them.
TEST(CpuRunnerConstruction, AConstructionThatWaitedForOneGroupLetsItGoWhenAnotherIsBusy) {
  register_hook_kernel();
  for (const bool a_first : {true, false}) {
    SCOPED_TRACE(a_first ? "a's job held first" : "b's job held first");
    TestGraph g;
    tarq::Op* a = g.op("jwt_hook", "a", {g.data("x", {2})}, {2});
    tarq::Op* b = g.op("jwt_hook", "b", {g.data("y", {2})}, {2});
    CPURunner ra(g.cpu_subgraph({a}, "a"), nullptr), rb(g.cpu_subgraph({b}, "b"), nullptr);
    tarq::Subgraph* sg_ab = g.cpu_subgraph({a, b}, "ab");
    Gate gate_a, gate_b;
    set_hooks(a, {nullptr, [&] { gate_a.pass(); }});
    set_hooks(b, {nullptr, [&] { gate_b.pass(); }});
    CPURunner& first = a_first ? ra : rb;
    CPURunner& second = a_first ? rb : ra;
    Gate& first_gate = a_first ? gate_a : gate_b;
    Gate& second_gate = a_first ? gate_b : gate_a;
    ends("the construction over both groups", [&] {
      const std::uint32_t first_job = first.execute_async(first.get_inputs(), first.get_outputs()).first;
      first_gate.wait_reached(1);
      std::thread builder([&] {
        CPURunner both(sg_ab, nullptr);
        gate_a.open = gate_b.open = true;
        EXPECT_EQ(run_job(both), 0);
      });
      let_it_reach_its_wait();
      // The other group gets busy while the construction waits for the first.
      const std::uint32_t second_job = second.execute_async(second.get_inputs(), second.get_outputs()).first;
      second_gate.wait_reached(1);
      first_gate.open = true;
      let_it_reach_its_wait();
      second_gate.open = true;
      builder.join();
      EXPECT_EQ(first.wait(first_job, 0), 0);
      EXPECT_EQ(second.wait(second_job, 0), 0);
    });
    clear_hooks({a, b});
    EXPECT_EQ(jobs_from_threads({&ra, &rb}, 1), 0);
  }
}

// A wait refused because it would close a cycle leaves no record behind: after A's job built
// over B's ops while B's job built over A's (one of them refused while it waited for the
// other's group), B's job runs A's job and A's job runs B's, each waiting its turn. The
// inner job stays under way a moment, so that the outer one's wait for it is looked at
// while it runs.
TEST(CpuRunnerJobs, ARefusedWaitForAGroupLeavesNoRecord) {
  JobsBuildingOverEachOther jobs;
  jobs.build_over_each_other();
  for (const bool a_outer : {true, false}) {
    SCOPED_TRACE(a_outer ? "A's job runs B's" : "B's job runs A's");
    CPURunner& outer = a_outer ? *jobs.ra : *jobs.rb;
    CPURunner& inner = a_outer ? *jobs.rb : *jobs.ra;
    const tarq::Op* outer_op = a_outer ? jobs.a : jobs.b;
    const tarq::Op* inner_op = a_outer ? jobs.b : jobs.a;
    set_hooks(inner_op, {nullptr, let_it_reach_its_wait});
    EXPECT_EQ(job_running_a_job(outer, outer_op, inner, "a job running the other's"), (std::pair{0, 0}));
    clear_hooks({inner_op});
  }
}

namespace {

// Holds a thread inside a signal handler until let go: a thread blocked in a wait stays
// there, its wait still recorded, after what it waits for has ended.
class ThreadHold {
 public:
  ThreadHold() {
    struct sigaction action {};
    action.sa_handler = &ThreadHold::hold_here;
    sigemptyset(&action.sa_mask);
    ::sigaction(kSignal, &action, &previous_);
  }
  ~ThreadHold() {
    release();
    EXPECT_TRUE(brelan_test::eventually([] { return !inside_.load(); })) << "the held thread stayed held";
    ::sigaction(kSignal, &previous_, nullptr);
  }
  ThreadHold(const ThreadHold&) = delete;
  ThreadHold& operator=(const ThreadHold&) = delete;

  // Whether `thread` took the signal and is held.
  bool hold(pthread_t thread) {
    released_.store(false);
    if (::pthread_kill(thread, kSignal) != 0) return false;
    return brelan_test::eventually([] { return inside_.load(); });
  }
  void release() { released_.store(true); }

 private:
  static constexpr int kSignal = SIGUSR2;
  static void hold_here(int) {
    inside_.store(true);
    const timespec pause{0, 1000 * 1000};
    // The hang guard's bound, in case the test never lets go.
    for (int ms = 0; !released_.load() && ms < brelan_test::kHangGuardMs; ++ms) ::nanosleep(&pause, nullptr);
    inside_.store(false);
  }
  static inline std::atomic<bool> inside_{false};
  static inline std::atomic<bool> released_{true};
  struct sigaction previous_ {};
};

}  // namespace

// A recorded wait for a job that has ended leads nowhere. A's job waits for R's job N, which
// ends while A's job thread is held before it wakes (its wait still recorded); then R's job
// N + 1 waits for A's job. That wait waits its turn: A's job waits for a job that is over,
// not for R's job N + 1.
TEST(CpuRunnerJobs, AWaitForAJobThatEndedLeadsNowhere) {
  register_hook_kernel();
  TestGraph g;
  tarq::Op* a = g.op("jwt_hook", "a", {g.data("x", {2})}, {2});
  tarq::Op* r = g.op("jwt_hook", "r", {g.data("y", {2})}, {2});
  CPURunner ra(g.cpu_subgraph({a}, "a"), nullptr), rr(g.cpu_subgraph({r}, "r"), nullptr);
  std::atomic<pthread_t> a_thread{};
  std::atomic<int> n_status{-2}, a_status_in_r{-2}, r_jobs{0};
  Gate n_ends;
  set_hooks(a, {nullptr, [&] {
                  a_thread = ::pthread_self();
                  n_status = run_job(rr);
                }});
  set_hooks(r, {nullptr, [&] {
                  if (r_jobs++ == 0) {
                    n_ends.pass();
                    return;
                  }
                  a_status_in_r = ra.wait(0, 0);
                }});
  ThreadHold hold;
  ends("R's job waiting for A's job, which waited for R's job before", [&] {
    const std::uint32_t a_job = ra.execute_async(ra.get_inputs(), ra.get_outputs()).first;
    n_ends.wait_reached(1);
    // A's job thread in its wait for job N.
    let_it_reach_its_wait();
    const bool held = hold.hold(a_thread.load());
    EXPECT_TRUE(held);
    n_ends.open = true;
    EXPECT_EQ(rr.wait(0, 0), 0);
    testing::internal::CaptureStderr();
    const std::uint32_t next = rr.execute_async(rr.get_inputs(), rr.get_outputs()).first;
    // R's job N + 1 in its wait for A's job.
    let_it_reach_its_wait();
    hold.release();
    EXPECT_EQ(rr.wait(next, 0), 0);
    EXPECT_EQ(ra.wait(a_job, 0), 0);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.find("(it would wait for itself)"), std::string::npos) << log;
  });
  EXPECT_EQ(n_status.load(), 0);
  EXPECT_EQ(a_status_in_r.load(), 0);
  clear_hooks({a, r});
}

// A thread that once waited for a busy group while it held nothing (unrecorded: nobody can
// wait for such a thread) counts the groups it holds afterwards, so that its later waits are
// recorded. On one thread: a runner built over the ops of a held job waits for it; then a
// runner whose kernel constructor runs Q's job while Q's kernel builds over that
// construction's ops: one of them gets the error, never a hang.
TEST(CpuRunnerJobs, AThreadThatWaitedHoldingNothingCountsWhatItHoldsAfterwards) {
  register_hook_kernel();
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 1;
  TestGraph g;
  tarq::Subgraph* sg_s = g.cpu_subgraph({g.op("crt_slow", "s", {g.data("x", {2})}, {2})}, "s");
  tarq::Op* p = g.op("jwt_hook", "p", {g.data("y", {2})}, {2});
  tarq::Op* q = g.op("jwt_hook", "q", {g.data("z", {2})}, {2});
  tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
  CPURunner rs(sg_s, nullptr), rq(g.cpu_subgraph({q}, "q"), nullptr);
  std::atomic<int> refused{0};
  auto counting_refusals = [&refused](const std::function<void()>& body) {
    try {
      body();
    } catch (const std::runtime_error& e) {
      if (refused_as_own_wait(e)) ++refused;
      throw;
    }
  };
  std::atomic<bool> first_p{true};
  // Only the first constructor of p's kernel runs Q's job: where that construction is the
  // one refused, Q's construction makes the kernel again.
  set_hooks(p, {[&] {
                  if (first_p.exchange(false)) counting_refusals([&] { run_job(rq); });
                },
                nullptr});
  set_hooks(q, {nullptr, [&] {
                  let_it_reach_its_wait();
                  counting_refusals([&] { CPURunner over_p(sg_p, nullptr); });
                }});
  ends("one thread's construction over a held job's ops, then over P's", [&] {
    const std::uint32_t job = start_held_job(rs);
    std::thread release([&slow] {
      let_it_reach_its_wait();
      slow.held = false;
    });
    { CPURunner waited(sg_s, nullptr); }
    release.join();
    EXPECT_EQ(rs.wait(job, 0), 0);
    testing::internal::CaptureStderr();
    try {
      CPURunner rp(sg_p, nullptr);
    } catch (const std::runtime_error&) {
    }
    // Q's job: refused, or built over P's ops once P's construction gave up.
    rq.wait(0, 0);
    testing::internal::GetCapturedStderr();
  });
  EXPECT_EQ(refused.load(), 1);
  clear_hooks({p, q});
  EXPECT_EQ(jobs_from_threads({&rs, &rq}, 1), 0);
}

// A runner destroyed where its wait for its job would close a cycle ends the process with
// the error, a destructor being unable to throw it: inside that very job, and in a
// construction that the job waits for (the job built over its ops). A child that hangs
// instead is ended by its alarm.
TEST(CpuRunnerDestructionDeathTest, ARunnerDestroyedWhereItsWaitWouldCloseACycleEndsTheProcess) {
  register_hook_kernel();
  // The fatal line itself: where the error is only logged, the process may still die (of
  // the join of a job thread from itself), or hang.
  const std::string fatal =
      "F[0-9]+ [^\n]*\\] CPU runner: the runner cannot be destroyed here: [^\n]*\\(it would wait for itself\\)";
  EXPECT_EXIT(
      {
        ::alarm(brelan_test::kHangGuard.count());
        TestGraph g;
        tarq::Op* self = g.op("jwt_hook", "self", {g.data("x", {2})}, {2});
        auto* runner = new CPURunner(g.cpu_subgraph({self}, "self"), nullptr);
        set_hooks(self, {nullptr, [runner] { delete runner; }});
        runner->execute_async(runner->get_inputs(), runner->get_outputs());
        std::this_thread::sleep_for(brelan_test::kHangGuard * 2);
      },
      testing::KilledBySignal(SIGABRT), fatal);
  EXPECT_EXIT(
      {
        ::alarm(brelan_test::kHangGuard.count());
        TestGraph g;
        tarq::Op* c = g.op("jwt_hook", "c", {g.data("x", {2})}, {2});
        tarq::Op* r = g.op("jwt_hook", "r", {g.data("y", {2})}, {2});
        tarq::Subgraph* sg_c = g.cpu_subgraph({c}, "c");
        auto* runner = new CPURunner(g.cpu_subgraph({r}, "r"), nullptr);
        set_hooks(r, {nullptr, [sg_c] { CPURunner over_c(sg_c, nullptr); }});
        set_hooks(c, {[runner] {
                        // Once R's job waits for this construction (a wait for R's job is
                        // refused: the other order refuses R's construction, and R's job is
                        // started again), R's runner is destroyed.
                        for (;;) {
                          runner->execute_async(runner->get_inputs(), runner->get_outputs());
                          let_it_reach_its_wait();
                          try {
                            runner->wait(0, 0);
                          } catch (const std::runtime_error&) {
                            break;
                          }
                        }
                        delete runner;
                      },
                      nullptr});
        CPURunner over_c(sg_c, nullptr);
      },
      testing::KilledBySignal(SIGABRT), fatal);
}

// Waits recorded for a busy group (by jobs over it, and by jobs of another group whose
// kernels build over its ops) while threads that hold it in a construction let it go and
// end right after, round after round: a holder that lets go of a group some thread recorded
// a wait for does so in step with the walks, so none follows it to its waiter once it may
// be gone (which the sanitizers report, or a read of a thread stack the C library has
// freed), and every job ends well.
TEST(CpuRunnerJobs, WaitsForAGroupWhoseHoldersLetGoAndEnd) {
  register_hook_kernel();
  constexpr int kRounds = 300, kBuilders = 8;
  TestGraph g;
  tarq::Subgraph* sg_g = g.cpu_subgraph({g.op("jwt_hook", "g", {g.data("x", {2})}, {2})}, "g");
  tarq::Op* w1 = g.op("jwt_hook", "w1", {g.data("y1", {2})}, {2});
  tarq::Op* w2 = g.op("jwt_hook", "w2", {g.data("y2", {2})}, {2});
  CPURunner over_g(sg_g, nullptr), over_g_too(sg_g, nullptr);
  CPURunner builds_over_g(g.cpu_subgraph({w1}, "w1"), nullptr), builds_too(g.cpu_subgraph({w2}, "w2"), nullptr);
  for (tarq::Op* w : {w1, w2}) set_hooks(w, {nullptr, [sg_g] { CPURunner inside(sg_g, nullptr); }});
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  ends("jobs waiting for a group beside constructions over it", [&] {
    std::vector<std::thread> drivers;
    for (CPURunner* runner : {&over_g, &over_g_too, &builds_over_g, &builds_too})
      drivers.emplace_back([runner, &stop, &failed] {
        while (!stop.load())
          if (run_job(*runner) != 0) ++failed;
      });
    // Each builder thread ends right after its construction let go of the group. The runners
    // stay until the end: a destruction passes through the registry's lock, which would put
    // every walk so far before the next round's threads.
    std::vector<std::unique_ptr<CPURunner>> built(kRounds * kBuilders);
    for (int round = 0; round < kRounds; ++round) {
      std::vector<std::thread> builders;
      for (int b = 0; b < kBuilders; ++b)
        builders.emplace_back([runner = &built[round * kBuilders + b], sg_g] {
          *runner = std::make_unique<CPURunner>(sg_g, nullptr);
        });
      for (std::thread& t : builders) t.join();
    }
    stop = true;
    for (std::thread& t : drivers) t.join();
  });
  EXPECT_EQ(failed.load(), 0);
  clear_hooks({w1, w2});
}

// A kernel splits its job into tasks (on the pool's threads and the job's own) whose work
// would wait for the job: building a runner over the job's ops, running a job of another
// runner over the same op, or running a job of a second runner whose own tasks run the
// first runner's. The tasks meet before they act, so that every one runs on a thread of its
// own. Each task gets the clear error or sees the job it ran fail (the other job's wait closed
// the cycle), the job fails with the error, and nothing hangs; every runner runs on.
// The same work also in the tasks of a second split, made inside a task that a pool thread
// runs for the job: that thread still answers for the job's task while it splits, and so do
// the pool threads that take its tasks.
TEST(CpuRunnerJobs, SplitTasksThatWouldWaitForTheirJobGetAnError) {
  register_hook_kernel();
  constexpr int kTasks = 4;
  struct Case {
    const char* name;
    // What each task of P's job does (the test's runners at hand).
    std::function<void(std::int64_t task, tarq::Subgraph* sg_p, std::vector<std::unique_ptr<CPURunner>>& over_p,
                       std::vector<std::unique_ptr<CPURunner>>& others)>
        task;
  };
  // Whether a task's work failed as it must: refused, or the job it ran failed (which fails
  // the task, and so P's job, too).
  std::atomic<int> refused{0}, inner_failed{0}, went_on{0};
  auto count = [&](const std::function<int()>& work) {
    try {
      if (work() != 0) {
        ++inner_failed;
        throw std::logic_error("the job the task ran failed");
      }
      ++went_on;
    } catch (const std::runtime_error& e) {
      if (refused_as_own_wait(e)) ++refused;
      throw;
    }
  };
  const std::vector<Case> cases = {
      {"tasks build a runner over the job's ops",
       [&](std::int64_t, tarq::Subgraph* sg_p, auto&, auto&) {
         count([&] {
           CPURunner inner(sg_p, nullptr);
           return 0;
         });
       }},
      {"tasks run a job of another runner over the job's op",
       [&](std::int64_t task, tarq::Subgraph*, auto& over_p, auto&) {
         count([&] { return run_job(*over_p[static_cast<size_t>(task)]); });
       }},
      {"tasks run a job of a runner whose tasks run the first runner's",
       [&](std::int64_t task, tarq::Subgraph*, auto&, auto& others) {
         count([&] { return run_job(*others[static_cast<size_t>(task)]); });
       }},
  };
  for (const Case& c : cases) {
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(nested ? "in a split inside a task on a pool thread" : "in the job's split");
      refused = inner_failed = went_on = 0;
      TestGraph g;
      tarq::Op* p = g.op("jwt_hook", "p", {g.data("x", {2})}, {2});
      tarq::Subgraph* sg_p = g.cpu_subgraph({p}, "p");
      CPURunner rp(sg_p, nullptr);
      std::vector<std::unique_ptr<CPURunner>> over_p, others;
      std::vector<tarq::Op*> other_ops;
      for (int t = 0; t < kTasks; ++t) {
        over_p.push_back(std::make_unique<CPURunner>(sg_p, nullptr));
        TestGraph other;
        other_ops.push_back(other.op("jwt_hook", "o", {other.data("y", {2})}, {2}));
        others.push_back(std::make_unique<CPURunner>(other.cpu_subgraph({other_ops.back()}, "o"), nullptr));
      }
      Meeting meeting(kTasks);
      // The second split's first three tasks meet: the thread that split and the two pool
      // threads whose tasks of the job's split ended.
      Meeting nested_meeting(3);
      std::atomic<bool> in_p{false}, outer_pooled{false}, nested_pooled{false};
      set_hooks(p, {nullptr, [&] {
                      // Only the job of rp splits; the runners over p that its tasks run do not.
                      if (in_p.exchange(true)) return;
                      const std::thread::id job_thread = std::this_thread::get_id();
                      wesk::cpu::run_task_list(kTasks, [&](std::int64_t task) {
                        meeting.meet();
                        if (!nested) return c.task(task, sg_p, over_p, others);
                        // Task 0 is the job thread's own; the others, which met it, run on the pool.
                        if (task != 1) return;
                        const std::thread::id splitter = std::this_thread::get_id();
                        outer_pooled = splitter != job_thread;
                        wesk::cpu::run_task_list(kTasks, [&](std::int64_t inner) {
                          nested_meeting.meet();
                          if (std::this_thread::get_id() != splitter) nested_pooled = true;
                          c.task(inner, sg_p, over_p, others);
                        });
                      });
                    }});
      // The other runners' kernels split too, and their tasks start a job of rp (whose job
      // runs them). They take whichever threads are free: the pool's may all be in rp's tasks.
      for (tarq::Op* op : other_ops)
        set_hooks(op, {nullptr, [&rp] {
                         wesk::cpu::run_task_list(kTasks, [&](std::int64_t) {
                           rp.execute_async(rp.get_inputs(), rp.get_outputs());
                         });
                       }});
      const std::string what = std::string(c.name) + (nested ? ", in a split inside a task on a pool thread" : "");
      const auto [status, log] = run_job_logged(rp, what.c_str());
      if (nested) {
        EXPECT_TRUE(outer_pooled.load()) << "the second split was made on the job's thread";
        EXPECT_TRUE(nested_pooled.load()) << "the second split's tasks ran on one thread";
      }
      EXPECT_EQ(status, -1);
      EXPECT_EQ(went_on.load(), 0);
      EXPECT_EQ(refused.load() + inner_failed.load(), kTasks);
      EXPECT_NE(log.find("(it would wait for itself)"), std::string::npos) << log;
      in_p = true;
      clear_hooks({p});
      for (tarq::Op* op : other_ops) clear_hooks({op});
      std::vector<CPURunner*> all{&rp};
      for (auto& r : over_p) all.push_back(r.get());
      for (auto& r : others) all.push_back(r.get());
      EXPECT_EQ(jobs_from_threads(all, 1), 0);
    }
  }
}

// Waits that would never end are seen however long the chain of waits: each runner's job
// runs the next runner's job, and the deepest one starts a job of the first runner, whose
// job waits down the whole chain. The wait that closes the cycle gets the error: that start,
// where every job above it already waits, or else (on a busy machine) the wait of a job
// that reaches it after the start, whose job then fails down to the first runner's, and the
// start goes on once the first runner's job has ended. Either way the cycle is refused once
// and every job ends; a chain of as many runners that closes no cycle runs through.
TEST(CpuRunnerJobs, AChainOfWaitsOfAnyLengthThatClosesACycleGetsAnError) {
  register_hook_kernel();
  constexpr int kLength = 4200;
  std::vector<tarq::Op*> ops;
  std::vector<std::unique_ptr<CPURunner>> chain;
  // A small graph each: the ops of one big graph would lie in pages the leak checker of the
  // sanitizer builds does not look through.
  for (int i = 0; i < kLength; ++i) {
    TestGraph g;
    ops.push_back(g.op("jwt_hook", "c", {g.data("x", {2})}, {2}));
    chain.push_back(std::make_unique<CPURunner>(g.cpu_subgraph({ops.back()}, "c"), nullptr));
  }
  std::atomic<bool> close_cycle{true}, started_first{false}, first_started{false}, deepest_done{false};
  std::atomic<int> refused{0}, deepest_ran{0};
  const auto counting_refusals = [&refused](const std::function<void()>& step) {
    try {
      step();
    } catch (const std::runtime_error& e) {
      if (refused_as_own_wait(e)) ++refused;
      throw;
    }
  };
  // With `late_middle`, the middle job reaches its wait only once the deepest job is at its
  // start.
  std::atomic<bool> late_middle{false}, deepest_starts{false};
  for (int i = 0; i + 1 < kLength; ++i) {
    CPURunner* next = chain[static_cast<size_t>(i) + 1].get();
    const bool middle = i == kLength / 2;
    set_hooks(ops[static_cast<size_t>(i)], {nullptr, [next, middle, &late_middle, &deepest_starts, &counting_refusals] {
                                              counting_refusals([&] {
                                                const auto job = next->execute_async(next->get_inputs(), next->get_outputs());
                                                if (middle && late_middle) {
                                                  brelan_test::eventually([&] { return deepest_starts.load(); });
                                                  let_it_reach_its_wait();
                                                }
                                                if (next->wait(job.first, 0) != 0)
                                                  throw std::runtime_error("the next job failed");
                                              });
                                            }});
  }
  CPURunner* first = chain.front().get();
  // Only the first deepest job of a round starts one: the job it may start runs the chain
  // once more.
  set_hooks(ops.back(), {nullptr, [&] {
                           ++deepest_ran;
                           if (!close_cycle.load() || started_first.exchange(true)) return;
                           struct Done {
                             std::atomic<bool>& done;
                             ~Done() { done = true; }
                           } done{deepest_done};
                           deepest_starts = true;
                           counting_refusals([first] { first->execute_async(first->get_inputs(), first->get_outputs()); });
                           first_started = true;
                         }});
  struct Case {
    const char* what;
    bool closes, late;
  };
  for (const Case& c : {Case{"the deepest job starts the first runner's", true, false},
                        Case{"the deepest job starts the first runner's before the middle one waits", true, true},
                        Case{"the deepest job runs nothing", false, false}}) {
    SCOPED_TRACE(c.what);
    const bool closes = c.closes;
    close_cycle = closes;
    late_middle = c.late;
    refused = deepest_ran = 0;
    started_first = first_started = deepest_done = deepest_starts = false;
    const int status = run_job_logged(*first, "a long chain of jobs").status;
    if (closes) {
      ASSERT_TRUE(brelan_test::eventually([&] { return deepest_done.load(); }));
      if (first_started) ends("the first runner's job the deepest job started", [&] { EXPECT_EQ(first->wait(0, 0), 0); });
    }
    EXPECT_EQ(deepest_ran.load(), first_started ? 2 : 1);
    EXPECT_EQ(refused.load(), closes ? 1 : 0);
    EXPECT_EQ(status, closes ? -1 : 0);
  }
  for (tarq::Op* op : ops) clear_hooks({op});
}

// Two tasks of one split meet the same op: the first task, on the splitting thread, builds a
// runner over a reader of the op and holds the op's group while the reader's kernel is
// built; the other task, on a thread of the pool, meanwhile builds a runner over the op, or
// runs a job of a runner over it. That waits its turn and goes on once the construction let
// go, which waits for no task: no wait closes a cycle, and none may be refused.
TEST(CpuRunnerConstruction, ATaskWaitsForAConstructionTheSplittingThreadRunsInAnotherTask) {
  register_hook_kernel();
  struct Case {
    const char* name;
    std::function<void(CPURunner& over_a, tarq::Subgraph* sg_a)> beside;
  };
  const std::vector<Case> cases = {
      {"the other task builds a runner over the op",
       [](CPURunner&, tarq::Subgraph* sg_a) { const CPURunner built(sg_a, nullptr); }},
      {"the other task runs a job of a runner over the op",
       [](CPURunner& over_a, tarq::Subgraph*) { EXPECT_EQ(run_job(over_a), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    tarq::Op* a = g.op("jwt_hook", "a", {g.data("x", {2})}, {2});
    tarq::Op* reader = g.op("jwt_hook", "reader", {a}, {2});
    tarq::Subgraph* sg_a = g.cpu_subgraph({a}, "a");
    tarq::Subgraph* sg_reader = g.cpu_subgraph({reader}, "reader");
    CPURunner over_a(sg_a, nullptr);
    std::atomic<bool> holding{false};
    // Its kernel is new: built by the first task's construction, which holds a's group.
    set_hooks(reader, {[&] {
                         holding = true;
                         let_it_reach_its_wait();
                       },
                       nullptr});
    Meeting both(2);
    std::mutex mutex;
    std::vector<std::string> errors;
    std::atomic<bool> pooled{false};
    testing::internal::CaptureStderr();
    ends(c.name, [&] {
      const std::thread::id splitter = std::this_thread::get_id();
      wesk::cpu::run_task_list(2, [&](std::int64_t task) {
        if (std::this_thread::get_id() != splitter) pooled = true;
        both.meet();
        try {
          if (task == 0) {
            const CPURunner built(sg_reader, nullptr);
            return;
          }
          EXPECT_TRUE(brelan_test::eventually([&] { return holding.load(); })) << "the construction never began";
          c.beside(over_a, sg_a);
        } catch (const std::exception& e) {
          std::lock_guard<std::mutex> lock(mutex);
          errors.emplace_back(e.what());
        }
      });
    });
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(pooled.load()) << "the tasks ran on one thread";
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_EQ(log.find("(it would wait for itself)"), std::string::npos) << log;
    clear_hooks({reader});
    EXPECT_EQ(run_job(over_a), 0);
  }
}
