#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <latch>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "brelan_test/temp_dir.h"
#include "cpu_op_base.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "runner_test_util.h"
#include "test_kernels.h"
#include "brelan_test/sanitizers.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/static_plugin.h"

using namespace runner_test;
using wesk::cpu::CPURunner;
using wesk::cpu::CpuRunnerSettings;

namespace {

std::vector<std::string> names(const std::vector<const tarq::Op*>& ops) {
  std::vector<std::string> out;
  for (const tarq::Op* op : ops) out.push_back(op->get_name());
  return out;
}

std::vector<std::string> names(const std::vector<const tarq::Tensor*>& tensors) {
  std::vector<std::string> out;
  for (const tarq::Tensor* t : tensors) out.push_back(t->get_name());
  return out;
}

std::vector<std::string> kernel_ops(const CPURunner& runner) {
  std::vector<std::string> out;
  for (const wesk::cpu::CPUOPBase* kernel : runner.get_cpu_ops()) out.push_back(kernel->get_op()->get_name());
  return out;
}

std::unique_ptr<wesk::RunnerExt> plugin_runner(const tarq::Subgraph* sg, tarq::Attrs* attrs = nullptr) {
  return wesk::RunnerExt::create_runner(sg, attrs);
}

// data "x" -> identity "id" -> download "dl"; the CPU subgraph holds id and dl.
struct CopyChain {
  explicit CopyChain(const std::string& type, const std::vector<int>& shape = {2, 3}) {
    x = g.data("x", shape, type);
    id = g.op("identity", "id", {x}, shape, type);
    dl = g.op("download", "dl", {id}, shape, type);
    sg = g.cpu_subgraph({id, dl});
  }
  TestGraph g;
  tarq::Op* x = nullptr;
  tarq::Op* id = nullptr;
  tarq::Op* dl = nullptr;
  tarq::Subgraph* sg = nullptr;
};

template <typename V>
void put(wesk::TensorBuffer* tb, const std::vector<V>& values) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  ASSERT_LE(values.size() * sizeof(V), size);
  std::memcpy(reinterpret_cast<void*>(address), values.data(), values.size() * sizeof(V));
}

template <typename V>
std::vector<V> get(wesk::TensorBuffer* tb, size_t n) {
  const auto [address, size] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  std::vector<V> values(n);
  EXPECT_LE(n * sizeof(V), size);
  std::memcpy(values.data(), reinterpret_cast<const void*>(address), n * sizeof(V));
  return values;
}

template <typename V>
void expect_copy_chain_runs(const std::string& type, const std::vector<V>& first, const std::vector<V>& second) {
  SCOPED_TRACE(type);
  CopyChain chain(type);
  std::unique_ptr<wesk::RunnerExt> runner = plugin_runner(chain.sg);
  ASSERT_NE(dynamic_cast<CPURunner*>(runner.get()), nullptr);
  EXPECT_EQ(names(runner->get_input_tensors()), (std::vector<std::string>{"x"}));
  EXPECT_EQ(names(runner->get_output_tensors()), (std::vector<std::string>{"dl"}));
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner->get_outputs();
  ASSERT_EQ(inputs.size(), 1u);
  ASSERT_EQ(outputs.size(), 1u);

  put(inputs[0], first);
  const auto [job, status] = runner->execute_async(inputs, outputs);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runner->wait(job, brelan_test::kHangGuardMs), 0);
  EXPECT_EQ(get<V>(outputs[0], first.size()), first);

  // New inputs, new result.
  put(inputs[0], second);
  const auto [job2, status2] = runner->execute_async(inputs, outputs);
  EXPECT_EQ(status2, 0);
  EXPECT_EQ(runner->wait(job2, 0), 0);
  EXPECT_EQ(get<V>(outputs[0], second.size()), second);
}

// A runner over one "crt_rounding_probe".
struct RoundingProbeRunner {
  RoundingProbeRunner() {
    register_test_kernels();
    tarq::Op* x = g.data("x", {2});
    runner = std::make_unique<CPURunner>(g.cpu_subgraph({g.op("crt_rounding_probe", "p", {x}, {2})}), nullptr);
  }
  TestGraph g;
  std::unique_ptr<CPURunner> runner;
};

// The rounding mode one job of `runner` ran in, started under `mode`.
float job_rounding(CPURunner& runner, int mode) {
  const int before = std::fegetround();
  std::fesetround(mode);
  const auto [job, status] = runner.execute_async(runner.get_inputs(), runner.get_outputs());
  std::fesetround(before);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runner.wait(job, 0), 0);
  return get<float>(runner.get_outputs()[0], 1)[0];
}

}  // namespace

