// A host may set the run mode and the dump flag at any time, from any thread, while jobs run:
// a job works in the settings of its start, on its own thread and on the tasks it splits
// into, and a convolution computes on the path its read() prepared the operands for.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/temp_dir.h"
#include "conv_reference.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_split.h"
#include "cpu_util.h"
#include "kernel_harness.h"

using namespace kernel_test;
using conv_ref::RefGeometry;
using conv_ref::reference;
using conv_ref::sample;
using wesk::cpu::CpuRunnerSettings;

namespace {

// A conv2d over x [1, side, side, c] with constant weights [c, 3, 3, c] and bias: padding 1
// (the fast kernel reads the padding in place), or dilation 2 and padding 2 (it steps over
// the zeros between the taps).
struct Conv {
  Conv(KernelGraph& g, bool dilated, int side = 12, int c = 8) {
    const int d = dilated ? 2 : 1, pad = d;
    inputs = side * side * c;
    geometry = RefGeometry{1, side, side, c, side, side, c, 3, 3, 1, 1, d, d, pad, pad, 1};
    w = sample<float>(static_cast<size_t>(c * 9 * c), 11, true);
    b = sample<float>(static_cast<size_t>(c), 12, true);
    x_op = g.data("x", {1, side, side, c}, "FLOAT32");
    w_op = g.constant<float>("w", {c, 3, 3, c}, "FLOAT32", w);
    b_op = g.constant<float>("b", {c}, "FLOAT32", b);
    y = g.op("conv2d", "y")
            .input(x_op)
            .input("weights", w_op)
            .input("bias", b_op)
            .attr("kernel", std::vector<int>{3, 3})
            .attr("stride", std::vector<int>{1, 1})
            .attr("dilation", std::vector<int>{d, d})
            .attr("pad", std::vector<int>{pad, pad, pad, pad})
            .attr("pad_mode", "FLOOR")
            .build();
  }
  std::vector<float> expected(const std::vector<float>& x) const {
    return conv_ref::stored_nans(reference<float, float>(x, w, b, geometry));
  }
  size_t inputs = 0;
  RefGeometry geometry{};
  std::vector<float> w, b;
  tarq::Op *x_op = nullptr, *w_op = nullptr, *b_op = nullptr, *y = nullptr;
};

// The sums of a convolution depend on nothing but its operands, whichever path computed them:
// read() in one run mode and calculate() in another give the plain loop's bits, and read no
// byte past the input or the weights.
TEST(ConvRunMode, CalculateTakesThePathReadPreparedFor) {
  const std::pair<int, int> modes[] = {{3, 2}, {0, 2}, {1, 2}, {2, 3}, {2, 0}, {3, 1}};
  for (bool dilated : {false, true})
    for (const auto& [read_mode, calculate_mode] : modes) {
      SCOPED_TRACE((dilated ? "dilated, read in mode " : "read in mode ") + std::to_string(read_mode) +
                   ", calculate in mode " + std::to_string(calculate_mode));
      KernelGraph g;
      Conv conv(g, dilated);
      const std::vector<float> x = sample<float>(12 * 12 * 8, 13, false);
      set_words<float>(conv.x_op, x);
      run_op(conv.w_op);
      run_op(conv.b_op);
      CPUOPBase* kernel = make_kernel(conv.y);
      {
        ScopedRunMode mode(read_mode);
        kernel->read();
      }
      {
        ScopedRunMode mode(calculate_mode);
        kernel->calculate();
      }
      EXPECT_TRUE(same_bits(words<float>(conv.y), conv.expected(x)));
    }
}

// "jst_probe": records the run mode and the dump flag it works in, then sets the process-wide
// ones to other values, and records again, on its thread and on two split tasks.
struct ProbeSeen {
  std::atomic<int> before{-1}, after{-1}, in_tasks[2] = {-1, -1};
  std::atomic<int> dump_after{-1};
  std::atomic<int> set_mode{2};
  std::atomic<bool> set_dump{false};
  // When set (before the job starts), calculate calls it after the records above.
  std::function<void()> during;
};
ProbeSeen& probe_seen() {
  static ProbeSeen seen;
  return seen;
}
class ProbeKernel : public CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    ProbeSeen& seen = probe_seen();
    CpuRunnerSettings& settings = CpuRunnerSettings::instance();
    seen.before = settings.get_run_mode();
    settings.set_run_mode(seen.set_mode.load());
    if (seen.set_dump.load()) settings.set_dump_op_output();
    seen.after = settings.get_run_mode();
    seen.dump_after = settings.get_dump_op_output() ? 1 : 0;
    if (seen.during) seen.during();
    wesk::cpu::run_task_list(2, [&seen](std::int64_t task) {
      seen.in_tasks[task] = CpuRunnerSettings::instance().get_run_mode();
    });
    float* out = output_->data_as<float>();
    for (std::uint64_t i = 0; i < output_->data_num(); ++i) out[i] = 1.0f;
  }
};

