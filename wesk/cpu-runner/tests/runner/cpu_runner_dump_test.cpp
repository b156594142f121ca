// Dumping, once switched on, stays on for the process: these suites run in a process of
// their own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/temp_dir.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "runner_test_util.h"
#include "test_kernels.h"

using namespace runner_test;
namespace fs = std::filesystem;

namespace {

struct Result {
  int status;
  std::string out;
};

// Runs a shell command in `dir` and returns its exit status and standard output.
Result run_in(const fs::path& dir, const std::string& command) {
  const std::string line = "cd '" + dir.string() + "' && " + command;
  FILE* pipe = popen(line.c_str(), "r");
  Result result{-1, ""};
  if (pipe == nullptr) return result;
  char chunk[256];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) result.out.append(chunk, n);
  const int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

}  // namespace

TEST(EnvCpuRunnerDump, DumpingRunsWriteTheCompareScriptAndOutputs) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump");
  temp.enter();
  const fs::path work = temp.path();

  TestGraph g;
  tarq::Op* x = g.data("x", {3});
  tarq::Op* id = g.op("identity", "id", {x}, {3});
  tarq::Subgraph* sg = g.cpu_subgraph({id});
  auto on = tarq::Attrs::create();
  on->set_attr("dump_op_output", true);
  std::unique_ptr<wesk::RunnerExt> runner = wesk::RunnerExt::create_runner(sg, on.get());
  ASSERT_TRUE(wesk::cpu::CpuRunnerSettings::instance().get_dump_op_output());
  // false afterwards leaves dumping on.
  auto off = tarq::Attrs::create();
  off->set_attr("dump_op_output", false);
  std::unique_ptr<wesk::RunnerExt> second = wesk::RunnerExt::create_runner(sg, off.get());
  EXPECT_TRUE(wesk::cpu::CpuRunnerSettings::instance().get_dump_op_output());

  put_floats(runner->get_inputs()[0], {1, 2, 3});
  EXPECT_EQ(runner->wait(runner->execute_async(runner->get_inputs(), runner->get_outputs()).first, 0), 0);
  const fs::path log = work / "log";
  ASSERT_TRUE(fs::is_directory(log));
  EXPECT_EQ(read_file((log / "diff.sh").string()), wesk::cpu::diff_script_header());
  ASSERT_TRUE(fs::exists(log / "id.bin"));
  EXPECT_EQ(fs::file_size(log / "id.bin"), 12u);

  // The script against a golden folder.
  const fs::path golden = work / "golden";
  fs::create_directory(golden);
  fs::copy_file(log / "id.bin", golden / "id.bin");
  Result r = run_in(log, "bash ./diff.sh ../golden");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "All same!\n");
  r = run_in(log, "GOLDEN_PATH=../golden bash ./diff.sh");
  EXPECT_EQ(r.out, "All same!\n");

  write_text(golden / "id.bin", std::string(12, 'x'));
  r = run_in(log, "bash ./diff.sh ../golden");
  EXPECT_EQ(r.out, "id.bin is diff\n");
  write_text(golden / "id.bin", "short");
  r = run_in(log, "bash ./diff.sh ../golden");
  EXPECT_EQ(r.out, "The size of id.bin not match!\n");

  r = run_in(log, "unset GOLDEN_PATH; bash ./diff.sh");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "param error! pls set GOLDEN_PATH env or use: ./diff.sh {golden_path}\n./diff.sh {golden_path}\n");
  r = run_in(log, "bash ./diff.sh a b");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "param error! pls set GOLDEN_PATH env or use: ./diff.sh {golden_path}\n");

  // Every run starts the script afresh and makes the folder again.
  fs::remove_all(log);
  EXPECT_EQ(runner->wait(runner->execute_async(runner->get_inputs(), runner->get_outputs()).first, 0), 0);
  EXPECT_EQ(read_file((log / "diff.sh").string()), wesk::cpu::diff_script_header());

  runner.reset();
  second.reset();
}

