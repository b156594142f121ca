#include <gtest/gtest.h>

#include <algorithm>
#include <any>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/kernel_runners/TestKernelRunner.hpp"
#include "graph_engine_test/subgraph_builder.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::error_text;
using graph_engine_test::located;
using graph_engine_test::Placement;
using graph_engine_test::SubgraphBuilder;

std::vector<std::string> names_of(const std::vector<const tarq::Tensor*>& tensors) {
  std::vector<std::string> names;
  for (const tarq::Tensor* t : tensors) names.push_back(t->get_name());
  return names;
}

// Inputs "b" and "a" (placed sources) into one node "sum" in a child of its own.
struct TwoInputs {
  SubgraphBuilder b;
  tarq::Op* in_b;
  tarq::Op* in_a;
  tarq::Op* sum;
  tarq::Subgraph* sg;
  TwoInputs() {
    in_b = b.input("b", {1, 2, 2, 3});
    in_a = b.input("a", {1, 4}, "XINT16");
    sum = b.node("sum", {in_b, in_a}, {1, 6});
    b.place(in_b, Placement().reg(7).ddr(64));
    b.place(in_a, Placement().reg(8).ddr(128));
    b.place(sum, Placement().reg(9).ddr(256));
    sg = b.child({sum}, "two_inputs");
  }
};