void register_probe() {
  static const bool registered = [] {
    using namespace wesk::cpu;
    CPUOPRegistry::instance().register_op(
        "jst_probe", [](const tarq::Subgraph* sg, const tarq::Op* op, CPUInputs in, CPUTensorBuffer* out) {
          return get_or_create_op<ProbeKernel>(OpInstanceCache::instance(), sg, op, std::move(in), out);
        });
    return true;
  }();
  (void)registered;
}

tarq::Op* probe_op(KernelGraph& g, tarq::Op* input) {
  return g.op("jst_probe", "p")
      .input(input)
      .attr("shape", std::vector<int>{1})
      .attr("data_type", "FLOAT32")
      .output_type("FLOAT32")
      .build();
}

// A kernel of a job that sets another run mode changes nothing for the job: the kernels after
// it (a convolution that prepares in read() for its calculate()) and the tasks it splits into
// work in the mode of the job's start, and the next job in the new one.
TEST(JobSettings, AJobWorksInTheRunModeOfItsStart) {
  register_probe();
  for (const auto& [start, set] : {std::pair{3, 2}, std::pair{2, 3}, std::pair{0, 2}, std::pair{1, 0}}) {
    SCOPED_TRACE("started in mode " + std::to_string(start) + ", set to " + std::to_string(set));
    KernelGraph g;
    Conv conv(g, false);
    tarq::Op* p = probe_op(g, conv.x_op);
    RunnerRun r(g, {p, conv.w_op, conv.b_op, conv.y});
    const std::vector<float> x = sample<float>(12 * 12 * 8, 17, false);
    r.set_input<float>(0, x);
    ProbeSeen& seen = probe_seen();
    seen.set_mode = set;
    {
      ScopedRunMode mode(start);
      ASSERT_EQ(r.run(), 0);
      EXPECT_EQ(seen.before.load(), start);
      EXPECT_EQ(seen.after.load(), start);
      EXPECT_EQ(seen.in_tasks[0].load(), start);
      EXPECT_EQ(seen.in_tasks[1].load(), start);
      EXPECT_EQ(CpuRunnerSettings::instance().get_run_mode(), set);
      const std::vector<const tarq::Tensor*> outs = r.runner().get_output_tensors();
      for (size_t o = 0; o < outs.size(); ++o)
        if (outs[o] == conv.y->get_output_tensor()) {
          EXPECT_TRUE(same_bits(r.output<float>(o), conv.expected(x)));
        }
      // The next job starts in the mode set.
      seen.set_mode = set;
      ASSERT_EQ(r.run(), 0);
      EXPECT_EQ(seen.before.load(), set);
    }
  }
}

