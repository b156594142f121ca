// Job groups of runners built, run and destroyed in the orders a host uses: a runner's job
// always finds the live group of its ops, a construction waits for the running jobs of the
// groups it meets and joins nothing when it fails, and a forked child can build and run
// runners whatever the parent's threads held at the fork.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "alg/aligned_buffer_pool.h"
#include "brelan_test/forked_children.h"
#include "brelan_test/hang_guard.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
using wesk::cpu::CPURunner;

namespace {

// "jgt_bad": a kernel whose constructor throws, as a malformed op's does (an attribute of
// another type).
class BadKernel : public wesk::cpu::CPUOPBase {
 public:
  BadKernel(const tarq::Subgraph* sg, const tarq::Op* op, wesk::cpu::CPUInputs in, wesk::cpu::CPUTensorBuffer* out)
      : CPUOPBase(sg, op, std::move(in), out) {
    throw std::invalid_argument("jgt_bad: malformed op");
  }
  void calculate() override {}
};

// "jgt_run_id": inside its calculate for the slow kernels' sleep, counting the jobs in which
// the op's "cpu_run_id" changed meanwhile (a runner built over the op stamps it anew).
struct RunIdState {
  std::atomic<int> inside{0};
  std::atomic<int> changed{0};
};
RunIdState& run_id_state() {
  static RunIdState state;
  return state;
}
class RunIdKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    RunIdState& s = run_id_state();
    const int before = tarq_op_->get_attr<int>("cpu_run_id");
    ++s.inside;
    std::this_thread::sleep_for(std::chrono::milliseconds(slow_state().sleep_ms.load()));
    if (tarq_op_->get_attr<int>("cpu_run_id") != before) ++s.changed;
    --s.inside;
  }
};

void register_group_kernels() {
  static const bool registered = [] {
    register_cached_kernel<BadKernel>("jgt_bad");
    register_cached_kernel<RunIdKernel>("jgt_run_id");
    return true;
  }();
  (void)registered;
}

// x -> p, y -> e, z -> q, f = p + q (crt_sum: 1 + the sum of its inputs); "pe" holds a
// subgraph of p and one of e.
struct TwoMerges {
  TwoMerges() {
    register_test_kernels();
    p = g.op("crt_sum", "p", {g.data("x", {2})}, {2});
    e = g.op("crt_sum", "e", {g.data("y", {2})}, {2});
    q = g.op("crt_sum", "q", {g.data("z", {2})}, {2});
    f = g.op("crt_sum", "f", {p, q}, {2});
    sg_pe = g.cpu_subgraph({p, e}, "pe");
    nest_one_per_op(g, sg_pe, {p, e});
    sg_q = g.cpu_subgraph({q}, "q");
    sg_f = g.cpu_subgraph({f}, "f");
  }
  tarq::Subgraph* leaf(tarq::Op* op) const { return g.get()->get_leaf_subgraph(op); }

  TestGraph g;
  tarq::Op *p = nullptr, *e = nullptr, *q = nullptr, *f = nullptr;
  tarq::Subgraph *sg_pe = nullptr, *sg_q = nullptr, *sg_f = nullptr;
};

}  // namespace

// A host that runs a model's parts and the whole: the runner over both parts merges their
// groups, and a runner reading one part's output with a third merges that group again. The
// parts' runners still find their live group, whether the runner over both ran or not, and
// whether it is gone.
TEST(CpuRunnerJobGroups, ARunnerFindsItsGroupAfterItWasMergedTwice) {
  enum class Union { destroyed_unrun, run_once_then_destroyed, run_once_and_kept };
  for (Union union_runner : {Union::destroyed_unrun, Union::run_once_then_destroyed, Union::run_once_and_kept}) {
    SCOPED_TRACE(static_cast<int>(union_runner));
    TwoMerges m;
    CPURunner rp(m.leaf(m.p), nullptr), re(m.leaf(m.e), nullptr), rq(m.sg_q, nullptr);
    auto both = std::make_unique<CPURunner>(m.sg_pe, nullptr);
    if (union_runner != Union::destroyed_unrun) {
      EXPECT_EQ(run_job(*both), 0);
    }
    if (union_runner != Union::run_once_and_kept) both.reset();
    CPURunner rf(m.sg_f, nullptr);
    put_floats(rp.get_inputs()[0], {1, 2});
    EXPECT_EQ(run_job(rp), 0);
    EXPECT_EQ(floats_at(rp.get_outputs()[0], 2), (std::vector<float>{2, 3}));
    EXPECT_EQ(run_job(re), 0);
    EXPECT_EQ(run_job(rq), 0);
    EXPECT_EQ(run_job(rf), 0);
    if (both) {
      EXPECT_EQ(run_job(*both), 0);
    }
  }
}

