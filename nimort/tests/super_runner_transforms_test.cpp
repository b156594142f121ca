// Port transforms of the super subgraph runner: the mapping texts, the transform and the
// NPU-side tensor each port gets at init, the fallbacks to a plain copy, and the ports
// that do not fit their buffers.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"

namespace {

using nimort::Tensor;
using nimort::testing::LogCapture;
using nimort::testing::SuperArchive;
using nimort::testing::SuperSubgraphRunnerPeer;
using zav::testing::PortDesc;
namespace t = nimort::testing;
namespace sr = nimort::super_runner;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kDebug = spdlog::level::debug;
using Mapping = std::map<uint64_t, std::pair<uint64_t, uint64_t>>;

// A member port record naming a transform, with an NPU tensor of a type code and shape.
PortDesc transform_port(const std::string& tag, uint8_t type, std::vector<uint32_t> shape) {
  PortDesc port;
  port.transform = tag;
  port.npu_tensor = zav::testing::TensorDesc{};
  port.npu_tensor->type = type;
  port.npu_tensor->shape = std::move(shape);
  return port;
}

// The copy archive with op 0's ports transformed by "test.add1" (bfloat16 [2, 32], the
// 128 bytes of the ports) and variant "seq_128_" mapping its ports with the texts given.
SuperArchive transformed_archive(std::optional<std::string> inputs, std::optional<std::string> outputs) {
  SuperArchive a = t::copy_archive();
  a.ops[0].inputs = {transform_port("test.add1", 3, {2, 32})};
  a.ops[0].outputs = {transform_port("test.add1", 3, {2, 32})};
  if (inputs) a.variants[0].attributes.push_back({"input_transform", inputs});
  if (outputs) a.variants[0].attributes.push_back({"output_transform", outputs});
  return a;
}

class SuperRunnerTransforms : public ::testing::Test {
 protected:
  SuperRunnerTransforms() { t::register_test_transforms(); }

  t::OwnedRunner init_runner(const SuperArchive& archive) {
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(archive));
    runner->init();
    return runner;
  }

  t::ScopedRuntimeReset reset;
};

