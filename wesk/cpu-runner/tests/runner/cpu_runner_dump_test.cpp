// Dumping, once switched on, stays on for the process: these suites run in a process of
// their own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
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
using wesk::cpu::CPURunner;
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

namespace {

// The line a dumping job adds to the compare script for a "fix" op.
std::string compare_line(const tarq::Op* fix) {
  const std::string name = wesk::cpu::to_dump_file_name(fix->get_output_tensor()->get_name());
  return "diff ./" + name + ".fix.bin ${GOLDEN_PATH}/" + name + ".bin\n";
}

}  // namespace

// A dumping job whose kernel runs another runner's dumping job (over ops of its own) and
// waits for it: both end, and the compare script, started afresh by the inner job, holds
// the line of each, whole.
TEST(EnvCpuRunnerDump, ADumpingJobRunsAnotherRunnersDumpingJobInside) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump_nested");
  temp.enter();
  register_hook_kernel();
  wesk::cpu::CpuRunnerSettings::instance().set_dump_op_output();
  TestGraph g;
  tarq::Op* inner_fix = g.fix("qi", g.data("x", {2}));
  tarq::Op* hook = g.op("jwt_hook", "hook", {g.data("y", {2})}, {2});
  tarq::Op* outer_fix = g.fix("qo", hook);
  CPURunner inner(g.cpu_subgraph({inner_fix}, "inner"), nullptr);
  CPURunner outer(g.cpu_subgraph({hook, outer_fix}, "outer"), nullptr);
  std::atomic<int> inner_status{-2};
  set_hooks(hook, {nullptr, [&] { inner_status = run_job(inner); }});
  int outer_status = -2;
  ends("a dumping job that runs another runner's dumping job", [&] { outer_status = run_job(outer); });
  set_hooks(hook, {});
  EXPECT_EQ(outer_status, 0);
  EXPECT_EQ(inner_status.load(), 0);
  EXPECT_EQ(read_file("log/diff.sh"),
            wesk::cpu::diff_script_header() + compare_line(inner_fix) + compare_line(outer_fix));
}

