#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "nimort/runner.h"
#include "nimort/tensor.h"

namespace {

// A runner of the host's own, built on the interface the library exports.
class ScriptedRunner final : public nimort::INIMORunner {
 public:
  explicit ScriptedRunner(std::vector<std::string>* log) : log_(log) {}
  ~ScriptedRunner() override { log_->push_back("destroyed"); }
  void init() override { log_->push_back("init"); }
  void run() override { log_->push_back("run"); }
  void bind_input(uint64_t index, const nimort::Tensor& tensor) override {
    log_->push_back("input " + std::to_string(index) + " " + tensor.dtype);
  }
  void bind_output(uint64_t index, nimort::Tensor& tensor) override {
    log_->push_back("output " + std::to_string(index) + " " + tensor.dtype);
  }

 private:
  std::vector<std::string>* log_;
};

TEST(RunnerInterface, DerivedRunnersWorkThroughTheInterface) {
  std::vector<std::string> log;
  std::unique_ptr<nimort::INIMORunner> runner = std::make_unique<ScriptedRunner>(&log);
  float data[2] = {};
  nimort::Tensor t{data, {2}, "float32"};
  runner->init();
  runner->bind_input(0, t);
  runner->bind_output(1, t);
  runner->run();
  runner.reset();
  EXPECT_EQ(log, (std::vector<std::string>{"init", "input 0 float32", "output 1 float32", "run", "destroyed"}));
}

// The interface's table: the destructor first (two entries in this ABI), then init, run,
// bind_input and bind_output.
TEST(RunnerInterface, SlotOrder) {
  struct MemberPointer {
    uintptr_t ptr;  // one more than the byte offset in the table, for a virtual member
    ptrdiff_t adjustment;
  };
  const auto offset_of = [](auto member) {
    static_assert(sizeof(member) == sizeof(MemberPointer));
    MemberPointer raw;
    std::memcpy(&raw, &member, sizeof(raw));
    return (raw.ptr - 1) / sizeof(void*);
  };
  EXPECT_EQ(offset_of(&nimort::INIMORunner::init), 2u);
  EXPECT_EQ(offset_of(&nimort::INIMORunner::run), 3u);
  EXPECT_EQ(offset_of(&nimort::INIMORunner::bind_input), 4u);
  EXPECT_EQ(offset_of(&nimort::INIMORunner::bind_output), 5u);
}

TEST(RunnerInterface, TensorDefaults) {
  const nimort::Tensor t;
  EXPECT_EQ(t.data, nullptr);
  EXPECT_TRUE(t.shape.empty());
  EXPECT_TRUE(t.dtype.empty());
  static_assert(std::is_same_v<decltype(t.shape)::value_type, uint64_t>);
  const nimort::TensorDesc d{{1ull << 40}, "int8"};
  EXPECT_EQ(d.shape[0], 1ull << 40);
}

}  // namespace