TEST_F(SuperRunnerTransforms, MappingTexts) {
  struct Case {
    const char* text;
    Mapping mapping;
  };
  const std::vector<Case> cases = {
      {"0:1:2", {{0, {1, 2}}}},
      {"0:1", {}},
      {"0:1:2,0:1:3", {{0, {1, 3}}}},
      {"1::2:0", {{1, {2, 0}}}},
      {"0:0:0,1:2:0", {{0, {0, 0}}, {1, {2, 0}}}},
      {",,2:0:1,", {{2, {0, 1}}}},
      {"0:1:2:3", {}},
      {"", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(sr::parse_transform_mapping(c.text), c.mapping) << c.text;
  t::expect_throw_text<std::invalid_argument>([] { sr::parse_transform_mapping("a:1:2"); }, "invalid stoull argument");
  t::expect_throw_text<std::out_of_range>([] { sr::parse_transform_mapping("0:99999999999999999999:1"); },
                                          "stoull argument out of range");
}

TEST_F(SuperRunnerTransforms, PortsWithoutMappingAreCopiesInTheirBuffers) {
  LogCapture log;
  auto runner = init_runner(t::sample_super_archive());
  SuperSubgraphRunnerPeer peer(*runner);
  auto* input = static_cast<uint8_t*>(peer.bos().at("input").map());
  auto* output = static_cast<uint8_t*>(peer.bos().at("output").map());
  struct Port {
    void* data;
    std::vector<uint64_t> shape;
    std::string dtype;
    bool operator==(const Port&) const = default;
  };
  const auto ports = [](const std::vector<Tensor>& tensors) {
    std::vector<Port> out;
    for (const Tensor& t : tensors) out.push_back({t.data, t.shape, t.dtype});
    return out;
  };
  EXPECT_EQ(ports(peer.input_npu_tensors().at("seq_128_")), (std::vector<Port>{{input, {64}, "uint8"}}));
  EXPECT_EQ(ports(peer.output_npu_tensors().at("seq_128_")),
            (std::vector<Port>{{output, {64}, "uint8"}, {output + 64, {64}, "uint8"}}));
  EXPECT_EQ(ports(peer.input_npu_tensors().at("seq_64_")), (std::vector<Port>{{input + 64, {1}, "uint8"}}));
  for (const auto& [key, transforms] : peer.input_transforms()) {
    for (const auto& transform : transforms) EXPECT_EQ(transform, nullptr) << key;
  }
  EXPECT_EQ(peer.output_transforms().at("seq_128_").size(), 2u);
  EXPECT_TRUE(log.has(spdlog::level::info, "initializing transform operations"));
  EXPECT_TRUE(log.has(kDebug, "[seq_128_] output[1] no mapping, using copy")) << log.dump();
}

TEST_F(SuperRunnerTransforms, MappedPortsGetTheirTransformAndNpuTensor) {
  LogCapture log;
  auto runner = init_runner(transformed_archive("0:0:0", "0:0:0"));
  SuperSubgraphRunnerPeer peer(*runner);
  ASSERT_NE(peer.input_transforms().at("seq_128_")[0], nullptr);
  ASSERT_NE(peer.output_transforms().at("seq_128_")[0], nullptr);
  const Tensor& npu = peer.input_npu_tensors().at("seq_128_")[0];
  EXPECT_EQ(npu.data, peer.bos().at("input").map());
  EXPECT_EQ(npu.shape, (std::vector<uint64_t>{2, 32}));
  EXPECT_EQ(npu.dtype, "bfloat16");
  EXPECT_EQ(peer.output_npu_tensors().at("seq_128_")[0].dtype, "bfloat16");
  // The other variant maps nothing.
  EXPECT_EQ(peer.input_transforms().at("seq_64_")[0], nullptr);
  for (const char* line : {"[seq_128_] input_transform: 0:0:0", "[seq_128_] output_transform: 0:0:0",
                           "[seq_128_] input[0] -> subgraph[0].input[0], transform=test.add1",
                           "[seq_128_] output[0] -> subgraph[0].output[0], transform=test.add1",
                           "[seq_128_] output[0] staging buffer created: size=128, layout.size=128",
                           "[seq_64_] input[0] no mapping, using copy"}) {
    EXPECT_TRUE(log.has(kDebug, line)) << line << "\n" << log.dump();
  }
}

TEST_F(SuperRunnerTransforms, UnusableMappingsFallBackToACopy) {
  struct Case {
    const char* what;
    std::optional<std::string> inputs, outputs;
    bool reject;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"member past the members", "0:5:0", std::nullopt, false, "Invalid op_idx in mapping for input[0], using copy"},
      {"member port past its ports", "0:0:3", std::nullopt, false, "Invalid subgraph mapping for input[0], using copy"},
      {"transform declines", "0:0:0", std::nullopt, true, "Failed to init transform test.add1, using copy"},
      {"output member past the members", std::nullopt, "0:1:0", false,
       "Invalid op_idx in mapping for output[0], using copy"},
      {"output member port past its ports", std::nullopt, "0:0:1", false,
       "Invalid subgraph mapping for output[0], using copy"},
      {"output transform declines", std::nullopt, "0:0:0", true,
       "Failed to init transform test.add1 for output[0], using copy"},
  };
  for (const Case& c : cases) {
    SuperArchive a = transformed_archive(c.inputs, c.outputs);
    if (c.reject) {
      a.ops[0].inputs[0].attributes.push_back({"reject", std::string("1")});
      a.ops[0].outputs[0].attributes.push_back({"reject", std::string("1")});
    }
    LogCapture log;
    auto runner = init_runner(a);
    SuperSubgraphRunnerPeer peer(*runner);
    EXPECT_EQ(log.count_exact(kWarn, c.warning), 1u) << c.what << "\n" << log.dump();
    EXPECT_EQ(peer.input_transforms().at("seq_128_")[0], nullptr) << c.what;
    EXPECT_EQ(peer.output_transforms().at("seq_128_")[0], nullptr) << c.what;
    EXPECT_EQ(peer.input_npu_tensors().at("seq_128_")[0].dtype, "uint8") << c.what;
    EXPECT_EQ(peer.input_npu_tensors().at("seq_128_")[0].shape, (std::vector<uint64_t>{128})) << c.what;
  }
}

TEST_F(SuperRunnerTransforms, BadMappingsEndInit) {
  {
    auto runner = t::make_runner(t::build_super_archive(transformed_archive("a:1:2", std::nullopt)));
    t::expect_throw_text<std::invalid_argument>([&] { runner->init(); }, "invalid stoull argument");
  }
  SuperArchive unknown = transformed_archive("0:0:0", std::nullopt);
  unknown.ops[0].inputs[0].transform = "no.such.transform";
  auto runner = t::make_runner(t::build_super_archive(unknown));
  EXPECT_NIMORT_ERROR(runner->init(), "transform/transform_ops_registry.cpp",
                      "Transform operation not found: no.such.transform");
}

TEST_F(SuperRunnerTransforms, FewerPortPlacesThanPortsFailInit) {
  auto runner = init_runner(t::sample_super_archive());
  SuperSubgraphRunnerPeer peer(*runner);
  // More places than ports: the extra ones are not used.
  peer.input_args().at("seq_64_").push_back(peer.input_args().at("seq_64_").back());
  peer.init_transforms();
  EXPECT_EQ(peer.input_npu_tensors().at("seq_64_").size(), 1u);
  // Fewer: the count does not match.
  peer.output_args().at("seq_128_").pop_back();
  LogCapture log;
  t::expect_throw_text<std::runtime_error>([&] { peer.init_transforms(); }, "Failed to initialize output transforms");
  EXPECT_TRUE(log.has(spdlog::level::err, "Transform count mismatch: output_count=2, transforms=1, staging=1"))
      << log.dump();
  peer.input_args().at("seq_128_").clear();
  t::expect_throw_text<std::runtime_error>([&] { peer.init_transforms(); }, "Failed to initialize input transforms");
}

TEST_F(SuperRunnerTransforms, PortsMustLieInsideTheirBuffers) {
  struct Case {
    const char* what;
    SuperArchive archive;
    std::string error;  // empty: init succeeds
  };
  std::vector<Case> cases;
  {
    SuperArchive a = t::copy_archive();
    a.variants[0].inputs = {{200, 100}};
    cases.push_back({"copy port past the input buffer", a,
                     "[SuperSubgraphRunner] input[0] of variant seq_128_ lies outside the input buffer"});
  }
  {
    SuperArchive a = t::copy_archive();
    a.variants[0].inputs = {{192, 64}};
    cases.push_back({"copy port ending at the buffer's end", a, ""});
  }
  {
    SuperArchive a = t::copy_archive();
    a.variants[1].outputs = {{100, 64}};
    cases.push_back({"copy port past the output buffer", a,
                     "[SuperSubgraphRunner] output[0] of variant seq_64_ lies outside the output buffer"});
  }
  {
    SuperArchive a = transformed_archive("0:0:0", std::nullopt);
    a.ops[0].inputs[0].npu_tensor->type = 0;  // float32 [2, 32]: 256 bytes from offset 0
    cases.push_back({"transformed port filling the buffer", a, ""});
    a.variants[0].inputs = {{64, 128}};
    cases.push_back({"transformed port whose NPU tensor passes the end", a,
                     "[SuperSubgraphRunner] input[0] of variant seq_128_ lies outside the input buffer"});
  }
  {
    SuperArchive a = transformed_archive(std::nullopt, "0:0:0");
    a.ops[0].outputs[0].npu_tensor->type = 0;  // 256 bytes in an output buffer of 128
    cases.push_back({"transformed output port", a,
                     "[SuperSubgraphRunner] output[0] of variant seq_128_ lies outside the output buffer"});
  }
  // Offsets whose sum with the buffer's address, or with the port's size, passes 2^64.
  for (const uint64_t offset : {UINT64_MAX, UINT64_MAX - 63, uint64_t{1} << 63, ~uint64_t{0} << 48}) {
    SuperArchive a = t::copy_archive();
    a.variants[0].inputs = {{offset, 64}};
    cases.push_back({"copy port at an offset near 2^64", a,
                     "[SuperSubgraphRunner] input[0] of variant seq_128_ lies outside the input buffer"});
    SuperArchive b = transformed_archive(std::nullopt, "0:0:0");
    b.variants[0].outputs = {{offset, 128}};
    cases.push_back({"transformed output port at an offset near 2^64", b,
                     "[SuperSubgraphRunner] output[0] of variant seq_128_ lies outside the output buffer"});
  }
  for (const Case& c : cases) {
    auto runner = t::make_runner(t::build_super_archive(c.archive));
    const std::string thrown = t::thrown_text([&] { runner->init(); });
    EXPECT_EQ(thrown, c.error) << c.what;
  }
}

}  // namespace