TEST(CpuRunnerPlugin, CopyChainRunsThroughThePluginTable) {
  ASSERT_NE(brelan::ai::find_static_symbol("wesk-cpu-runner.dll", "create_runner_with_attrs"), nullptr);
  expect_copy_chain_runs<float>("FLOAT32", {1.5f, -2, 3, 4, 5, 6.25f}, {-7, 8, 9.5f, 10, 11, 12});
  expect_copy_chain_runs<std::int8_t>("INT8", {1, -2, 3, -128, 127, 0}, {9, 8, 7, 6, -5, -4});
  expect_copy_chain_runs<double>("FLOAT64", {0.1, -0.2, 1e300, 4, 5, 6}, {6, 5, 4, 3, 2, 1});
  expect_copy_chain_runs<std::uint16_t>("UINT16", {1, 65535, 3, 4, 5, 6}, {0, 1, 2, 3, 4, 40000});
}

TEST(CpuRunnerPlugin, OwnBuffersAreStableAndOuterBuffersOfTheCallerWork) {
  CopyChain chain("FLOAT32", {4});
  std::unique_ptr<wesk::RunnerExt> runner = plugin_runner(chain.sg);
  const std::vector<wesk::TensorBuffer*> inputs = runner->get_inputs();
  EXPECT_EQ(runner->get_inputs(), inputs);
  EXPECT_EQ(runner->get_outputs(), runner->get_outputs());
  EXPECT_NE(runner->get_outputs()[0], inputs[0]);

  // Buffers of the caller's own kind, matched by position.
  wesk::cpu::CPUTensorBuffer in(chain.x, chain.x->get_output_tensor());
  wesk::cpu::CPUTensorBuffer out(chain.dl, chain.dl->get_output_tensor());
  put_floats(&in, {1, 2, 3, 4});
  auto [job, status] = runner->execute_async({&in}, {&out});
  EXPECT_EQ(runner->wait(job + 100, -5), 0);  // any id waits for the latest job
  EXPECT_EQ(floats_at(&out, 4), (std::vector<float>{1, 2, 3, 4}));
  // A finished job can be waited for again.
  EXPECT_EQ(runner->wait(job, 1), 0);
}

TEST(CpuRunnerRunList, ConstantsRunBeforeEachConsumer) {
  register_test_kernels();
  TestGraph g;
  tarq::Op* x = g.data("x", {3});
  tarq::Op* c = g.constant_of<float>("c", {3}, "FLOAT32", {10, 20, 30});
  tarq::Op* unused = g.constant_of<float>("unused", {3}, "FLOAT32", {0, 0, 0});
  tarq::Op* a = g.op("crt_sum", "a", {x, c}, {3});
  tarq::Op* b = g.op("crt_sum", "b", {a, c}, {3});
  // The constants stay outside the CPU subgraph; "unused" is inside but feeds nothing.
  tarq::Subgraph* sg = g.cpu_subgraph({a, b, unused});

  CPURunner runner(sg, nullptr);
  EXPECT_EQ(names(runner.get_run_ops()), (std::vector<std::string>{"c", "a", "c", "b"}));
  EXPECT_EQ(kernel_ops(runner), (std::vector<std::string>{"c", "a", "c", "b"}));
  // One kernel per op, visited once per occurrence.
  EXPECT_EQ(runner.get_cpu_ops()[0], runner.get_cpu_ops()[2]);
  EXPECT_NE(runner.get_cpu_ops()[1], runner.get_cpu_ops()[3]);
  // Each op keeps the place of its last occurrence.
  EXPECT_EQ(c->get_attr<int>("cpu_run_id"), 2);
  EXPECT_EQ(a->get_attr<int>("cpu_run_id"), 1);
  EXPECT_EQ(b->get_attr<int>("cpu_run_id"), 3);
  EXPECT_FALSE(unused->has_attr("cpu_run_id"));
  EXPECT_FALSE(x->has_attr("cpu_run_id"));

  // The constant comes from outside, so it is an input of the subgraph too; its kernel
  // rewrites whatever the host gave.
  const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  const std::vector<std::string> input_names = names(runner.get_input_tensors());
  ASSERT_EQ(std::set<std::string>(input_names.begin(), input_names.end()), (std::set<std::string>{"c", "x"}));
  // "unused" feeds nothing, so it is an output of the subgraph, though it never runs.
  const std::vector<std::string> output_names = names(runner.get_output_tensors());
  ASSERT_EQ(std::set<std::string>(output_names.begin(), output_names.end()), (std::set<std::string>{"b", "unused"}));
  const size_t b_at = output_names[0] == "b" ? 0 : 1;
  for (size_t i = 0; i < inputs.size(); ++i) put_floats(inputs[i], input_names[i] == "x" ? std::vector<float>{1, 2, 3} : std::vector<float>{-5, -5, -5});
  EXPECT_EQ(runner.wait(runner.execute_async(inputs, outputs).first, 0), 0);
  // a = 1 + x + c; b = 1 + a + c.
  EXPECT_EQ(floats_at(outputs[b_at], 3), (std::vector<float>{23, 44, 65}));
  EXPECT_EQ(floats_at(outputs[1 - b_at], 3), (std::vector<float>{0, 0, 0}));
}

