// Where two NaNs meet, the same bits under every cap and in run modes 0 and 3: batch
// normalization and the products ("mul", "binary_mul") store the one NaN 0x7fc00000 (which
// operand's NaN a product keeps depends on the order the generated code puts them in, which
// differs between the vector paths and their scalar rests); a difference, a quotient and a
// sum keep the first operand's.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <vector>

#include "kernel_harness.h"
#include "platform/os/cpu_features.h"

using namespace kernel_test;

namespace {

constexpr std::uint32_t kStored = 0x7fc00000u;
const float kNanA = std::bit_cast<float>(0xffc00000u);
const float kNanB = std::bit_cast<float>(0x7fc01234u);

// Lengths through the scalar rests and the whole vectors of each path.
const int kLengths[] = {1, 7, 16, 37, 1000};

std::vector<float> filled(int n, float v) { return std::vector<float>(static_cast<size_t>(n), v); }

// Every element of `values` has the bits `bits`.
::testing::AssertionResult all_bits(const std::vector<float>& values, std::uint32_t bits) {
  for (size_t i = 0; i < values.size(); ++i)
    if (std::bit_cast<std::uint32_t>(values[i]) != bits)
      return ::testing::AssertionFailure() << "element " << i << " of " << values.size() << " is 0x" << std::hex
                                           << std::bit_cast<std::uint32_t>(values[i]) << ", not 0x" << bits;
  return ::testing::AssertionSuccess();
}

// Runs `y` under every cap in run modes 0 and 3 and checks every output element.
void expect_each_path(const tarq::Op* y, const std::function<void()>& set_inputs, std::uint32_t bits,
                      const std::string& what) {
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    for (int mode : {0, 3}) {
      ScopedRunMode run_mode(mode);
      set_inputs();
      run_op(y);
      EXPECT_TRUE(all_bits(words<float>(y), bits))
          << what << ", cap " << platform::os::cpu_cap_name(cap) << ", run mode " << mode;
    }
  }
}

// A two-input op of `type` over a and b; "binary_mul" has no definition of its own, so its
// output is named.
tarq::Op* binary_op(KernelGraph& g, const std::string& type, tarq::Op* a, tarq::Op* b, const std::vector<int>& shape) {
  OpBuilder op = g.op(type, "y");
  op.inputs("input", {a, b});
  if (type == "binary_mul") op.attr("shape", shape).attr("data_type", "FLOAT32");
  return op.build();
}

TEST(NanMeeting, TwoInputArithmeticGivesOneNaNOnEveryPath) {
  for (const char* type : {"mul", "binary_mul", "div", "sub", "add"})
    for (int n : kLengths)
      for (bool swapped : {false, true}) {
        KernelGraph g;
        tarq::Op* a = g.data("a", {1, n});
        tarq::Op* b = g.data("b", {1, n});
        tarq::Op* y = binary_op(g, type, a, b, {1, n});
        expect_each_path(
            y,
            [&] {
              set_words<float>(a, filled(n, swapped ? kNanB : kNanA));
              set_words<float>(b, filled(n, swapped ? kNanA : kNanB));
            },
            std::string(type).find("mul") != std::string::npos ? kStored
                                                               : std::bit_cast<std::uint32_t>(swapped ? kNanB : kNanA),
            std::string(type) + " of " + std::to_string(n) + (swapped ? ", swapped" : ""));
      }
}

// x 0x7fc01234 with a variance of -1: the factors of the channel are NaN as well.
TEST(NanMeeting, BatchNormalizationStoresOneNaN) {
  for (int c : kLengths) {
    KernelGraph g;
    tarq::Op* x = g.data("x", {3, c});
    auto param = [&](const char* name, float v) { return g.constant<float>(name, {c}, "FLOAT32", filled(c, v)); };
    tarq::Op* y = g.op("batchnorm", "y")
                      .input(x)
                      .input("gamma", param("gamma", 1.0f))
                      .input("beta", param("beta", 0.0f))
                      .input("moving_mean", param("moving_mean", 0.0f))
                      .input("moving_var", param("moving_var", -1.0f))
                      .attr("axis", 1)
                      .attr("epsilon", 0.0f)
                      .build();
    expect_each_path(y, [&] { set_words<float>(x, filled(3 * c, kNanB)); }, kStored,
                     "batchnorm of " + std::to_string(c) + " channels");
  }
}

}  // namespace
