/*
 * Pins down which op types the CPU runner registers and in what order, with kAllOpTypes as the
 * reference. The first test compares registered_op_types() with that list place by place and asks
 * the registry for each name; the group tests ask the registry only whether their names are
 * present, so that a failure points at one family of ops. No test registers anything itself, so
 * the registrations have to be in place before a test body runs. Adding, removing or moving an op
 * type means changing the list here too. The last two tests compare USE_QTE_API with the process
 * environment.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "brelan_test/env_suite.h"
#include "cpu_op_registrations.h"
#include "cpu_reg_func.h"

namespace {

// Every op type of the CPU runner, in registration order.
const std::vector<std::string> kAllOpTypes = {
    "add", "argmax", "argmax-fix", "argmin", "argmin-fix", "avgpool2d", "batchnorm", "batchnorm2d", "div",
    "binary_mul", "sub", "cast", "channel-shuffle", "concat", "concat-fix", "const", "const-fix", "conv1d", "conv2d",
    "conv2d-fix", "conv3d", "depthwise-conv3d", "transposed-conv3d", "transposed-depthwise-conv3d", "conv3d-fix",
    "depthwise-conv3d-fix", "transposed-conv3d-fix", "transposed-depthwise-conv3d-fix", "identity", "upload",
    "download", "correlation1d_elemwise", "correlation1d_elemwise-fix", "correlation2d_elemwise",
    "correlation2d_elemwise-fix", "cost_volume", "cost_volume-fix", "depthwise-conv2d", "depthwise-conv1d",
    "depthwise-conv2d-fix", "data", "data-fix", "depthwise-fix", "dequantize-linear", "downsample",
    "downsample-fix", "eltwise", "eltwise-fix", "example", "expand", "fix", "fix2float", "flatten", "float2fix",
    "gstiling", "tile-fix", "hard-softmax", "hard-softmax-fix", "inner-product", "instancenorm", "instancenorm-fix",
    "l2_normalize", "l2_normalize-fix", "leaky-relu", "mac-fix", "matmul", "matmul-fix", "max", "maxpool2d",
    "maxpool1d", "min", "mul", "prelu", "pad", "pad-fix", "qlinear-pad", "permute", "transpose", "pixel-shuffle",
    "pool-fix", "priorbox", "qlinear-gather-elements", "qlinear-grid-sample", "qlinear-groupnorm",
    "qlinear-l2_normalize", "qlinear-layernorm", "qlinear-conv2d", "qlinear-conv3d", "qlinear-depthwise-conv2d",
    "qlinear-eltwise", "qlinear-transposed-conv2d", "qlinear-matmul", "qlinear-reduction-max",
    "qlinear-reduction-mean", "qlinear-reduction-min", "qlinear-reduction-sum", "qlinear-resize", "qlinear-hsigmoid",
    "qlinear-instancenorm", "qlinear-expand", "qlinear-hswish", "qlinear-log-softmax", "qlinear-pool", "qlinear-pow",
    "qlinear-hard-softmax", "qlinear-swish", "qlinear-topk", "qlinear-where", "qlinear-argmax", "qlinear-sigmoid",
    "quantize-linear", "reduce_max", "reduction_max", "reduction_max-fix", "mean", "reduction_mean",
    "reduction_mean-fix", "reduction_min", "reduction_min-fix", "reduction_product", "reduction_sum",
    "reduction_sum-fix", "relu", "relu6", "reorg", "reorg-fix", "reshape", "reshape-fix", "qlinear-reshape", "resize",
    "upsample", "resize-fix", "upsample-fix", "scale", "shape", "softmax", "squeeze", "stack", "strided_slice",
    "strided_slice-fix", "transposed-conv2d", "transposed-conv2d-fix", "transposed-depthwise-conv2d",
    "transposed-depthwise-conv2d-fix", "threshold", "exp", "exp-fix", "hard-sigmoid", "hard-sigmoid-fix", "neg",
    "sigmoid", "sigmoid-fix", "tanh", "tanh-fix",
};

}  // namespace

// The only test that covers the whole list: some types, "relu" for one, appear in none of the
// groups below.
TEST(CpuOpRegistrations, RegisteredTypesFollowTheFullListInOrder) {
  // The count is written out so that an entry dropped from or added to the list by mistake shows
  // up here; it changes together with the list, here and in the next check.
  ASSERT_EQ(kAllOpTypes.size(), 154u);
  // A set keeps one copy of equal names, so a list of 154 entries with "add" in it twice would
  // give 153 here. With the comparison in order below, this also rules out a name registered
  // twice.
  ASSERT_EQ(std::set<std::string>(kAllOpTypes.begin(), kAllOpTypes.end()).size(), 154u);
  const std::vector<std::string>& registered = wesk::cpu::registered_op_types();
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // Every type of the full list is registered, in the list's order, and nothing else.
  for (std::size_t i = 0; i < kAllOpTypes.size(); ++i) {
    // Has to end the test, not just report, since the next line indexes registered with i. With
    // 152 types registered, the test stops at i = 152 and names "tanh" as the first one absent.
    ASSERT_LT(i, registered.size()) << kAllOpTypes[i] << " and the types after it are not registered";
    // Stops at the first difference because one missing name shifts all that follow: without
    // "argmax", "argmax-fix" would stand at place 1 and nearly every later place would differ too.
    ASSERT_EQ(registered[i], kAllOpTypes[i]) << "at place " << i;
    // The list of names and the registry are asked separately, so a name that is listed but that
    // the registry does not find fails here. The loop goes on, to report each such name.
    EXPECT_TRUE(registry.has_op(registered[i])) << registered[i];
  }
  // The loop looks only at the first 154 places; this catches types registered after them. An
  // extra type further up has already failed the comparison in order.
  EXPECT_EQ(registered.size(), kAllOpTypes.size());
}

TEST(CpuOpRegistrations, DataConstAndCopyTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // An absent type is reported by name and the loop goes on, so one run shows all that are absent
  // from the group.
  for (const char* type : {"data", "data-fix", "const", "const-fix", "identity", "upload", "download"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, Conv1dTypesAreRegistered) {
  EXPECT_TRUE(wesk::cpu::CPUOPRegistry::instance().has_op("conv1d"));
}

TEST(CpuOpRegistrations, DataMovementTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // "tile-fix" stands alone here because the full list has no plain "tile".
  for (const char* type : {"channel-shuffle", "downsample", "downsample-fix", "gstiling", "tile-fix", "pixel-shuffle",
                           "reorg", "reorg-fix"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, ConcatPadPermuteExpandStackAndSliceTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // "permute" and "transpose" are separate registrations; finding one says nothing of the other.
  for (const char* type : {"concat", "concat-fix", "expand", "pad", "pad-fix", "qlinear-pad", "permute", "transpose",
                           "stack", "strided_slice", "strided_slice-fix"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, ShapeCopyFixAndPlaceholderTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"dequantize-linear", "example", "fix", "fix2float", "flatten", "float2fix", "priorbox",
                           "reshape", "reshape-fix", "qlinear-reshape", "shape", "squeeze"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, ResizeCorrelationAndCostVolumeTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"correlation1d_elemwise", "correlation1d_elemwise-fix", "correlation2d_elemwise",
                           "correlation2d_elemwise-fix", "cost_volume", "cost_volume-fix", "resize", "upsample",
                           "resize-fix", "upsample-fix"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, QuantizedSelectionTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type :
       {"qlinear-gather-elements", "qlinear-topk", "qlinear-where", "qlinear-argmax", "quantize-linear"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, QuantizedResamplingAndPowerTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"qlinear-grid-sample", "qlinear-resize", "qlinear-expand", "qlinear-pow"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, MatrixProductTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"inner-product", "matmul", "matmul-fix", "qlinear-matmul"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, PoolingTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // "pool-fix" is the one pooling name with the -fix ending: the full list has no "avgpool2d-fix"
  // or "maxpool2d-fix".
  for (const char* type : {"avgpool2d", "maxpool2d", "maxpool1d", "pool-fix", "qlinear-pool"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, FixPointEltwiseTypesAreRegistered) {
  EXPECT_TRUE(wesk::cpu::CPUOPRegistry::instance().has_op("eltwise-fix"));
}

TEST(CpuOpRegistrations, TransposedConvAndDepthwiseFixTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // "depthwise-fix" is a name of its own beside "depthwise-conv2d-fix", which only the full list
  // covers.
  for (const char* type : {"depthwise-fix", "transposed-conv2d", "transposed-conv2d-fix"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, Conv3dTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // Four names, each once plain and once with the -fix ending.
  for (const char* type : {"conv3d", "depthwise-conv3d", "transposed-conv3d", "transposed-depthwise-conv3d",
                           "conv3d-fix", "depthwise-conv3d-fix", "transposed-conv3d-fix",
                           "transposed-depthwise-conv3d-fix"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, QuantizedDepthwiseAndTransposedConvTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"qlinear-depthwise-conv2d", "qlinear-transposed-conv2d"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, QuantizedConvolutionTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"qlinear-conv2d", "qlinear-conv3d"}) EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, QuantizedActivationAndSoftmaxTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  for (const char* type : {"qlinear-hsigmoid", "qlinear-hswish", "qlinear-log-softmax", "qlinear-hard-softmax",
                           "qlinear-swish", "qlinear-sigmoid"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(CpuOpRegistrations, QuantizedEltwiseTypesAreRegistered) {
  EXPECT_TRUE(wesk::cpu::CPUOPRegistry::instance().has_op("qlinear-eltwise"));
}

TEST(CpuOpRegistrations, ElementwiseArithmeticTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // "max" and "min" are distinct from the reduction types, such as "reduction_max", which have
  // their own test below.
  for (const char* type : {"add", "div", "binary_mul", "sub", "cast", "mac-fix", "max", "min", "mul", "scale"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

// The op types of the quantized, matrix, normalization and elementwise kernels that the
// graph of the kernels' area test runs, each registered in its place of the full list.
TEST(CpuOpRegistrations, KernelAreaTypesAreRegisteredInTheirPlaces) {
  // Has to be written in the order of the full list, not by kind: "scale" comes last, far from
  // "mul", because it is registered after the qlinear types.
  const std::vector<std::string> area = {
      "add", "div", "binary_mul", "sub", "cast", "hard-softmax", "hard-softmax-fix", "inner-product",
      "instancenorm", "instancenorm-fix", "l2_normalize", "l2_normalize-fix", "mac-fix", "matmul", "matmul-fix",
      "max", "min", "mul", "qlinear-gather-elements", "qlinear-grid-sample", "qlinear-groupnorm",
      "qlinear-l2_normalize", "qlinear-layernorm", "qlinear-conv2d", "qlinear-conv3d", "qlinear-depthwise-conv2d",
      "qlinear-eltwise", "qlinear-transposed-conv2d", "qlinear-matmul", "qlinear-resize", "qlinear-instancenorm",
      "qlinear-expand",
      "qlinear-pow", "qlinear-topk", "qlinear-where", "qlinear-argmax", "quantize-linear", "scale"};
  const std::vector<std::string>& registered = wesk::cpu::registered_op_types();
  size_t last = 0;
  for (const std::string& type : area) {
    // Tells a name misspelt in area, which fails here, from a type that is really not registered,
    // which fails at the next lookup.
    const auto in_list = std::find(kAllOpTypes.begin(), kAllOpTypes.end(), type);
    ASSERT_NE(in_list, kAllOpTypes.end()) << type;
    const auto at = std::find(registered.begin(), registered.end(), type);
    // Ends the test, since going on would make place the size of the list, and every later type
    // would then seem out of its place.
    ASSERT_NE(at, registered.end()) << type << " is not registered";
    const size_t place = static_cast<size_t>(at - registered.begin());
    // Not a strict comparison, because "add" is at place 0 and last starts at 0. After it "div" at
    // place 8 is compared with 0, then "binary_mul" at 9 with 8.
    EXPECT_GE(place, last) << type << " is out of its place";
    // Moves on even after a failure, so each type is compared with its neighbour in area, not with
    // the furthest place so far.
    last = place;
  }
}

TEST(CpuOpRegistrations, ReductionBatchNormAndArgTypesAreRegistered) {
  const auto& registry = wesk::cpu::CPUOPRegistry::instance();
  // "reduce_max" and "reduction_max" are both registered names, and "reduction_product" has no
  // -fix form in the full list.
  for (const char* type : {"argmax", "argmax-fix", "argmin", "argmin-fix", "batchnorm", "batchnorm2d",
                           "qlinear-reduction-max", "qlinear-reduction-mean", "qlinear-reduction-min",
                           "qlinear-reduction-sum", "reduce_max", "reduction_max", "reduction_max-fix", "mean",
                           "reduction_mean", "reduction_mean-fix", "reduction_min", "reduction_min-fix",
                           "reduction_product", "reduction_sum", "reduction_sum-fix"})
    EXPECT_TRUE(registry.has_op(type)) << type;
}

TEST(EnvUseQteApi, ReadOnceAtLoad) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_qte_on|cpu_runner_env_qte_text");
  const char* expected = std::getenv("CPU_RUNNER_EXPECT_QTE");
  // Has to stop the test: std::stoi below builds a std::string from the pointer, which must not be
  // null.
  ASSERT_NE(expected, nullptr);
  // std::stoi throws where the text does not start with a number, so the variable has to hold the
  // expected value in digits.
  EXPECT_EQ(wesk::cpu::USE_QTE_API, std::stoi(expected));
}

TEST(CpuOpRegistrations, UseQteApiDefaultsToZero) {
  // Checks the default only where the variable is absent; otherwise the test passes without
  // comparing anything. A variable set to an empty text counts as set, since getenv then returns a
  // non-null pointer.
  if (std::getenv("USE_QTE_API") == nullptr) {
    EXPECT_EQ(wesk::cpu::USE_QTE_API, 0);
  }
}