TEST(CpuRunnerRunList, AConstantOnlySubgraphHasNoKernels) {
  TestGraph g;
  tarq::Op* c = g.constant_of<float>("c", {2}, "FLOAT32", {1, 2});
  tarq::Op* d = g.constant_of<float>("d", {2}, "FLOAT32", {3, 4});
  CPURunner runner(g.cpu_subgraph({c, d}), nullptr);
  EXPECT_TRUE(runner.get_run_ops().empty());
  EXPECT_TRUE(runner.get_cpu_ops().empty());
  EXPECT_EQ(runner.wait(runner.execute_async({}, runner.get_outputs()).first, 0), 0);
}

// x -> a -> b -> c -> d -> e, all inside the subgraph; b has a type without a kernel.
class CpuRunnerGating : public ::testing::Test {
 protected:
  void SetUp() override {
    register_test_kernels();
    x = g.data("x", {2});
    a = g.op("crt_sum", "a", {x}, {2});
    b = g.op("crt_no_kernel", "b", {a}, {2});
    c = g.op("crt_sum", "c", {b}, {2});
    d = g.op("crt_sum", "d", {c}, {2});
    e = g.op("crt_sum", "e", {d}, {2});
    sg = g.cpu_subgraph({a, b, c, d, e});
  }
  TestGraph g;
  tarq::Op *x, *a, *b, *c, *d, *e;
  tarq::Subgraph* sg = nullptr;
};
using CpuRunnerGatingDeathTest = CpuRunnerGating;

TEST_F(CpuRunnerGating, RunFromAndAssignedTensors) {
  g.get()->set_attr("__run_from_tensors", std::vector<std::string>{"b"});
  g.get()->set_attr("__assign_tensors", std::vector<std::string>{"d"});
  CPURunner runner(sg, nullptr);
  EXPECT_EQ(names(runner.get_run_ops()), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(kernel_ops(runner), (std::vector<std::string>{"c", "e"}));
  // Entries without a kernel are stamped too.
  EXPECT_EQ(b->get_attr<int>("cpu_run_id"), 1);
  EXPECT_EQ(d->get_attr<int>("cpu_run_id"), 3);

  // A run-from tensor that nothing produces: no kernel at all; a second runner counts
  // from 0 again.
  g.get()->set_attr("__run_from_tensors", std::vector<std::string>{"b", "nowhere"});
  CPURunner none(sg, nullptr);
  EXPECT_TRUE(none.get_cpu_ops().empty());
  g.get()->set_attr("__run_from_tensors", std::vector<std::string>{"b"});
  CPURunner again(sg, nullptr);
  EXPECT_EQ(kernel_ops(again), (std::vector<std::string>{"c", "e"}));
}

TEST_F(CpuRunnerGatingDeathTest, TypesWithoutKernelMustBeListed) {
  EXPECT_DEATH(CPURunner(sg, nullptr),
               escape_regex("Check failed: std::find(merge_tensors.begin(), merge_tensors.end(), "
                            "tensor->get_name()) != merge_tensors.end() Not found crt_no_kernel register func!"));
  // Listed as assigned, the op is accepted and gets no kernel.
  g.get()->set_attr("__assign_tensors", std::vector<std::string>{"b"});
  CPURunner runner(sg, nullptr);
  EXPECT_EQ(kernel_ops(runner), (std::vector<std::string>{"a", "c", "d", "e"}));
}

TEST_F(CpuRunnerGating, AttributesOfAnotherTypeThrowBadCast) {
  g.get()->set_attr("__assign_tensors", std::string("b"));
  try {
    CPURunner runner(sg, nullptr);
    FAIL() << "no exception";
  } catch (const std::bad_cast& error) {
    EXPECT_STREQ(error.what(), "bad cast");
  }
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("dump_op_output", 1);
  g.get()->set_attr("__assign_tensors", std::vector<std::string>{"b"});
  EXPECT_THROW(wesk::cpu::create_cpu_runner_with_attrs(sg, attrs.get()), std::bad_cast);
  EXPECT_FALSE(CpuRunnerSettings::instance().get_dump_op_output());
}

TEST(CpuRunnerJobs, WaitWithoutJobHasNoState) {
  CopyChain chain("FLOAT32");
  CPURunner runner(chain.sg, nullptr);
  try {
    runner.wait(0, 10);
    FAIL() << "no exception";
  } catch (const std::future_error& error) {
    EXPECT_EQ(error.code(), std::future_errc::no_state);
    EXPECT_STREQ(error.what(), "no state");
  }
}

TEST(CpuRunnerJobs, AFailedJobIsReportedByWait) {
  register_test_kernels();
  TestGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* t = g.op("crt_throw", "t", {x}, {2});
  CPURunner runner(g.cpu_subgraph({t}), nullptr);
  const auto [job, status] = runner.execute_async(runner.get_inputs(), runner.get_outputs());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runner.wait(job, 0), -1);
  EXPECT_EQ(runner.wait(job, 0), -1);
  // The runner stays usable.
  EXPECT_EQ(runner.wait(runner.execute_async(runner.get_inputs(), runner.get_outputs()).first, 0), -1);
}

