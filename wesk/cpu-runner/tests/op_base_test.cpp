#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "brelan_test/temp_dir.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_test_util.h"
#include "cpu_util.h"
#include "brelan_test/sanitizers.h"

using namespace wesk::cpu;
using cpu_test::escape_regex;

namespace {

// out = 2 * input + 1 (float), with counters of what the runner called.
class AffineKernel : public CPUOPBase {
 public:
  AffineKernel(const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output)
      : CPUOPBase(subgraph, op, std::move(inputs), output) {
    ++constructed;
  }
  ~AffineKernel() override { ++destroyed; }

  void read() override {
    ++reads;
    in_ = inputs_.at("input").at(0)->data_as<float>();
    out_ = output_->data_as<float>();
  }
  void calculate() override {
    for (std::uint64_t i = 0; i < output_->data_num(); ++i) out_[i] = 2 * in_[i] + 1;
  }
  std::int64_t get_workload() override {
    workload_ = static_cast<std::int64_t>(output_->data_num()) * 2;
    return workload_;
  }

  std::int32_t min() const { return data_min_; }
  std::int32_t max() const { return data_max_; }
  bool is_signed() const { return is_signed_; }
  const std::string& round_mode() const { return round_mode_; }
  CPUTensorBuffer* output() const { return output_; }
  const CPUInputs& inputs() const { return inputs_; }

  static inline int constructed = 0;
  static inline int destroyed = 0;
  static inline int reads = 0;

 private:
  const float* in_ = nullptr;
  float* out_ = nullptr;
};

// A pass that drives each kernel like the runner's run pass.
class DriveVisitor : public CPUOPVisitor {
 public:
  void visit(CPUOPBase* op) override {
    add_total_workload(op->get_workload());
    op->read();
    op->calculate();
    op->write();
  }
};

const bool affine_registered = [] {
  CPUOPRegistry::instance().register_op(
      "ct_affine", [](const tarq::Subgraph* subgraph, const tarq::Op* op, CPUInputs inputs, CPUTensorBuffer* output) {
        return get_or_create_op<AffineKernel>(OpInstanceCache::instance(), subgraph, op, std::move(inputs), output);
      });
  return true;
}();

}  // namespace

TEST(CpuOpRegistry, RegistrationAndLookUp) {
  ASSERT_TRUE(affine_registered);
  auto& registry = CPUOPRegistry::instance();
  EXPECT_TRUE(registry.has_op("ct_affine"));
  EXPECT_FALSE(registry.has_op("ct_never_registered"));
  EXPECT_DEATH(registry.register_op("ct_affine", RegFunc()),
               escape_regex("Check failed: regfunc_.find(op_type) == regfunc_.end() , Found ct_affine"));
  EXPECT_DEATH(registry.get_op_func("ct_never_registered"),
               escape_regex("Check failed: regfunc_.find(op_type) != regfunc_.end() , Err: Not found "
                            "ct_never_registered register func!"));
}

// Kernels and buffers are kept per op address: once the op is gone they must be too, or a
// later op that lands at the same address would be handed a stale kernel and buffer.
TEST(CpuOpRegistry, AKernelAndItsBuffersGoWithTheirOps) {
  auto& pool = CPUTensorBufferPool::instance();
  auto& cache = OpInstanceCache::instance();
  const tarq::Op* gone_x = nullptr;
  const tarq::Op* gone_y = nullptr;
  const tarq::Tensor* gone_tensor = nullptr;
  const int destroyed = AffineKernel::destroyed;
  {
    cpu_test::TestGraph g;
    tarq::Op* x = g.node("x", {2});
    tarq::Op* y = g.node("y", {2}, "FLOAT32", {x}, "ct_affine");
    CPUInputs inputs{{"input", {pool.get_or_create(x)}}};
    CPUOPBase* kernel = CPUOPRegistry::instance().get_op_func("ct_affine")(g.root(), y, inputs, pool.get_or_create(y));
    ASSERT_EQ(cache.find(y), kernel);
    gone_x = x;
    gone_y = y;
    gone_tensor = y->get_output_tensor();
  }
  EXPECT_EQ(AffineKernel::destroyed, destroyed + 1);
  // Only the addresses are looked up; nothing is dereferenced.
  EXPECT_EQ(cache.find(gone_y), nullptr);
  EXPECT_EQ(pool.find(gone_y), nullptr);
  EXPECT_EQ(pool.find(gone_x), nullptr);
  EXPECT_THROW(pool.at(gone_tensor), std::out_of_range);
  // New ops start without state, wherever they land.
  cpu_test::TestGraph fresh;
  for (int i = 0; i < 16; ++i) {
    tarq::Op* op = fresh.node("n" + std::to_string(i), {2});
    EXPECT_EQ(cache.find(op), nullptr);
    EXPECT_EQ(pool.find(op), nullptr);
  }
}