TEST(KernelRunner, TensorsAreSortedCopiesCarryingThePlacement) {
  TwoInputs g;
  TestKernelRunner runner(nullptr, g.sg);
  const auto inputs = runner.get_input_tensors();
  EXPECT_EQ(names_of(inputs), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(names_of(runner.get_output_tensors()), (std::vector<std::string>{"sum"}));
  // Own objects with the attributes of the placed tensors.
  EXPECT_NE(inputs[0], g.in_a->get_output_tensor());
  EXPECT_EQ(inputs[0]->get_attr<int>("reg_id"), 8);
  EXPECT_EQ(inputs[0]->get_attr<int>("ddr_addr"), 128);
  EXPECT_EQ(inputs[0]->get_attr<std::vector<std::int32_t>>("stride"), (std::vector<std::int32_t>{8, 2}));
  EXPECT_EQ(inputs[0]->get_data_type().to_string(), "XINT16");
  EXPECT_EQ(inputs[1]->get_shape(), (std::vector<int>{1, 2, 2, 3}));
  EXPECT_EQ(runner.get_output_tensors()[0]->get_attr<int>("reg_id"), 9);
}

TEST(KernelRunner, ShapesOfInputsComeFromThePlacedTensorAndOfOutputsFromTheSubgraph) {
  SubgraphBuilder b;
  tarq::Op* src = b.input("src", {1, 8});
  tarq::Op* wide = b.node("wide", {src}, {1, 16});
  tarq::Op* narrow = b.node("narrow", {wide}, {1, 4});
  tarq::Op* outside = b.node("outside", {wide}, {1, 16});
  // src and wide lack "reg_id": each resolves to its first consumer inside the child.
  b.place(src, Placement().without_reg_id());
  b.place(wide, Placement().without_reg_id());
  b.place(narrow, Placement().reg(5));
  b.place(outside);
  tarq::Subgraph* sg = b.child({wide, narrow}, "mixed");
  (void)outside;
  TestKernelRunner runner(nullptr, sg);
  const auto inputs = runner.get_input_tensors();
  ASSERT_EQ(names_of(inputs), (std::vector<std::string>{"src"}));
  EXPECT_EQ(inputs[0]->get_shape(), (std::vector<int>{1, 16}));  // the shape of "wide", its consumer
  const auto outputs = runner.get_output_tensors();
  ASSERT_EQ(names_of(outputs), (std::vector<std::string>{"narrow", "wide"}));
  // "wide" leaves the child too: it keeps its own shape and takes the placement of "narrow".
  EXPECT_EQ(outputs[1]->get_shape(), (std::vector<int>{1, 16}));
  EXPECT_EQ(outputs[1]->get_attr<int>("reg_id"), 5);
}

TEST(KernelRunner, ResolveRegTensorFollowsDownloadRegIdAndConsumers) {
  SubgraphBuilder b;
  tarq::Op* src = b.input("src", {1, 4});
  tarq::Op* kvu_out = b.node("kvu_out", {src}, {1, 4});
  tarq::Op* download = b.op("download", "dl", {kvu_out}, tarq::Attrs::create());
  b.place(src);
  b.place(kvu_out, Placement().reg(11));
  tarq::Subgraph* sg = b.child({kvu_out, download}, "npu");
  const tarq::Tensor* dl_out = download->get_output_tensor();
  EXPECT_EQ(KernelRunner::resolve_reg_tensor(dl_out, sg, false), kvu_out->get_output_tensor());
  // As an input the download rule does not apply, and "dl" has no consumer here.
  const std::string text = error_text<std::runtime_error>([&] { KernelRunner::resolve_reg_tensor(dl_out, sg, true); });
  EXPECT_TRUE(located(text, "kernel_runner.cpp", "Error: tensor dl has no \"reg_id\" and no consumer in subgraph npu"))
      << text;
  EXPECT_EQ(KernelRunner::resolve_reg_tensor(src->get_output_tensor(), sg, true), src->get_output_tensor());
  TestKernelRunner runner(nullptr, sg);
  EXPECT_EQ(runner.get_output_tensors()[0]->get_attr<int>("reg_id"), 11);
}

TEST(KernelRunner, MissingPlacementIsReportedDdrAddrFirst) {
  struct Case {
    bool input_side;
    bool ddr_addr;
    bool stride;
    std::string message;
  };
  const Case cases[] = {
      {true, false, false, "No input ddr_addr exists for this tensor: in"},
      {true, false, true, "No input ddr_addr exists for this tensor: in"},
      {true, true, false, "No input stride exists for this tensor: in"},
      {false, false, false, "No output ddr_addr exists for this tensor: out"},
      {false, false, true, "No output ddr_addr exists for this tensor: out"},
      {false, true, false, "No output stride exists for this tensor: out"},
  };
  for (const Case& c : cases) {
    SubgraphBuilder b;
    tarq::Op* in = b.input("in", {1, 4});
    tarq::Op* out = b.node("out", {in}, {1, 4});
    Placement partial;
    partial.with_ddr_addr = c.ddr_addr;
    partial.with_stride = c.stride;
    b.place(in, c.input_side ? partial : Placement{});
    b.place(out, c.input_side ? Placement{} : partial);
    tarq::Subgraph* sg = b.child({out}, "sg");
    const std::string text = error_text<std::runtime_error>([&] { TestKernelRunner runner(nullptr, sg); });
    EXPECT_TRUE(located(text, "kernel_runner.cpp", c.message)) << text;
  }
}

TEST(KernelRunner, CreateInputsAndOutputsGiveZeroedHostBuffers) {
  TwoInputs g;
  TestKernelRunner runner(nullptr, g.sg);
  const auto inputs = runner.create_inputs();
  const auto outputs = runner.create_outputs();
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_EQ(outputs.size(), 1u);
  const std::vector<size_t> sizes{8, 12, 6};  // a: 4 x 16 bits, b: 12 bytes, sum: 6 bytes
  const std::vector<wesk::TensorBuffer*> all{inputs[0].get(), inputs[1].get(), outputs[0].get()};
  for (size_t i = 0; i < all.size(); ++i) {
    wesk::TensorBuffer* buffer = all[i];
    EXPECT_EQ(buffer->get_location(), wesk::TensorBuffer::location_t::HOST_VIRT);
    EXPECT_EQ(buffer->data_phy({0}), (std::pair<std::uint64_t, size_t>{0, 0}));
    const auto first = buffer->data({});
    EXPECT_EQ(buffer->data({0, 1, 1, 1}), first);  // whatever the index
    EXPECT_EQ(first.second, sizes[i]);
    const auto bytes = bytes_of(buffer);
    EXPECT_TRUE(std::all_of(bytes.begin(), bytes.end(), [](std::int8_t v) { return v == 0; }));
  }
  EXPECT_EQ(inputs[0]->get_tensor(), runner.get_input_tensors()[0]);

  // A child without inputs has none to create.
  SubgraphBuilder b;
  tarq::Op* src = b.input("src", {2, 2});
  b.place(src);
  TestKernelRunner source(nullptr, b.child({src}, "source"));
  EXPECT_TRUE(source.create_inputs().empty());
  EXPECT_EQ(source.create_outputs().size(), 1u);
}

TEST(KernelRunner, KernelNameAndDefaultsOfTheExtensionSlots) {
  TwoInputs g;
  TestKernelRunner runner(nullptr, g.sg);
  const std::string text = error_text<std::runtime_error>([&] { runner.get_kernel_name(); });
  EXPECT_TRUE(located(text, "kernel_runner.cpp", "Error: subgraph two_inputs has no attribute \"kernel\""))
      << text;
  g.sg->set_attr("kernel", std::string("TestKernelRunner"));
  EXPECT_EQ(runner.get_kernel_name(), "TestKernelRunner");
  g.sg->set_attr("kernel", 3);
  EXPECT_THROW(runner.get_kernel_name(), std::bad_any_cast);

  EXPECT_EQ(runner.get_tensor_format(), wesk::Runner::NHWC);
  std::unique_ptr<tarq::Attrs> attrs = tarq::Attrs::create();
  EXPECT_EQ(runner.set_run_attrs(attrs), 0);
  EXPECT_TRUE(runner.get_inputs().empty());
  EXPECT_TRUE(runner.get_outputs().empty());
  EXPECT_EQ(runner.get_input_buffer_size(), 0u);
  EXPECT_EQ(runner.get_output_buffer_size(), 0u);
  int host = 0;
  EXPECT_EQ(runner.create_input_bo({&host}, {4}), nullptr);
  EXPECT_EQ(runner.create_output_bo({&host}, {4}), nullptr);
  EXPECT_EQ(runner.create_input_sub_bo(nullptr, 4, 0), nullptr);
  EXPECT_EQ(runner.create_output_sub_bo(nullptr, 4, 0), nullptr);
  runner.set_input_ptrs({&host});
  runner.set_output_ptrs({&host});
  runner.sync_bos(nullptr, nullptr);
  runner.sync_bo_from_device(nullptr);
  runner.build_runlist(nullptr, nullptr, 0);
  runner.execute_runlist(0);
  runner.clear_runlists();
  runner.submit_runlist(0);
  runner.wait_runlist(0);
}

TEST(KernelRunner, ExecuteAsyncRunsOnTheEngineAndWaitPassesErrorsOn) {
  Engine engine(2);
  TwoInputs g;
  TestKernelRunner runner(&engine, g.sg);
  auto inputs = runner.create_inputs();
  auto outputs = runner.create_outputs();
  auto out_a = make_host_buffers({g.in_a->get_output_tensor()});
  const std::vector<wesk::TensorBuffer*> in_list{inputs[0].get()};
  const std::vector<wesk::TensorBuffer*> out_list{out_a[0].get()};
  const auto [job, status] = runner.execute_async(in_list, out_list);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(runner.wait(job, 0), 0);
  EXPECT_EQ(bytes_of(out_a[0].get()), std::vector<std::int8_t>(8, 1));

  const auto [job2, result] = runner.execute_and_wait(in_list, out_list, brelan_test::kHangGuardMs);
  EXPECT_LT(job2, ENGINE_MAX_JOBS);
  EXPECT_EQ(result, 0);

  // No output buffer: the run fails on the worker and the error comes out of wait.
  const std::vector<wesk::TensorBuffer*> none;
  const auto [failing, ignored] = runner.execute_async(in_list, none);
  (void)ignored;
  const std::string text = error_text<std::runtime_error>([&, failing = failing] { runner.wait(failing, 0); });
  EXPECT_NE(text.find("output buffer 0 is missing"), std::string::npos) << text;

  TestKernelRunner without_engine(nullptr, g.sg);
  EXPECT_THROW(without_engine.execute_async(in_list, out_list), std::runtime_error);
}

TEST(KernelRunnerFactory, CreatesRegisteredRunnersAndNamesAMissingOne) {
  KernelRunnerFactory::register_builtin_creators();
  const auto names = KernelRunnerFactory::registered_names();
  for (const char* name : {"CpuKernelRunner", "PadKernelRunner", "TestKernelRunner"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;

  TwoInputs g;
  auto runner = KernelRunnerFactory::create("TestKernelRunner", nullptr, g.sg, nullptr);
  EXPECT_NE(dynamic_cast<TestKernelRunner*>(runner.get()), nullptr);

  const std::string text =
      error_text<std::runtime_error>([&] { KernelRunnerFactory::create("NoSuchKernelRunner", nullptr, g.sg, nullptr); });
  EXPECT_TRUE(located(text, "kernel_runner_factory.cpp",
                      "Error: KernelFactory could not find a creator function for kernelName: NoSuchKernelRunner"))
      << text;

  // A creator's own error passes through unchanged.
  KernelRunnerFactory::register_creator("GeTestFailingRunner",
                                        [](Engine*, const tarq::Subgraph*, tarq::Attrs*) -> std::unique_ptr<KernelRunner> {
                                          throw std::domain_error("creator refused");
                                        });
  EXPECT_EQ(error_text<std::domain_error>(
                [&] { KernelRunnerFactory::create("GeTestFailingRunner", nullptr, g.sg, nullptr); }),
            "creator refused");
  // An empty creator counts as none.
  KernelRunnerFactory::register_creator("GeTestEmptyRunner", KernelRunnerCreator());
  EXPECT_THROW(KernelRunnerFactory::create("GeTestEmptyRunner", nullptr, g.sg, nullptr), std::runtime_error);
}

}  // namespace