TEST(CpuRunnerJobs, JobIdsAreSharedByAllRunners) {
  CopyChain one("FLOAT32"), two("FLOAT32");
  CPURunner r1(one.sg, nullptr), r2(two.sg, nullptr);
  const std::uint32_t first = r1.execute_async(r1.get_inputs(), r1.get_outputs()).first;
  EXPECT_EQ(r2.execute_async(r2.get_inputs(), r2.get_outputs()).first, first + 1);
  EXPECT_EQ(r1.execute_async(r1.get_inputs(), r1.get_outputs()).first, first + 2);
  EXPECT_EQ(r1.wait(0, 0), 0);
  EXPECT_EQ(r2.wait(0, 0), 0);
}

// The runner's latest job is read by other threads while the host starts jobs one after
// another: a thread that waits for it again and again, and another runner's job that does
// so inside, get 0 from every wait.
TEST(CpuRunnerJobs, TheLatestJobIsReadWhileTheHostStartsJobs) {
  register_hook_kernel();
  constexpr int kJobs = 20000;
  CopyChain chain("FLOAT32");
  TestGraph g;
  tarq::Op* w = g.op("jwt_hook", "w", {g.data("y", {2})}, {2});
  CPURunner runner(chain.sg, nullptr), waits_inside(g.cpu_subgraph({w}, "w"), nullptr);
  // A latest job from the start: a wait before any has no state.
  ASSERT_EQ(run_job(runner), 0);
  std::atomic<bool> all_started{false};
  std::atomic<int> failed{0};
  auto wait_while_jobs_start = [&] {
    while (!all_started.load())
      if (runner.wait(0, 0) != 0) ++failed;
  };
  set_hooks(w, {nullptr, wait_while_jobs_start});
  ends("waits for the latest job while jobs start", [&] {
    std::thread outside(wait_while_jobs_start);
    const std::uint32_t inside = waits_inside.execute_async(waits_inside.get_inputs(), waits_inside.get_outputs()).first;
    for (int i = 0; i < kJobs; ++i)
      if (runner.execute_async(runner.get_inputs(), runner.get_outputs()).second != 0) ++failed;
    all_started = true;
    outside.join();
    EXPECT_EQ(waits_inside.wait(inside, 0), 0);
    EXPECT_EQ(runner.wait(0, 0), 0);
  });
  EXPECT_EQ(failed.load(), 0);
  clear_hooks({w});
}

// Two threads start jobs of one runner at once, each with buffers of its own: a job starts
// once the other thread's job has ended, and copies in its own caller's inputs and out to
// its own caller's outputs, whatever the other thread sets meanwhile.
TEST(CpuRunnerJobs, JobsStartedFromTwoThreadsUseTheirOwnCallersBuffers) {
  constexpr int kRounds = 5000;
  CopyChain chain("FLOAT32", {4});
  CPURunner runner(chain.sg, nullptr);
  std::atomic<int> wrong{0};
  ends("jobs of one runner from two threads", [&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        wesk::cpu::CPUTensorBuffer in(chain.x, chain.x->get_output_tensor());
        wesk::cpu::CPUTensorBuffer out(chain.dl, chain.dl->get_output_tensor());
        for (int round = 0; round < kRounds; ++round) {
          const float v = static_cast<float>(t * 100000 + round * 4);
          const std::vector<float> values{v, v + 1, v + 2, v + 3};
          put_floats(&in, values);
          // wait gives the latest job's status: this thread's, or a later one of the other's.
          if (runner.wait(runner.execute_async({&in}, {&out}).first, 0) != 0 || floats_at(&out, 4) != values) ++wrong;
        }
      });
    for (std::thread& t : threads) t.join();
  });
  EXPECT_EQ(wrong.load(), 0);
}