// The settings are taken on the host's thread at execute_async: a run mode set right after
// it returns is the next job's, however late the runner's thread starts this one.
TEST(JobSettings, AJobTakesTheSettingsOfItsExecuteAsync) {
  register_probe();
  KernelGraph g;
  tarq::Op* p = probe_op(g, g.data("x", {4}, "FLOAT32"));
  RunnerRun r(g, {p});
  ProbeSeen& seen = probe_seen();
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  const int saved = settings.get_run_mode();
  for (int i = 0; i < 100; ++i) {
    const int start = i % 2 == 0 ? 2 : 0, then = 2 - start;
    seen.set_mode = then;  // the probe's own set changes nothing
    settings.set_run_mode(start);
    const std::uint32_t job = r.runner().execute_async(r.inputs(), r.outputs()).first;
    settings.set_run_mode(then);
    ASSERT_EQ(r.runner().wait(job, brelan_test::kHangGuardMs), 0);
    ASSERT_EQ(seen.before.load(), start) << "job " << i;
  }
  settings.set_run_mode(saved);
}

// A host thread that changes the run mode while another runs a conv2d and a relu after it
// (in the convolution's tasks in the direct modes) again and again: every run gives the plain
// loop's bits, whichever mode it started in.
TEST(JobSettings, RunModeChangesDuringJobsLeaveEveryResultRight) {
  constexpr int kRuns = 200;
  KernelGraph g;
  Conv conv(g, false, 32, 16);
  tarq::Op* relu = g.op("relu", "r").input(conv.y).build();
  RunnerRun r(g, {conv.w_op, conv.b_op, conv.y, relu});
  const std::vector<float> x = sample<float>(conv.inputs, 19, false);
  std::vector<float> expected = conv_ref::clamp_ref(conv.expected(x), wesk::cpu::StoreClamp::relu);
  r.set_input<float>(0, x);
  const int saved = CpuRunnerSettings::instance().get_run_mode();
  std::atomic<bool> stop{false};
  std::thread setter([&stop] {
    for (int i = 0; !stop.load(); ++i) {
      CpuRunnerSettings::instance().set_run_mode(i % 3 == 1 ? 2 : 3);
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(20);
      while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
    }
  });
  int wrong = 0;
  for (int run = 0; run < kRuns; ++run) {
    if (r.run() != 0) {
      ++wrong;
      continue;
    }
    if (!same_bits(r.output<float>(0), expected)) ++wrong;
  }
  stop = true;
  setter.join();
  CpuRunnerSettings::instance().set_run_mode(saved);
  EXPECT_EQ(wrong, 0);
}

// Dumping switched on during a job that started without it (the flag stays on for the rest
// of the process, so in an entry of its own): that job writes no dump file, the next one
// writes them.
TEST(EnvJobSettingsDump, AJobThatStartedWithoutDumpingWritesNoDump) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_job_settings_dump");
  register_probe();
  brelan_test::TempDir temp("job_settings_dump");
  temp.enter();
  KernelGraph g;
  tarq::Op* x = g.data("x", {4}, "FLOAT32");
  tarq::Op* p = probe_op(g, x);
  tarq::Op* relu = g.op("relu", "r").input(p).build();
  RunnerRun r(g, {p, relu});
  r.set_input<float>(0, std::vector<float>{1, -2, 3, -4});
  ProbeSeen& seen = probe_seen();
  seen.set_mode = CpuRunnerSettings::instance().get_run_mode();
  seen.set_dump = true;
  ASSERT_EQ(r.run(), 0);
  EXPECT_EQ(seen.dump_after.load(), 0);
  EXPECT_FALSE(std::filesystem::exists("log"));
  ASSERT_EQ(r.run(), 0);
  EXPECT_EQ(seen.dump_after.load(), 1);
  EXPECT_TRUE(std::filesystem::exists("log/diff.sh"));
  EXPECT_TRUE(std::filesystem::exists("log/" + relu->get_output_tensor()->get_name() + ".bin"));
  // Another thread changes the dump settings while jobs run: each job dumps whole, into the
  // folder of its start. The jobs start once it has set a folder, however late it starts.
  std::filesystem::create_directory("a");
  std::filesystem::create_directory("b");
  std::atomic<bool> stop{false};
  std::latch first_set(1);
  std::thread setter([&stop, &first_set] {
    CpuRunnerSettings& settings = CpuRunnerSettings::instance();
    for (int i = 0; !stop.load(); ++i) {
      settings.set_dump_dir(i % 2 == 0 ? "./a/" : "./b/");
      settings.set_dump_txt(i % 3 == 0);
      settings.set_weight_layout(0);
      if (i == 0) first_set.count_down();
      std::this_thread::yield();
    }
  });
  first_set.wait();
  for (int run = 0; run < 20; ++run) EXPECT_EQ(r.run(), 0) << run;
  stop = true;
  setter.join();
  const std::string relu_file = relu->get_output_tensor()->get_name() + ".bin";
  EXPECT_TRUE(std::filesystem::exists("a/" + relu_file) || std::filesystem::exists("b/" + relu_file));
  for (const char* dir : {"a/", "b/"})
    if (std::filesystem::exists(std::string(dir) + relu_file)) {
      EXPECT_TRUE(std::filesystem::exists(std::string(dir) + "diff.sh")) << dir;
    }
}