TEST(CpuOpRegistry, KernelCreatedThroughTheCacheRunsOnCpuBuffers) {
  // The dump folder is relative: a private working folder, so that what the run leaves
  // there (and nothing else) is seen, wherever the program was started.
  brelan_test::TempDir work("cpu_op_base_run");
  work.enter();
  cpu_test::TestGraph g;
  tarq::Op* x = g.node("x", {2, 3});
  tarq::Op* y = g.node("y", {2, 3}, "FLOAT32", {x}, "ct_affine");
  auto& pool = CPUTensorBufferPool::instance();
  CPUInputs inputs{{"input", {pool.get_or_create(x)}}};
  CPUTensorBuffer* out = pool.get_or_create(y);

  const int constructed = AffineKernel::constructed, destroyed = AffineKernel::destroyed;
  RegFunc factory = CPUOPRegistry::instance().get_op_func(y->get_type());
  CPUOPBase* kernel = factory(g.root(), y, inputs, out);
  ASSERT_NE(kernel, nullptr);
  EXPECT_EQ(OpInstanceCache::instance().find(y), kernel);

  // A second factory call builds (and drops) another kernel but returns the first one,
  // with the first call's buffers.
  cpu_test::TestGraph other;
  tarq::Op* z = other.node("z", {2, 3});
  CPUTensorBuffer other_out(z, z->get_output_tensor());
  CPUOPBase* again = factory(g.root(), y, {{"input", {&other_out}}}, &other_out);
  EXPECT_EQ(again, kernel);
  EXPECT_EQ(AffineKernel::constructed, constructed + 2);
  EXPECT_EQ(AffineKernel::destroyed, destroyed + 1);
  EXPECT_EQ(static_cast<AffineKernel*>(kernel)->output(), out);

  const float in[] = {0, 1, 2, -1, -2, 0.5f};
  pool.get_or_create(x)->copy_in(in, sizeof(in));
  take_total_workload();
  DriveVisitor visitor;
  const int reads = AffineKernel::reads;
  kernel->accept(&visitor);
  kernel->accept(&visitor);
  EXPECT_EQ(AffineKernel::reads, reads + 2);
  EXPECT_EQ(take_total_workload(), 24);
  EXPECT_EQ(take_total_workload(), 0);
  float result[6] = {};
  out->copy_out(result, sizeof(result));
  EXPECT_EQ(std::vector<float>(result, result + 6), (std::vector<float>{1, 3, 5, -1, -3, 2}));
  // Without the dump flag the default write writes no file.
  EXPECT_FALSE(CpuRunnerSettings::instance().get_dump_op_output());
  EXPECT_FALSE(std::filesystem::exists(CpuRunnerSettings::instance().get_dump_dir() + "y.bin"));
}