namespace {

// A model in parts, as a host runs one: whole = {a, b, c, d}, split into ab = {a, b} and
// cd = {c, d}, each split into one leaf per op (crt_sum: x + 1).
struct PartsTree {
  PartsTree() {
    register_test_kernels();
    for (const char* name : {"a", "b", "c", "d"})
      ops.push_back(g.op("crt_sum", name, {g.data(std::string("x") + name, {2})}, {2}));
    whole = g.cpu_subgraph(ops, "whole");
    const std::vector<tarq::Subgraph*> parts = nest_in_parts(g, whole, {{ops[0], ops[1]}, {ops[2], ops[3]}});
    ab = parts[0];
    cd = parts[1];
  }
  tarq::Subgraph* leaf(int i) const { return g.get()->get_leaf_subgraph(ops[i]); }

  TestGraph g;
  std::vector<tarq::Op*> ops;
  tarq::Subgraph *whole = nullptr, *ab = nullptr, *cd = nullptr;
};

// Whether a runner over one crt_sum op computes x + 1.
bool adds_one(CPURunner& runner) {
  put_floats(runner.get_inputs()[0], {1, 2});
  return run_job(runner) == 0 && floats_at(runner.get_outputs()[0], 2) == std::vector<float>{2, 3};
}

// The runners a host keeps over the parts tree: one per leaf, then one per inner part (each
// merges two groups of the same rank), then one over the whole (it merges two merged
// groups): two of the leaves' groups are then two links from the live one.
struct PartsTreeRunners {
  explicit PartsTreeRunners(const PartsTree& tree) {
    for (int i = 0; i < 4; ++i) leaves.push_back(std::make_unique<CPURunner>(tree.leaf(i), nullptr));
    ab = std::make_unique<CPURunner>(tree.ab, nullptr);
    cd = std::make_unique<CPURunner>(tree.cd, nullptr);
    whole = std::make_unique<CPURunner>(tree.whole, nullptr);
  }
  std::vector<std::unique_ptr<CPURunner>> leaves;
  std::unique_ptr<CPURunner> ab, cd, whole;
};

// Every leaf of the tree runs, and a new runner over each leaf is built and runs.
int leaves_that_fail(const PartsTree& tree, PartsTreeRunners& runners) {
  int failed = 0;
  for (int i = 0; i < 4; ++i) {
    if (!adds_one(*runners.leaves[i])) ++failed;
    CPURunner again(tree.leaf(i), nullptr);
    if (!adds_one(again)) ++failed;
  }
  return failed;
}

}  // namespace

// Runners over a model's leaves, then its parts, then the whole: every leaf's runner still
// finds its live group, however deep under it its own went, a new runner over a leaf is
// built, and the whole's job and the leaves' take turns.
TEST(CpuRunnerJobGroups, RunnersOverLeavesThenPartsThenTheWholeFindTheirGroups) {
  PartsTree tree;
  PartsTreeRunners runners(tree);
  EXPECT_EQ(leaves_that_fail(tree, runners), 0);
  EXPECT_EQ(run_job(*runners.ab), 0);
  EXPECT_EQ(run_job(*runners.whole), 0);
  // The merging runners gone, the leaves' groups stay merged and reachable.
  runners.whole.reset();
  runners.ab.reset();
  EXPECT_EQ(leaves_that_fail(tree, runners), 0);
}