// Threads that first ask a fresh runner for its buffers at once all get the same buffers,
// the ones the runner keeps: two threads that each start a job of the runner on the buffers
// they ask it for (a host thread filling inputs while a kernel runs the runner, say), and
// four that ask a runner of sixteen inputs at once, whose job then reads every buffer one
// of them got.
TEST(CpuRunnerJobs, ThreadsFirstAskingAFreshRunnerForItsBuffersAtOnceGetTheSameOnes) {
  register_test_kernels();
  for (int round = 0; round < 100; ++round) {
    CopyChain chain("FLOAT32", {4});
    CPURunner runner(chain.sg, nullptr);
    std::vector<wesk::TensorBuffer*> got[2][2];
    std::atomic<int> failed{0};
    std::latch start(2);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t][0] = runner.get_inputs();
        got[t][1] = runner.get_outputs();
        if (runner.wait(runner.execute_async(got[t][0], got[t][1]).first, 0) != 0) ++failed;
      });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(failed.load(), 0) << round;
    ASSERT_EQ(got[0][0], got[1][0]) << round;
    ASSERT_EQ(got[0][1], got[1][1]) << round;
    ASSERT_EQ(runner.get_inputs(), got[0][0]) << round;
    ASSERT_EQ(runner.get_outputs(), got[0][1]) << round;
  }
  TestGraph g;
  std::vector<tarq::Op*> xs;
  for (int i = 0; i < 16; ++i) xs.push_back(g.data("x" + std::to_string(i), {2}));
  tarq::Subgraph* sg = g.cpu_subgraph({g.op("crt_sum", "s", xs, {2})});
  for (int round = 0; round < 20; ++round) {
    CPURunner runner(sg, nullptr);
    std::vector<wesk::TensorBuffer*> got[4];
    std::latch start(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[t] = runner.get_inputs();
      });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(got[0].size(), 16u);
    for (int t = 1; t < 4; ++t) ASSERT_EQ(got[t], got[0]) << round;
    ASSERT_EQ(runner.get_inputs(), got[0]) << round;
    // 1 + the sum of input i's elements {i, 2i}.
    for (int i = 0; i < 16; ++i) put_floats(got[round % 4][i], {static_cast<float>(i), static_cast<float>(2 * i)});
    ASSERT_EQ(run_job(runner), 0);
    EXPECT_EQ(floats_at(runner.get_outputs()[0], 2), (std::vector<float>{121, 241})) << round;
  }
}