// Dumping jobs write into one compare script: those of runners that share no op still
// take turns.
TEST(EnvCpuRunnerDump, JobsThatDumpTakeTurns) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump_turns");
  temp.enter();
  register_test_kernels();
  SlowState& slow = slow_state();
  slow.sleep_ms = 30;
  TestGraph one, two;
  auto on = tarq::Attrs::create();
  on->set_attr("dump_op_output", true);
  std::unique_ptr<wesk::RunnerExt> first =
      wesk::RunnerExt::create_runner(one.cpu_subgraph({one.op("crt_slow", "s", {one.data("x", {2})}, {2})}), on.get());
  std::unique_ptr<wesk::RunnerExt> second =
      wesk::RunnerExt::create_runner(two.cpu_subgraph({two.op("crt_slow", "t", {two.data("y", {2})}, {2})}), on.get());
  slow.most_inside = 0;
  std::atomic<int> failed{0};
  auto jobs = [&failed](wesk::RunnerExt* runner) {
    for (int i = 0; i < 3; ++i)
      if (runner->wait(runner->execute_async(runner->get_inputs(), runner->get_outputs()).first, 0) != 0) ++failed;
  };
  std::thread a(jobs, first.get()), b(jobs, second.get());
  a.join();
  b.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(slow.most_inside.load(), 1);
}

// A dumping job over "fix" ops that read constant weights, in the weight layout the host
// set: "hwio" is written reordered (h, w, i, o); weights of another rank have no such order
// and fail their job with the text, and the process and the runner go on.
TEST(EnvCpuRunnerDump, JobsDumpWeightsInTheLayoutSet) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump_weights");
  temp.enter();
  wesk::cpu::CpuRunnerSettings& settings = wesk::cpu::CpuRunnerSettings::instance();
  TestGraph g;
  // Fix point 0: the fix words are the weights.
  auto fix_over = [&g](const std::string& name, const std::vector<int>& shape, const std::vector<float>& weights) {
    tarq::Op* w = g.constant_of<float>(name + "_w", shape, "FLOAT32", weights);
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("fix_point", 0);
    attrs->set_attr("bit_width", 8);
    attrs->set_attr("round_mode", std::string("STD_ROUND"));
    attrs->set_attr("if_signed", true);
    return g.get()->add_op(name, "fix", std::move(attrs), {{"input", {w}}});
  };
  tarq::Op* conv_w = fix_over("cw", {2, 1, 2, 2}, {0, 1, 2, 3, 10, 11, 12, -13});
  tarq::Op* dense_w = fix_over("dw", {2, 3}, {1, 2, 3, 4, 5, 6});
  auto on = tarq::Attrs::create();
  on->set_attr("dump_op_output", true);
  std::unique_ptr<wesk::RunnerExt> conv = wesk::RunnerExt::create_runner(g.cpu_subgraph({conv_w}, "conv"), on.get());
  std::unique_ptr<wesk::RunnerExt> dense = wesk::RunnerExt::create_runner(g.cpu_subgraph({dense_w}, "dense"), on.get());
  auto job = [](wesk::RunnerExt* runner) {
    return runner->wait(runner->execute_async(runner->get_inputs(), runner->get_outputs()).first, 0);
  };
  auto fix_dump = [](const tarq::Op* op, const std::string& layout) {
    const std::string text = read_file("log/" + wesk::cpu::to_dump_file_name(op->get_output_tensor()->get_name()) +
                                       ".fix." + layout + ".bin");
    return std::vector<unsigned char>(text.begin(), text.end());
  };

  settings.set_weight_layout(1);
  EXPECT_EQ(job(conv.get()), 0);
  EXPECT_EQ(fix_dump(conv_w, "hwio"), (std::vector<unsigned char>{0, 10, 1, 11, 2, 12, 3, 0xF3}));
  testing::internal::CaptureStderr();
  EXPECT_EQ(job(dense.get()), -1);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("CPU runner job failed: cannot dump the weights of dw as hwio: their shape has 2 dimensions"),
            std::string::npos)
      << log;
  settings.set_weight_layout(0);
  EXPECT_EQ(job(dense.get()), 0);
  EXPECT_EQ(fix_dump(dense_w, "ohwi"), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(job(conv.get()), 0);
  EXPECT_EQ(fix_dump(conv_w, "ohwi"), (std::vector<unsigned char>{0, 1, 2, 3, 10, 11, 12, 0xF3}));
}