// Runners over the seven leaves of a chain (each leaf meets the producer it reads), built
// in many orders: the merges make paths of every length in the groups, and every runner
// finds its live group, runs, and a new runner over each leaf is built.
TEST(CpuRunnerJobGroups, RunnersOverAChainBuiltInAnyOrderFindTheirGroups) {
  register_test_kernels();
  constexpr int kLeaves = 7;
  constexpr int kOrders = 40;
  std::mt19937 random(1166);
  for (int order = 0; order < kOrders; ++order) {
    TestGraph g;
    std::vector<tarq::Op*> chain;
    tarq::Op* before = g.data("x", {2});
    for (int i = 0; i < kLeaves; ++i) chain.push_back(before = g.op("crt_sum", "c" + std::to_string(i), {before}, {2}));
    tarq::Subgraph* whole = g.cpu_subgraph(chain, "chain");
    nest_one_per_op(g, whole, chain);
    std::vector<int> at(kLeaves);
    std::iota(at.begin(), at.end(), 0);
    std::shuffle(at.begin(), at.end(), random);
    SCOPED_TRACE(::testing::PrintToString(at));
    std::vector<std::unique_ptr<CPURunner>> runners(kLeaves);
    for (int i : at) runners[i] = std::make_unique<CPURunner>(g.get()->get_leaf_subgraph(chain[i]), nullptr);
    int failed = 0;
    for (int i : at) {
      if (run_job(*runners[i]) != 0) ++failed;
      CPURunner again(g.get()->get_leaf_subgraph(chain[i]), nullptr);
      if (run_job(again) != 0) ++failed;
    }
    EXPECT_EQ(failed, 0);
  }
}

// A forked child, and its child, after merges in the parent one and two levels deep: each
// builds runners over the leaves and runs the parent's, and a child that only exits ends
// well too (the fork itself renews the groups).
TEST(CpuRunnerJobGroups, ChildrenAndGrandchildrenBuildAndRunAfterMerges) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  PartsTree one_deep, two_deep;
  // One merge: the runner over ab only.
  std::vector<std::unique_ptr<CPURunner>> one;
  for (int i = 0; i < 2; ++i) one.push_back(std::make_unique<CPURunner>(one_deep.leaf(i), nullptr));
  one.push_back(std::make_unique<CPURunner>(one_deep.ab, nullptr));
  PartsTreeRunners two(two_deep);
  auto leaf_runners_work = [&] {
    int failed = leaves_that_fail(two_deep, two);
    for (int i = 0; i < 2; ++i) {
      if (!adds_one(*one[i])) ++failed;
      CPURunner again(one_deep.leaf(i), nullptr);
      if (!adds_one(again)) ++failed;
    }
    return failed;
  };
  brelan_test::ForkedChildren children;
  children.run([] { return 0; });
  children.run([&] {
    if (leaf_runners_work() != 0) return 2;
    brelan_test::ForkedChildren grandchildren;
    grandchildren.run([&] {
      if (leaf_runners_work() != 0) return 2;
      brelan_test::ForkedChildren third;
      third.run([&] { return leaf_runners_work() == 0 ? 0 : 2; });
      return third.hung + third.wrong == 0 ? 0 : 3;
    });
    return grandchildren.hung + grandchildren.wrong == 0 ? 0 : 3;
  });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  EXPECT_EQ(leaf_runners_work(), 0);
}

// Every runner of a chain of merges takes turns with every other: started from threads at
// once, no two jobs of the runners over p, e, q, the union and f are inside at the same time.
TEST(CpuRunnerJobGroups, JobsOfGroupsMergedTwiceNeverOverlap) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 5;
  TestGraph g;
  tarq::Op* p = g.op("crt_slow", "p", {g.data("x", {2})}, {2});
  tarq::Op* e = g.op("crt_slow", "e", {g.data("y", {2})}, {2});
  tarq::Op* q = g.op("crt_slow", "q", {g.data("z", {2})}, {2});
  tarq::Op* f = g.op("crt_slow", "f", {p, q}, {2});
  tarq::Subgraph* sg_pe = g.cpu_subgraph({p, e}, "pe");
  nest_one_per_op(g, sg_pe, {p, e});
  tarq::Subgraph* sg_q = g.cpu_subgraph({q}, "q");
  tarq::Subgraph* sg_f = g.cpu_subgraph({f}, "f");
  CPURunner rp(g.get()->get_leaf_subgraph(p), nullptr), re(g.get()->get_leaf_subgraph(e), nullptr);
  CPURunner rq(sg_q, nullptr);
  { CPURunner both(sg_pe, nullptr); }
  CPURunner rf(sg_f, nullptr);
  slow.most_inside = 0;
  EXPECT_EQ(jobs_from_threads({&rp, &re, &rq, &rf}, 5), 0);
  EXPECT_EQ(slow.most_inside.load(), 1);
}