// Runners over the same ops share kernels and working buffers: their jobs, started from two
// threads at once, never overlap, whether the runners run one subgraph, a subgraph and one
// nested in it, or two subgraphs of which one reads the other's output buffer.
TEST(CpuRunnerJobs, RunnersOverTheSameOpsNeverOverlap) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 30;
  struct Case {
    const char* name;
    std::function<std::pair<tarq::Subgraph*, tarq::Subgraph*>(TestGraph&)> subgraphs;
  };
  const Case cases[] = {
      {"one subgraph",
       [](TestGraph& g) {
         tarq::Subgraph* sg = g.cpu_subgraph({g.op("crt_slow", "s", {g.data("x", {2})}, {2})});
         return std::make_pair(sg, sg);
       }},
      {"a subgraph and one nested in it",
       [](TestGraph& g) {
         tarq::Op* s = g.op("crt_slow", "s", {g.data("x", {2})}, {2});
         tarq::Op* u = g.op("crt_slow", "u", {s}, {2});
         tarq::Subgraph* outer = g.cpu_subgraph({s, u}, "outer");
         nest_one_per_op(g, outer, {s});
         tarq::Subgraph* inner = g.get()->get_leaf_subgraph(s);
         EXPECT_EQ(inner->get_parent(), outer);
         return std::make_pair(inner, outer);
       }},
      {"one reading the other's output",
       [](TestGraph& g) {
         tarq::Op* s = g.op("crt_slow", "s", {g.data("x", {2})}, {2});
         tarq::Op* t = g.op("crt_slow", "t", {s}, {2});
         return std::make_pair(g.cpu_subgraph({s}, "first"), g.cpu_subgraph({t}, "second"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestGraph g;
    const auto [one, two] = c.subgraphs(g);
    CPURunner r1(one, nullptr), r2(two, nullptr);
    slow.most_inside = 0;
    EXPECT_EQ(jobs_from_threads({&r1, &r2}, 3), 0);
    EXPECT_EQ(slow.most_inside.load(), 1);
  }
}

// A runner over the ops of two runners that run at the same time joins their jobs into one
// group: it is ready once their running jobs have ended, and from then on no two of the three
// overlap.
TEST(CpuRunnerJobs, ARunnerOverTheOpsOfTwoMergesTheirJobs) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 1;
  TestGraph g;
  tarq::Op* s = g.op("crt_slow", "s", {g.data("x", {2})}, {2});
  tarq::Op* t = g.op("crt_slow", "t", {g.data("y", {2})}, {2});
  // "both" holds a subgraph of each op.
  tarq::Subgraph* sg_both = g.cpu_subgraph({s, t}, "both");
  nest_one_per_op(g, sg_both, {s, t});
  CPURunner rs(g.get()->get_leaf_subgraph(s), nullptr), rt(g.get()->get_leaf_subgraph(t), nullptr);
  slow.most_inside = 0;
  // Both jobs stay inside until released, so both are under way when "both" is made.
  slow.held = true;
  const int finished = slow.finished.load();
  rs.execute_async(rs.get_inputs(), rs.get_outputs());
  rt.execute_async(rt.get_inputs(), rt.get_outputs());
  while (slow.inside.load() < 2) std::this_thread::yield();
  // The release comes from another thread while this one makes "both"; a runner made
  // without waiting for the jobs finds them still held.
  std::thread release([&slow] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    slow.held = false;
  });
  CPURunner both(sg_both, nullptr);
  EXPECT_EQ(slow.finished.load(), finished + 2);
  release.join();
  EXPECT_EQ(rs.wait(0, 0), 0);
  EXPECT_EQ(rt.wait(0, 0), 0);

  slow.sleep_ms = 30;
  slow.most_inside = 0;
  EXPECT_EQ(jobs_from_threads({&rs, &rt, &both}, 3), 0);
  EXPECT_EQ(slow.most_inside.load(), 1);
}

// Once every runner over two ops is gone, runners over each alone share nothing: their jobs
// run at the same time again (each meets the other's inside).
TEST(CpuRunnerJobs, RunnersThatAreGoneLeaveNoTurnsBehind) {
  register_test_kernels();
  MeetState& meet = meet_state();
  meet.reset(2);
  TestGraph g;
  tarq::Op* s = g.op("crt_meet", "s", {g.data("x", {2})}, {2});
  tarq::Op* t = g.op("crt_meet", "t", {g.data("y", {2})}, {2});
  tarq::Subgraph* sg_both = g.cpu_subgraph({s, t}, "both");
  nest_one_per_op(g, sg_both, {s, t});
  { CPURunner both(sg_both, nullptr); }
  CPURunner rs(g.get()->get_leaf_subgraph(s), nullptr), rt(g.get()->get_leaf_subgraph(t), nullptr);
  EXPECT_EQ(jobs_from_threads({&rs, &rt}, 1), 0);
  EXPECT_EQ(meet.missed.load(), 0);
  EXPECT_EQ(meet.meetings.load(), 1);
}

// Runners over two graphs share nothing: driven from two threads, their jobs run at the same
// time (each job meets the other's inside) while their kernels split in four, and each keeps
// its own results.
TEST(CpuRunnerJobs, RunnersThatShareNothingRunAtTheSameTime) {
  register_test_kernels();
  constexpr int kRuns = 20;
  const std::vector<int> shape{1, 64, 64, 8};  // enough elements to split in four
  const size_t n = 64 * 64 * 8;
  MeetState& meet = meet_state();
  meet.reset(2);
  struct Net {
    TestGraph g;
    std::unique_ptr<CPURunner> runner;
    wesk::TensorBuffer* x = nullptr;
    wesk::TensorBuffer* y = nullptr;
    wesk::TensorBuffer* out = nullptr;
  };
  // out = relu(x) + y, x passing the meeting first.
  auto build = [&shape](Net& net) {
    tarq::Op* x = net.g.data("x", shape);
    tarq::Op* y = net.g.data("y", shape);
    tarq::Op* m = net.g.op("crt_meet", "m", {x}, shape);
    tarq::Op* r = net.g.get()->add_op("r", "relu", tarq::Attrs::create(), {{"input", {m}}});
    tarq::Op* a = net.g.get()->add_op("a", "add", tarq::Attrs::create(), {{"input", {r, y}}});
    net.runner = std::make_unique<CPURunner>(net.g.cpu_subgraph({m, r, a}), nullptr);
    const std::vector<std::string> inputs = names(net.runner->get_input_tensors());
    ASSERT_EQ(inputs.size(), 2u);
    net.x = net.runner->get_inputs()[inputs[0] == "x" ? 0 : 1];
    net.y = net.runner->get_inputs()[inputs[0] == "x" ? 1 : 0];
    net.out = net.runner->get_outputs().at(0);
  };
  Net nets[2];
  for (Net& net : nets) build(net);
  std::atomic<int> wrong{0}, failed{0};
  auto drive = [&](int which) {
    Net& net = nets[which];
    std::vector<float> x(n), y(n);
    for (int run = 0; run < kRuns && meet.missed.load() == 0; ++run) {
      for (size_t i = 0; i < n; ++i) {
        x[i] = static_cast<float>((static_cast<int>(i) * 7 + run * 13 + which * 101) % 61) - 30.0f;
        y[i] = static_cast<float>(which * 1000 + run) + 0.25f;
      }
      put(net.x, x);
      put(net.y, y);
      if (net.runner->wait(net.runner->execute_async(net.runner->get_inputs(), net.runner->get_outputs()).first, 0) != 0)
        ++failed;
      const std::vector<float> out = get<float>(net.out, n);
      for (size_t i = 0; i < n; ++i)
        if (out[i] != std::max(x[i], 0.0f) + y[i]) {
          ++wrong;
          break;
        }
    }
  };
  std::thread one(drive, 0), two(drive, 1);
  one.join();
  two.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(meet.missed.load(), 0);
  EXPECT_EQ(meet.meetings.load(), kRuns);
}

TEST(CpuRunnerJobs, DestructionWaitsForTheJob) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 80;
  TestGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* s = g.op("crt_slow", "s", {x}, {2});
  const int finished = slow.finished.load();
  {
    CPURunner runner(g.cpu_subgraph({s}), nullptr);
    runner.execute_async(runner.get_inputs(), runner.get_outputs());
  }
  EXPECT_EQ(slow.finished.load(), finished + 1);
}