// The dump folder and both dump switches changed during a dumping job (by its first kernel,
// so surely while it runs): the job dumps every op into the folder of its start by the
// switches of its start, and leaves nothing in the other folder. Dumping stays on once set:
// a process of its own.
TEST(EnvJobSettingsDumpFiles, AJobDumpsByTheSettingsOfItsStart) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_kernel_env_job_settings_dump_files");
  register_probe();
  brelan_test::TempDir temp("job_settings_dump_files");
  temp.enter();
  namespace fs = std::filesystem;
  KernelGraph g;
  tarq::Op* p = probe_op(g, g.data("x", {4}, "FLOAT32"));
  tarq::Op* relu = g.op("relu", "r").input(p).build();
  RunnerRun r(g, {p, relu});
  const std::string p_file = wesk::cpu::to_dump_file_name(p->get_output_tensor()->get_name());
  const std::string r_file = wesk::cpu::to_dump_file_name(relu->get_output_tensor()->get_name());
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  settings.set_dump_op_output();
  ProbeSeen& seen = probe_seen();
  seen.set_mode = settings.get_run_mode();
  struct Dump {
    const char* dir;
    bool bin, txt;
  };
  const struct {
    Dump start, during;
    std::vector<std::string> files;  // in the start's folder; the other stays empty
  } cases[] = {
      {{"a", true, false}, {"b", false, true}, {"diff.sh", p_file + ".bin", r_file + ".bin"}},
      {{"b", false, true}, {"a", true, false}, {"diff.sh", p_file + ".txt", r_file + ".txt"}},
      {{"a", true, true},
       {"b", false, false},
       {"diff.sh", p_file + ".bin", p_file + ".txt", r_file + ".bin", r_file + ".txt"}},
      {{"b", false, false}, {"a", true, true}, {"diff.sh"}},
  };
  auto set = [&settings](const Dump& d) {
    settings.set_dump_dir("./" + std::string(d.dir) + "/");
    settings.set_dump_bin(d.bin);
    settings.set_dump_txt(d.txt);
  };
  auto listing = [](const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("started in ") + c.start.dir + (c.start.bin ? ", binary" : "") +
                 (c.start.txt ? ", text" : ""));
    for (const char* dir : {"a", "b"}) {
      fs::remove_all(dir);
      fs::create_directory(dir);
    }
    set(c.start);
    seen.during = [&set, &c] { set(c.during); };
    ASSERT_EQ(r.run(), 0);
    seen.during = nullptr;
    std::vector<std::string> expected = c.files;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing(c.start.dir), expected);
    EXPECT_EQ(listing(c.during.dir), std::vector<std::string>{});
  }
  settings.set_dump_dir("./log/");
  settings.set_dump_bin(true);
  settings.set_dump_txt(false);
}

}  // namespace