TEST(CpuOpBase, OutputRangesAndRoundMode) {
  cpu_test::TestGraph g;
  const struct {
    const char* type;
    std::uint32_t min;
    std::uint32_t max;
    bool is_signed;
  } cases[] = {
      {"INT8", 0xFFFFFF80u, 127, true},
      {"UINT8", 0, 255, false},
      {"XINT16", 0xFFFF8000u, 32767, true},
      {"XUINT4", 0, 15, false},
      {"INT32", 0x80000000u, 0x7FFFFFFFu, true},
      {"FLOAT32", 0xFF7FFFFFu, 0x7F7FFFFFu, true},
      {"BFLOAT16", 0xFF7F0000u, 0x7F7F0000u, false},
      {"FLOAT16", 0xFBFF0000u, 0x7BFF0000u, true},
      // The double instances clamp into the 32-bit range, not into [0, 0].
      {"FLOAT64", 0x80000000u, 0x7FFFFFFFu, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    tarq::Op* op = g.node("r" + std::to_string(i++), {1}, c.type);
    CPUTensorBuffer* none = nullptr;
    AffineKernel kernel(g.root(), op, {}, none);
    EXPECT_EQ(static_cast<std::uint32_t>(kernel.min()), c.min) << c.type;
    EXPECT_EQ(static_cast<std::uint32_t>(kernel.max()), c.max) << c.type;
    EXPECT_EQ(kernel.is_signed(), c.is_signed) << c.type;
    EXPECT_EQ(kernel.round_mode(), "KVU_ROUND") << c.type;
  }
  tarq::Op* rounded = g.node("rounded", {1}, "INT8");
  rounded->get_output_tensor()->set_attr("round_mode", std::string("PY3_ROUND"));
  AffineKernel kernel(g.root(), rounded, {}, nullptr);
  EXPECT_EQ(kernel.round_mode(), "PY3_ROUND");
}

TEST(CpuOpBase, DefaultsDoNothing) {
  struct Plain : CPUOPBase {
    using CPUOPBase::CPUOPBase;
    void calculate() override {}
  };
  cpu_test::TestGraph g;
  tarq::Op* op = g.node("plain", {2});
  std::unique_ptr<CPUOPBase> kernel(new Plain(g.root(), op, {}, nullptr));
  kernel->print_param();
  kernel->check_param();
  kernel->read();
  kernel->write();
  EXPECT_EQ(kernel->get_workload(), 0);
}

TEST(CpuSettings, Defaults) {
  CpuRunnerSettings settings("./config/config.txt");
  EXPECT_EQ(settings.get_config_path(), "./config/config.txt");
  EXPECT_EQ(settings.get_run_mode(), 3);
  EXPECT_TRUE(settings.get_dump_bin());
  EXPECT_FALSE(settings.get_dump_txt());
  EXPECT_EQ(settings.get_weight_layout(), 0);
  EXPECT_FALSE(settings.get_dump_op_output());
  EXPECT_EQ(settings.get_dump_dir(), "./log/");
  settings.set_dump_op_output();
  EXPECT_TRUE(settings.get_dump_op_output());
  EXPECT_EQ(&CpuRunnerSettings::instance(), &CpuRunnerSettings::instance("./other.txt"));
  EXPECT_EQ(CpuRunnerSettings::instance().get_config_path(), "./config/config.txt");
}

// A host may make settings objects of its own and let them go, more than a few, and use
// their memory for its own data since: a later fork is not disturbed by them (it neither
// stops the process nor waits on a lock in the host's data, nor writes into it).
TEST(CpuSettings, ObjectsOfAHostsOwnLeaveLaterForksAlone) {
  if (brelan_test::kThreadSanitizer) GTEST_SKIP() << "ThreadSanitizer fails a child forked while another thread runs";
  // In a process of its own, which the fork may stop or hang: its parent sees it.
  const pid_t scenario = ::fork();
  ASSERT_GE(scenario, 0);
  if (scenario == 0) {
    ::alarm(brelan_test::kHangGuard.count());
    {
      CpuRunnerSettings on_stack("./config/config.txt");
      on_stack.set_dump_dir(std::string(80, 's') + "/");
    }
    for (int i = 0; i < 40; ++i) {
      auto own = std::make_unique<CpuRunnerSettings>("./config/config.txt");
      own->set_dump_dir(std::string(80, 'h') + "/");
    }
    // The freed blocks back in the host's hands: tables of ones and of zeros.
    std::vector<std::unique_ptr<std::vector<int>>> reused;
    for (int i = 0; i < 64; ++i)
      reused.push_back(std::make_unique<std::vector<int>>(sizeof(CpuRunnerSettings) / sizeof(int), i % 2));
    for (int round = 0; round < 3; ++round) {
      const pid_t child = ::fork();
      if (child < 0) ::_exit(2);
      if (child == 0) ::_exit(0);
      int status = 0;
      if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ::_exit(3);
    }
    for (size_t i = 0; i < reused.size(); ++i)
      for (int value : *reused[i])
        if (value != static_cast<int>(i % 2)) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(scenario, &status, 0), scenario);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A host may set the dump folder on one thread while others read it: every read is one of
// the two folders set, whole. The setter alternates them without a pause until the readers
// have read for a second; the folders are too long to sit inside the string, and of two
// lengths, so a read beside an assignment would copy a buffer and a length from apart.
TEST(CpuSettings, TheDumpFolderIsReadWholeWhileAnotherThreadSetsIt) {
  constexpr int kReaders = 2;
  // Long enough for a one-core machine to switch threads often meanwhile.
  constexpr std::chrono::milliseconds kReading{1000};
  CpuRunnerSettings& settings = CpuRunnerSettings::instance();
  const std::string saved = settings.get_dump_dir();
  const std::string folders[] = {"./" + std::string(200, 'a') + "/", "./" + std::string(333, 'b') + "/"};
  settings.set_dump_dir(folders[0]);
  std::atomic<int> reading{kReaders};
  std::atomic<std::int64_t> sets{0};
  std::thread setter([&] {
    for (int i = 1; reading.load() > 0; ++i) {
      settings.set_dump_dir(folders[i % 2]);
      ++sets;
    }
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  std::string last[kReaders];
  for (int r = 0; r < kReaders; ++r)
    readers.emplace_back([&, r] {
      // The reads start once the setter runs.
      while (sets.load() == 0) std::this_thread::yield();
      const auto until = std::chrono::steady_clock::now() + kReading;
      for (int i = 0; i % 1024 != 0 || std::chrono::steady_clock::now() < until; ++i) {
        const std::string dir = settings.get_dump_dir();
        if (dir != folders[0] && dir != folders[1]) {
          ++wrong;
          last[r] = dir;
        }
      }
      --reading;
    });
  for (std::thread& t : readers) t.join();
  setter.join();
  settings.set_dump_dir(saved);
  EXPECT_EQ(wrong.load(), 0) << last[0].substr(0, 40) << " " << last[1].substr(0, 40);
}

// The weight layout is 0 or 1: another value is refused with its text, and the setting
// stays what it was.
TEST(CpuSettings, TheWeightLayoutTakesZeroAndOneOnly) {
  CpuRunnerSettings settings("./config/config.txt");
  for (const int before : {1, 0}) {
    settings.set_weight_layout(before);
    EXPECT_EQ(settings.get_weight_layout(), before);
    for (const int refused : {2, -1, 7}) {
      SCOPED_TRACE(std::to_string(before) + " then " + std::to_string(refused));
      try {
        settings.set_weight_layout(refused);
        ADD_FAILURE() << "taken";
      } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), "CpuRunnerSettings::set_weight_layout: " + std::to_string(refused) +
                                             " is no weight layout (0 \"ohwi\" or 1 \"hwio\")");
      }
      EXPECT_EQ(settings.get_weight_layout(), before);
    }
  }
}

namespace {

// Pads its input into a scratch block on every read, as the convolution kernels do.
class ScratchKernel : public CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  void read() override {
    padded_ = scratch_.take<float>(0, output_->data_num() + 2);
    columns_ = scratch_.take<float>(1, 64 + reads_++);  // a size that changes per run
  }
  void calculate() override {
    padded_[0] = 0;
    columns_[0] = 0;
  }

 private:
  float* padded_ = nullptr;
  float* columns_ = nullptr;
  int reads_ = 0;
};

}  // namespace

TEST(CpuOpBase, ReadReturnsThePreviousScratchBlocks) {
  cpu_test::TestGraph g;
  tarq::Op* op = g.node("scratchy", {8});
  CPUTensorBuffer out(op, op->get_output_tensor());
  auto& pool = AlignedBufferPool::instance();
  const auto before = pool.outstanding();
  {
    std::unique_ptr<CPUOPBase> kernel(new ScratchKernel(g.root(), op, {}, &out));
    for (int run = 0; run < 10; ++run) {
      kernel->read();
      kernel->calculate();
      EXPECT_EQ(pool.outstanding(), before + 2) << run;
    }
  }
  EXPECT_EQ(pool.outstanding(), before);
}