// A runner built over ops of a runner whose job is under way writes to them (their kernels,
// their "cpu_run_id") only once that job has ended, also when the ops meet that one group
// alone.
TEST(CpuRunnerJobGroups, AConstructionWritesNothingAJobUnderWayReads) {
  register_test_kernels();
  register_group_kernels();
  slow_state().sleep_ms = 150;
  RunIdState& probe = run_id_state();
  probe.changed = 0;
  TestGraph g;
  tarq::Op* u = g.op("crt_sum", "u", {g.data("x", {2})}, {2});
  tarq::Op* s = g.op("jgt_run_id", "s", {u}, {2});
  // s is first in the run list of one runner, second in the other's.
  CPURunner rs(g.cpu_subgraph({s}, "s"), nullptr);
  tarq::Subgraph* sg_us = g.cpu_subgraph({u, s}, "us");
  const std::uint32_t job = rs.execute_async(rs.get_inputs(), rs.get_outputs()).first;
  while (probe.inside.load() == 0) std::this_thread::yield();
  CPURunner rus(sg_us, nullptr);
  EXPECT_EQ(probe.inside.load(), 0);
  EXPECT_EQ(rs.wait(job, 0), 0);
  EXPECT_EQ(probe.changed.load(), 0);
  slow_state().sleep_ms = 1;
  EXPECT_EQ(run_job(rus), 0);
  EXPECT_EQ(run_job(rs), 0);
}

// A construction that throws (a malformed op) joins nothing: it leaves the groups as they
// were, so a runner built after it over the same ops and a third group still waits for the
// job under way, and from then on no two jobs overlap.
TEST(CpuRunnerJobGroups, AConstructionThatThrowsLeavesTheGroupsAsTheyWere) {
  register_test_kernels();
  register_group_kernels();
  SlowState& slow = slow_state();
  TestGraph g;
  tarq::Op* s = g.op("crt_slow", "s", {g.data("x", {2})}, {2});
  tarq::Op* u = g.op("crt_slow", "u", {g.data("y", {2})}, {2});
  tarq::Op* v = g.op("crt_slow", "v", {g.data("w", {2})}, {2});
  tarq::Op* bad = g.op("jgt_bad", "bad", {s, u}, {2});
  tarq::Op* t = g.op("crt_slow", "t", {s, v}, {2});
  CPURunner rs(g.cpu_subgraph({s}, "s"), nullptr), ru(g.cpu_subgraph({u}, "u"), nullptr);
  CPURunner rv(g.cpu_subgraph({v}, "v"), nullptr);
  tarq::Subgraph* sg_bad = g.cpu_subgraph({bad}, "bad");
  tarq::Subgraph* sg_t = g.cpu_subgraph({t}, "t");
  slow.sleep_ms = 150;
  slow.most_inside = 0;
  const int inside = slow.inside.load();
  const int finished = slow.finished.load();
  const std::uint32_t job = rs.execute_async(rs.get_inputs(), rs.get_outputs()).first;
  while (slow.inside.load() == inside && slow.finished.load() == finished) std::this_thread::yield();
  EXPECT_THROW(CPURunner(sg_bad, nullptr), std::invalid_argument);
  // The runner over t (reading s and v) merges s's group with v's.
  slow.sleep_ms = 20;
  CPURunner rt(sg_t, nullptr);
  EXPECT_EQ(slow.finished.load(), finished + 1);
  EXPECT_EQ(run_job(rt), 0);
  EXPECT_EQ(rs.wait(job, 0), 0);
  EXPECT_EQ(slow.most_inside.load(), 1);
  // The merged group takes turns from then on; u's runner, never joined, runs on.
  slow.most_inside = 0;
  EXPECT_EQ(jobs_from_threads({&rs, &rt}, 3), 0);
  EXPECT_EQ(slow.most_inside.load(), 1);
  EXPECT_EQ(run_job(ru), 0);
  EXPECT_EQ(run_job(rv), 0);
}