// Jobs of one runner run one after another on a thread that outlives them; each still
// runs in the floating-point environment of the thread that started it.
TEST(CpuRunnerJobs, EachJobRunsInTheRoundingModeOfItsCaller) {
  RoundingProbeRunner probe;
  CPURunner& runner = *probe.runner;
  for (int mode : {FE_UPWARD, FE_TONEAREST, FE_DOWNWARD, FE_TOWARDZERO, FE_UPWARD})
    EXPECT_EQ(job_rounding(runner, mode), static_cast<float>(mode)) << mode;
}

// A forked child has the runner but not the parent's threads: its jobs still run.
TEST(CpuRunnerJobs, AForkedChildRunsJobs) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
  RoundingProbeRunner probe;
  CPURunner& runner = *probe.runner;
  ASSERT_EQ(job_rounding(runner, FE_TONEAREST), static_cast<float>(FE_TONEAREST));
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a job that never runs ends the child instead of hanging the test
    const int before = std::fegetround();
    std::fesetround(FE_DOWNWARD);
    const auto [job, status] = runner.execute_async(runner.get_inputs(), runner.get_outputs());
    std::fesetround(before);
    const bool right = status == 0 && runner.wait(job, 0) == 0 &&
                       get<float>(runner.get_outputs()[0], 1)[0] == static_cast<float>(FE_DOWNWARD);
    ::_exit(right ? 0 : 1);
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(WIFEXITED(child_status)) << "child ended by signal " << WTERMSIG(child_status);
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
  // The parent's runner goes on on its own thread.
  EXPECT_EQ(job_rounding(runner, FE_UPWARD), static_cast<float>(FE_UPWARD));
}

// A child forked while a job of the parent is under way has neither the job's thread nor a
// way to finish it: its wait fails at once with the reason (no hang), and the runner runs
// and is destroyed in the child. The parent's job ends as usual.
TEST(CpuRunnerJobs, AChildForkedDuringAJobFailsItsWaitAndRunsOn) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 1;
  TestGraph g;
  tarq::Op* s = g.op("crt_slow", "s", {g.data("x", {2})}, {2});
  auto runner = std::make_unique<CPURunner>(g.cpu_subgraph({s}), nullptr);
  const int inside = slow.inside.load();
  // The job stays inside until the parent releases it after the fork: under way when the
  // process forks, however late this thread gets there.
  slow.held = true;
  const std::uint32_t job = runner->execute_async(runner->get_inputs(), runner->get_outputs()).first;
  while (slow.inside.load() == inside) std::this_thread::yield();
  const pid_t child = ::fork();
  if (child != 0) slow.held = false;
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::alarm(20);  // a wait that hangs ends the child instead of the test
    testing::internal::CaptureStderr();
    const int waited = runner->wait(job, 0);
    const int again = runner->wait(job, 0);
    const std::string log = testing::internal::GetCapturedStderr();
    if (waited != -1 || again != -1) ::_exit(10);
    if (log.find("the job was under way when the process forked") == std::string::npos) ::_exit(11);
    slow.held = false;
    put_floats(runner->get_inputs()[0], {1, 2});
    if (runner->wait(runner->execute_async(runner->get_inputs(), runner->get_outputs()).first, 0) != 0) ::_exit(12);
    runner.reset();
    // A new runner over the same op takes turns with nothing left of the parent.
    CPURunner again_runner(g.cpu_subgraph({s}), nullptr);
    if (again_runner.wait(again_runner.execute_async(again_runner.get_inputs(), again_runner.get_outputs()).first,
                          0) != 0)
      ::_exit(13);
    ::_exit(0);
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(WIFEXITED(child_status)) << "child ended by signal " << WTERMSIG(child_status);
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
  EXPECT_EQ(runner->wait(job, 0), 0);
  // A child forked after the job ended gets its result.
  const pid_t late = ::fork();
  ASSERT_GE(late, 0);
  if (late == 0) {
    ::alarm(20);
    ::_exit(runner->wait(job, 0) == 0 ? 0 : 10);
  }
  ASSERT_EQ(::waitpid(late, &child_status, 0), late);
  ASSERT_TRUE(WIFEXITED(child_status)) << "child ended by signal " << WTERMSIG(child_status);
  EXPECT_EQ(WEXITSTATUS(child_status), 0);
}