// Dumping jobs of runners that share no op, on several threads at once, into one folder:
// long jobs of many "fix" ops add their lines to the compare script while a short job starts
// it afresh again and again, and after each short job the script is its header and whole
// lines (the last one maybe still being written). The lines are longer than the header: a
// header written over a line added after the script was cut would leave the line's tail.
TEST(EnvCpuRunnerDump, DumpingJobsOnSeveralThreadsLeaveWholeLines) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump_lines");
  temp.enter();
  wesk::cpu::CpuRunnerSettings::instance().set_dump_op_output();
  constexpr int kLong = 3, kFixOps = 2000;
  const std::string& header = wesk::cpu::diff_script_header();
  std::set<std::string> lines;
  // A runner over `count` "fix" ops of a graph of its own, their lines known.
  auto runner_of = [&](char letter, int count) {
    TestGraph g;
    tarq::Op* x = g.data("x", {4});
    std::vector<tarq::Op*> fixes;
    for (int i = 0; i < count; ++i) {
      fixes.push_back(g.fix("q" + std::to_string(i), x));
      fixes.back()->get_output_tensor()->rename(std::string(header.size() / 2, letter) + "x" + std::to_string(i));
      lines.insert(compare_line(fixes.back()));
    }
    return std::make_unique<CPURunner>(g.cpu_subgraph(fixes, "lines"), nullptr);
  };
  std::vector<std::unique_ptr<CPURunner>> long_runners;
  for (int r = 0; r < kLong; ++r) long_runners.push_back(runner_of(static_cast<char>('a' + r), kFixOps));
  std::unique_ptr<CPURunner> short_runner = runner_of('s', 1);
  ASSERT_GT(lines.begin()->size(), header.size());

  // Whether the script is the header and whole lines, the last one maybe cut short.
  auto whole = [&](const std::string& script) {
    if (script.compare(0, header.size(), header) != 0) return false;
    for (size_t at = header.size(); at < script.size();) {
      const size_t end = script.find('\n', at);
      if (end == std::string::npos) {
        const std::string rest = script.substr(at);
        return std::any_of(lines.begin(), lines.end(), [&rest](const std::string& l) { return l.rfind(rest, 0) == 0; });
      }
      if (lines.count(script.substr(at, end + 1 - at)) == 0) return false;
      at = end + 1;
    }
    return true;
  };

  std::atomic<int> started{0}, ended{0}, failed{0};
  std::vector<std::thread> threads;
  for (auto& runner : long_runners)
    threads.emplace_back([&, runner = runner.get()] {
      const std::uint32_t job = runner->execute_async(runner->get_inputs(), runner->get_outputs()).first;
      ++started;
      if (runner->wait(job, 0) != 0) ++failed;
      ++ended;
    });
  // From here on only the short jobs start the script afresh.
  while (started.load() < kLong) std::this_thread::yield();
  int short_jobs = 0, torn = 0;
  std::string last_torn;
  while (ended.load() < kLong) {
    if (run_job(*short_runner) != 0) ++failed;
    ++short_jobs;
    const std::string script = read_file("log/diff.sh");
    if (!whole(script)) {
      ++torn;
      last_torn = script;
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(torn, 0) << "of " << short_jobs << " scripts, as " << last_torn.substr(header.size(), 200);
  EXPECT_TRUE(whole(read_file("log/diff.sh")));
}

// Dumping jobs of runners that share no op, started at once into a folder none made yet:
// each makes the folder or finds it made by another meanwhile, and none logs an error.
// Round after round, each into a new folder.
TEST(EnvCpuRunnerDump, JobsStartedAtOnceIntoANewFolderLogNoError) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump_folders");
  temp.enter();
  wesk::cpu::CpuRunnerSettings& settings = wesk::cpu::CpuRunnerSettings::instance();
  settings.set_dump_op_output();
  constexpr int kRunners = 4, kRounds = 300;
  std::vector<std::unique_ptr<CPURunner>> runners;
  for (int r = 0; r < kRunners; ++r) {
    TestGraph g;
    runners.push_back(std::make_unique<CPURunner>(g.cpu_subgraph({g.op("identity", "id", {g.data("x", {2})}, {2})}), nullptr));
  }
  const std::string dump_dir = settings.get_dump_dir();
  std::atomic<int> failed{0};
  testing::internal::CaptureStderr();
  for (int round = 0; round < kRounds; ++round) {
    settings.set_dump_dir("round" + std::to_string(round) + "/");
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (auto& runner : runners)
      threads.emplace_back([&ready, &failed, runner = runner.get()] {
        ++ready;
        while (ready.load() < kRunners) std::this_thread::yield();
        if (run_job(*runner) != 0) ++failed;
      });
    for (std::thread& t : threads) t.join();
  }
  const std::string log = testing::internal::GetCapturedStderr();
  settings.set_dump_dir(dump_dir);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(log.find("mkdir error"), std::string::npos) << log.substr(0, 2000);
  for (int round = 0; round < kRounds; ++round)
    EXPECT_TRUE(fs::is_regular_file("round" + std::to_string(round) + "/diff.sh")) << round;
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
    return g.fix(name, g.constant_of<float>(name + "_w", shape, "FLOAT32", weights));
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

namespace {

// "dmp_folder_check": finds, for each tensor of `folder_check_tensors`, the dump folders of
// `folder_check_folders` whose dump of it holds the kernel's input (one float, the job's
// own), then copies the input to its output. A job whose dumps are not all in one folder, or
// not all there, is counted in `folder_check_split`.
std::vector<std::string> folder_check_folders, folder_check_tensors;
std::atomic<int> folder_check_split{0}, folder_check_jobs{0};
class FolderCheckKernel : public wesk::cpu::CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void calculate() override {
    const float value = inputs_.at("input").at(0)->data_as<float>()[0];
    const std::string own(reinterpret_cast<const char*>(&value), sizeof(value));
    std::set<std::string> holding;
    int found = 0;
    for (const std::string& tensor : folder_check_tensors)
      for (const std::string& folder : folder_check_folders)
        if (read_file(folder + tensor + ".bin") == own) {
          holding.insert(folder);
          ++found;
        }
    if (holding.size() != 1 || found != static_cast<int>(folder_check_tensors.size())) ++folder_check_split;
    ++folder_check_jobs;
    output_->data_as<float>()[0] = value;
  }
};

}  // namespace