// A construction refused while it takes its groups (a job's kernel builds over the job's own
// ops) keeps none of its ops: once the job's runner is gone, runners over two parts of those
// ops that share no op are in two groups again. A job of one runs inside a job of the other,
// and their jobs run at the same time (each meets the other's inside).
TEST(CpuRunnerJobGroups, ARefusedConstructionKeepsNoneOfItsOps) {
  register_test_kernels();
  register_hook_kernel();
  TestGraph g;
  tarq::Op* s = g.op("crt_meet", "s", {g.data("x", {2})}, {2});
  tarq::Op* hook = g.op("jwt_hook", "hook", {s}, {2});
  tarq::Op* u = g.op("crt_meet", "u", {g.data("y", {2})}, {2});
  tarq::Subgraph* sg_all = g.cpu_subgraph({s, hook, u}, "all");
  const std::vector<tarq::Subgraph*> parts = nest_in_parts(g, sg_all, {{s, hook}, {u}});
  MeetState& meet = meet_state();
  meet.reset(1);
  auto whole = std::make_unique<CPURunner>(sg_all, nullptr);
  std::string refusal;
  set_hooks(hook, {nullptr, [&] {
                     try {
                       CPURunner again(sg_all, nullptr);
                     } catch (const std::runtime_error& e) {
                       refusal = e.what();
                     }
                   }});
  EXPECT_EQ(run_job(*whole), 0);
  EXPECT_NE(refusal.find("(it would wait for itself)"), std::string::npos) << refusal;
  whole.reset();

  CPURunner rs(parts[0], nullptr), ru(parts[1], nullptr);
  EXPECT_EQ(job_running_a_job(rs, hook, ru, "a job of one part inside a job of the other"), (std::pair{0, 0}));
  meet.reset(2);
  EXPECT_EQ(jobs_from_threads({&rs, &ru}, 1), 0);
  EXPECT_EQ(meet.meetings.load(), 1);
  EXPECT_EQ(meet.missed.load(), 0);
}

// Children forked while other threads run jobs, build runners, make and free working
// buffers and scratch blocks (each under a process-wide lock of the runner, the buffers'
// for as long as a 1 MB buffer takes to clear): every child makes a buffer and a scratch
// block, builds a runner and runs it and a runner of the parent, and none hangs.
TEST(CpuRunnerJobGroups, ChildrenForkedWhileJobsRunBuildAndRunRunners) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  register_test_kernels();
  constexpr int kForks = 200;
  // Many inputs and outputs: a job takes the buffer pool's lock for each of them.
  auto wide_net = [](TestGraph& g) {
    std::vector<tarq::Op*> ops;
    for (int i = 0; i < 32; ++i)
      ops.push_back(g.op("crt_sum", "s" + std::to_string(i), {g.data("x" + std::to_string(i), {64})}, {64}));
    return g.cpu_subgraph(ops);
  };
  TestGraph g1, g2, g3, g4, gc;
  CPURunner r1(wide_net(g1), nullptr), r2(wide_net(g2), nullptr), r3(wide_net(g3), nullptr);
  tarq::Subgraph* sg_built = wide_net(g4);
  // Never built in the parent: each child builds it first.
  tarq::Subgraph* sg_child = gc.cpu_subgraph({gc.op("crt_sum", "c", {gc.data("x", {4})}, {4})});
  const tarq::Op* big = gc.data("big", {1 << 18});
  const tarq::Op* other = gc.data("other", {4});
  wesk::cpu::CPUTensorBufferPool& pool = wesk::cpu::CPUTensorBufferPool::instance();
  wesk::cpu::AlignedBufferPool& scratch = wesk::cpu::AlignedBufferPool::instance();
  std::atomic<bool> stop{false};
  std::atomic<int> failed{0};
  std::vector<std::thread> drivers;
  for (CPURunner* runner : {&r1, &r2})
    drivers.emplace_back([runner, &stop, &failed] {
      while (!stop.load())
        if (run_job(*runner) != 0) ++failed;
    });
  drivers.emplace_back([&stop, sg_built] {
    while (!stop.load()) CPURunner built(sg_built, nullptr);
  });
  drivers.emplace_back([&stop, &pool, big] {
    while (!stop.load()) {
      pool.get_or_create(big);
      pool.forget(big);
      // A pause, so that a fork waiting for the lock does not wait long.
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  drivers.emplace_back([&stop, &scratch] {
    while (!stop.load()) scratch.release(scratch.allocate(1 << 16, 4096));
  });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < kForks; ++i)
    children.run([&] {
      if (pool.get_or_create(other) == nullptr) return 4;
      scratch.release(scratch.allocate(64, 64));
      CPURunner fresh(sg_child, nullptr);
      put_floats(fresh.get_inputs()[0], {1, 2, 3, 4});
      if (run_job(fresh) != 0 || floats_at(fresh.get_outputs()[0], 4) != std::vector<float>{2, 3, 4, 5}) return 2;
      return run_job(r3) == 0 ? 0 : 3;
    });
  stop = true;
  for (std::thread& t : drivers) t.join();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
  EXPECT_EQ(failed.load(), 0);
}
