#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfenv>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brelan_test/temp_dir.h"
#include "cpu_op_base.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "runner_test_util.h"
#include "test_kernels.h"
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
  EXPECT_EQ(runner->wait(job, 1000), 0);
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

TEST(CpuRunnerJobs, JobsOfDifferentRunnersNeverOverlap) {
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.most_inside = 0;
  slow.sleep_ms = 60;
  // Two runners over one slow op, and one over another: the working buffers of the first
  // two are shared.
  TestGraph g;
  tarq::Op* x = g.data("x", {2});
  tarq::Op* s = g.op("crt_slow", "s", {x}, {2});
  tarq::Op* y = g.data("y", {2});
  tarq::Op* t = g.op("crt_slow", "t", {y}, {2});
  tarq::Subgraph* sg_s = g.cpu_subgraph({s}, "sg_s");
  tarq::Subgraph* sg_t = g.cpu_subgraph({t}, "sg_t");
  CPURunner r1(sg_s, nullptr), r2(sg_s, nullptr), r3(sg_t, nullptr);
  r1.execute_async(r1.get_inputs(), r1.get_outputs());
  r2.execute_async(r2.get_inputs(), r2.get_outputs());
  r3.execute_async(r3.get_inputs(), r3.get_outputs());
  EXPECT_EQ(r1.wait(0, 0), 0);
  EXPECT_EQ(r2.wait(0, 0), 0);
  EXPECT_EQ(r3.wait(0, 0), 0);
  EXPECT_EQ(slow.most_inside.load(), 1);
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
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer ends a forked child that starts a thread";
#endif
#endif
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