// Two threads start dumping jobs of one runner again and again while a third switches the
// dump folder between two: a job keeps the settings it took, also where the other thread's
// start comes while it is under way (and waits for it), so all its dumps, each holding the
// job's own input, go into one folder. The last kernel of each job looks at both folders.
TEST(EnvCpuRunnerDump, EachJobDumpsIntoOneFolderWhileTheFolderChanges) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump_runs");
  brelan_test::TempDir temp("cpu_runner_dump_switched");
  temp.enter();
  register_cached_kernel<FolderCheckKernel>("dmp_folder_check");
  register_hook_kernel();
  wesk::cpu::CpuRunnerSettings& settings = wesk::cpu::CpuRunnerSettings::instance();
  settings.set_dump_op_output();
  constexpr int kCopies = 16, kJobs = 100;
  TestGraph g;
  tarq::Op* x = g.data("x", {1});
  // Copies of the input, each dumped, with a pause after the first: a moment for the other
  // thread's start to come while the job is under way, one of its dumps written. Nothing
  // depends on it but how surely a fault shows.
  tarq::Op* pause = nullptr;
  std::vector<tarq::Op*> ops;
  folder_check_tensors.clear();
  for (int at = 0; at <= kCopies; ++at) {
    tarq::Op* last = ops.empty() ? x : ops.back();
    tarq::Op* op =
        at == 1 ? g.op("jwt_hook", "pause", {last}, {1}) : g.op("identity", "id" + std::to_string(at), {last}, {1});
    if (at == 1) pause = op;
    ops.push_back(op);
    folder_check_tensors.push_back(wesk::cpu::to_dump_file_name(ops.back()->get_output_tensor()->get_name()));
  }
  set_hooks(pause, {nullptr, [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }});
  tarq::Op* check = g.op("dmp_folder_check", "check", {ops.back()}, {1});
  ops.push_back(check);
  CPURunner runner(g.cpu_subgraph(ops, "switched"), nullptr);
  folder_check_folders = {"da/", "db/"};
  folder_check_split = folder_check_jobs = 0;
  const std::string dump_dir = settings.get_dump_dir();
  settings.set_dump_dir(folder_check_folders[0]);
  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  ends("dumping jobs of one runner from two threads while the folder changes", [&] {
    // It sleeps a little between its changes: one that only yields keeps one folder for a
    // whole time slice of a busy core.
    std::thread switcher([&] {
      for (int i = 0; !stop.load(); ++i) {
        settings.set_dump_dir(folder_check_folders[static_cast<size_t>(i % 2)]);
        std::this_thread::sleep_for(std::chrono::microseconds(20));
      }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
      threads.emplace_back([&, t] {
        wesk::cpu::CPUTensorBuffer in(x, x->get_output_tensor());
        wesk::cpu::CPUTensorBuffer out(check, check->get_output_tensor());
        for (int job = 0; job < kJobs; ++job) {
          // Every job's input is its own.
          const float value = static_cast<float>(1 + t * kJobs + job);
          put_floats(&in, {value});
          if (runner.wait(runner.execute_async({&in}, {&out}).first, 0) != 0) ++wrong;
        }
      });
    for (std::thread& t : threads) t.join();
    stop = true;
    switcher.join();
  });
  settings.set_dump_dir(dump_dir);
  clear_hooks({pause});
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(folder_check_jobs.load(), 2 * kJobs);
  EXPECT_EQ(folder_check_split.load(), 0) << "of " << folder_check_jobs.load() << " jobs";
}