TEST(CpuRunnerJobsDeathTest, CountMismatchesAndTimeoutsEndTheProcess) {
  CopyChain chain("FLOAT32");
  CPURunner runner(chain.sg, nullptr);
  std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  std::vector<wesk::TensorBuffer*> two_inputs = {inputs[0], inputs[0]};
  std::vector<wesk::TensorBuffer*> no_outputs;
  EXPECT_DEATH(runner.wait(runner.execute_async(two_inputs, outputs).first, 0),
               escape_regex("Check failed: input_tbs.size() == outer_subg_input_tbs_.size() , 1 != 2"));
  EXPECT_DEATH(runner.wait(runner.execute_async(inputs, no_outputs).first, 0),
               escape_regex("Check failed: output_tbs.size() == outer_subg_output_tbs_.size() , 1 != 0"));
  EXPECT_DEATH(runner.wait(runner.execute_async({nullptr}, outputs).first, 0),
               escape_regex("Check failed: tb != nullptr "));

  register_test_kernels();
  TestGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* s = g.op("crt_slow", "s", {x}, {2});
  tarq::Subgraph* sg = g.cpu_subgraph({s});
  EXPECT_DEATH(
      {
        slow_state().sleep_ms = 2000;
        CPURunner slow(sg, nullptr);
        slow.wait(slow.execute_async(slow.get_inputs(), slow.get_outputs()).first, 20);
      },
      escape_regex("Executing timeout(time limit is 20 ms)"));
}

TEST(CpuRunnerModes, EachModeRunsItsPass) {
  register_test_kernels();
  TestGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* a = g.op("crt_sum", "a", {x}, {2});
  CPURunner runner(g.cpu_subgraph({a}), nullptr);
  const std::vector<wesk::TensorBuffer*> inputs = runner.get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = runner.get_outputs();
  struct Case {
    int mode;
    int reads, calculates, checks, prints, workloads, writes;
    bool copies;
  };
  const Case cases[] = {
      {10, 0, 0, 0, 1, 0, 0, false}, {11, 0, 0, 1, 0, 0, 0, false}, {12, 0, 0, 0, 0, 1, 0, false},
      {13, 0, 0, 0, 0, 0, 0, false}, {14, 1, 0, 0, 0, 0, 0, true},  {3, 1, 1, 0, 0, 1, 1, true},
      {0, 1, 1, 0, 0, 1, 1, true},
  };
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    sum_calls().reset();
    put_floats(inputs[0], {1, 2});
    put_floats(outputs[0], {-1, -1});
    settings.set_run_mode(c.mode);
    wesk::cpu::take_total_workload();
    EXPECT_EQ(runner.wait(runner.execute_async(inputs, outputs).first, 0), 0);
    settings.set_run_mode(3);
    const Calls& calls = sum_calls();
    EXPECT_EQ(calls.reads.load(), c.reads);
    EXPECT_EQ(calls.calculates.load(), c.calculates);
    EXPECT_EQ(calls.checks.load(), c.checks);
    EXPECT_EQ(calls.prints.load(), c.prints);
    EXPECT_EQ(calls.workloads.load(), c.workloads);
    EXPECT_EQ(calls.writes.load(), c.writes);
    EXPECT_EQ(wesk::cpu::take_total_workload(), 5 * c.workloads);
    // Copy-out happened when the output buffer changed.
    EXPECT_EQ(floats_at(outputs[0], 2) != (std::vector<float>{-1, -1}), c.copies);
  }
}

TEST(CpuRunnerDump, NoCompareScriptWhileDumpingIsOff) {
  brelan_test::TempDir work("cpu_runner_nodump");
  work.enter();
  {
    CopyChain chain("FLOAT32");
    CPURunner runner(chain.sg, nullptr);
    EXPECT_EQ(runner.wait(runner.execute_async(runner.get_inputs(), runner.get_outputs()).first, 0), 0);
  }
  EXPECT_FALSE(CpuRunnerSettings::instance().get_dump_op_output());
  EXPECT_FALSE(std::filesystem::exists("log"));
}
