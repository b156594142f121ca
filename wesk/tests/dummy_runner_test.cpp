/*
 * Tests the dummy runner on a small graph, along with the environment parameters and debug logging
 * around it. The fixture builds the graph and a merged subgraph, and create() makes a runner from
 * that subgraph, so a test can still alter the graph before calling it. Tests that depend on
 * environment settings skip themselves unless they run under their named entry, because such
 * parameters are read at load and cannot be switched inside a running process. Those tests check
 * behaviour through captured stderr, tensor shapes, run times or dumped files.
 */
#include <glog/logging.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>

#include "brelan_test/env_suite.h"
#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/tensor_buffer_unowned_device.h"
#include "wesk/util/env.h"
#include "wesk_test_util.h"

namespace {

using wesk::Runner;
using wesk::RunnerExt;
using wesk_test::add_node;
using LibraryMap = std::map<std::string, std::string>;

// "x" feeds three "upload" ops: one outside the subgraph (with a "stride"), then two
// inside it, the first without and the second with a "stride". "y" feeds only an upload
// inside without "stride". The subgraph's outputs are the uploads' consumers.
class DummyRunnerTest : public ::testing::Test {
 protected:
  // The graph uses batch size 4 throughout, so a runner that reports another batch size must have
  // taken it from its own parameter. The distinct fix_point values, 2 and 5, tell the attributes
  // of x and y apart.
  void SetUp() override {
    tarq::Op* x = add_node(g.get(), "x", {4, 224, 224, 3});
    x->get_output_tensor()->set_attr("fix_point", 2);
    tarq::Op* y = add_node(g.get(), "y", {4, 2}, {}, "wt_node", "XINT8");
    y->get_output_tensor()->set_attr("fix_point", 5);
    tarq::Op* outside = add_node(g.get(), "up_outside", {4, 224, 224, 3}, {x}, "upload");
    // A decoy: this upload also reads x but stays outside the merged subgraph, so 99 must not show
    // up on the runner's input.
    outside->get_output_tensor()->set_attr("stride", std::vector<int>{99});
    tarq::Op* plain = add_node(g.get(), "up_plain", {4, 224, 224, 3}, {x}, "upload");
    tarq::Op* strided = add_node(g.get(), "up_strided", {4, 224, 224, 3}, {x}, "upload");
    // Byte strides of a dense {4, 224, 224, 3} tensor with four-byte elements: 3 * 4 = 12, 224 *
    // 12 = 2688 and 224 * 2688 = 602112.
    strided->get_output_tensor()->set_attr("stride", std::vector<int>{602112, 2688, 12, 4});
    tarq::Op* y_up = add_node(g.get(), "y_up", {4, 2}, {y}, "upload", "XINT8");
    tarq::Op* z = add_node(g.get(), "z", {4, 10}, {plain, strided, y_up});
    tarq::Op* a = add_node(g.get(), "a", {4, 3}, {z}, "wt_node", "INT32");
    tarq::Subgraph* root = g->get_root_subgraph();
    root->create_children();
    // x, y and up_outside are left out of the merge, which is what makes x and y inputs of the
    // subgraph.
    sg = root->merge_children({g->get_leaf_subgraph(plain), g->get_leaf_subgraph(strided), g->get_leaf_subgraph(y_up),
                               g->get_leaf_subgraph(z), g->get_leaf_subgraph(a)});
    // Names the library for the "run" action; runner creation goes through it.
    sg->set_attr("runner", LibraryMap{{"run", "wesk-dummy-runner"}});
  }
  std::unique_ptr<RunnerExt> create() { return RunnerExt::create_runner(sg, nullptr); }

  std::unique_ptr<tarq::Graph> g = tarq::Graph::create("g");
  // Points into the graph held by g and is set by SetUp().
  tarq::Subgraph* sg = nullptr;
};

// Sorted so that two attribute sets compare equal whatever order their keys come in.
std::vector<std::string> keys_of(const tarq::Tensor* t) {
  std::vector<std::string> keys = t->get_attrs()->get_keys();
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Follows the tensors from the graph to the runner: names, types and attributes carry over, the
// batch dimension becomes 1, and the stride comes from an upload inside the subgraph.
TEST_F(DummyRunnerTest, TensorsTakeTheBatchSizeAndTheUploadStride) {
  auto runner = create();
  const auto inputs = runner->get_input_tensors();
  // x has two uploads inside the subgraph but counts as one input.
  ASSERT_EQ(inputs.size(), 2u);
  const tarq::Tensor* x = g->get_tensor("x");
  EXPECT_EQ(inputs[0]->get_name(), "x");
  EXPECT_EQ(inputs[0]->get_shape(), (std::vector<int>{1, 224, 224, 3}));
  EXPECT_TRUE(inputs[0]->get_data_type() == x->get_data_type());
  EXPECT_EQ(inputs[0]->get_attr<int>("fix_point"), 2);
  // up_plain is the first upload of x inside and has no stride, so the search must go on to
  // up_strided.
  EXPECT_EQ(inputs[0]->get_attr<std::vector<int>>("stride"), (std::vector<int>{602112, 2688, 12, 4}));
  // The runner describes its input with a tensor of its own; the graph's tensor keeps batch size
  // 4.
  EXPECT_NE(inputs[0], x);

  const tarq::Tensor* y = g->get_tensor("y");
  EXPECT_EQ(inputs[1]->get_name(), "y");
  EXPECT_EQ(inputs[1]->get_shape(), (std::vector<int>{1, 2}));
  // Equal key sets show that nothing is added to y, whose only upload carries no stride.
  EXPECT_EQ(keys_of(inputs[1]), keys_of(y));
  EXPECT_FALSE(inputs[1]->has_attr("stride"));

  const auto outputs = runner->get_output_tensors();
  ASSERT_EQ(outputs.size(), 1u);
  // z is consumed inside the subgraph, so only a remains as an output.
  EXPECT_EQ(outputs[0]->get_name(), "a");
  EXPECT_EQ(outputs[0]->get_shape(), (std::vector<int>{1, 3}));

  const auto in_buffers = runner->get_inputs();
  ASSERT_EQ(in_buffers.size(), 2u);
  // The buffers refer to the very tensors that get_input_tensors() returned, not to copies.
  EXPECT_EQ(in_buffers[0]->get_tensor(), inputs[0]);
  EXPECT_EQ(in_buffers[0]->data({}).second, 224u * 224 * 3 * 4);
  // One batch of two one-byte elements; the output below is one batch of three INT32 values, 3 * 4
  // = 12 bytes.
  EXPECT_EQ(in_buffers[1]->data({}).second, 2u);
  ASSERT_EQ(runner->get_outputs().size(), 1u);
  EXPECT_EQ(runner->get_outputs()[0]->data({}).second, 12u);
}

// A run computes nothing: it takes time and reports job 0 with status 0. The output is filled with
// known values first, so any write by the runner would show.
TEST_F(DummyRunnerTest, RunsSleepAndLeaveTheBuffersAlone) {
  auto runner = create();
  auto in = runner->get_inputs();
  auto out = runner->get_outputs();
  wesk_test::write_as(out[0], std::vector<std::int32_t>{7, 8, 9});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(runner->execute_async(in, out), (std::pair<std::uint32_t, int>{0, 0}));
  // Only a lower bound is checked, since a sleep may last longer than asked on a busy machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2));
  EXPECT_EQ(wesk_test::read_as<std::int32_t>(out[0], 3), (std::vector<std::int32_t>{7, 8, 9}));
  // The job id was never handed out; waiting still returns 0 at once, as the work is over when
  // execute_async() returns.
  EXPECT_EQ(runner->wait(12345, 1), 0);
  EXPECT_EQ(runner->wait(0, -1), 0);
  std::unique_ptr<tarq::Attrs> attrs = tarq::Attrs::create();
  EXPECT_EQ(runner->set_run_attrs(attrs), 0);
  EXPECT_EQ(runner->get_input_buffer_size(), 0u);
}

// The stride is read as a vector of int while the runner is created, so a string there fails in
// create() and not at the first run.
TEST_F(DummyRunnerTest, UploadStrideOfAnotherTypeThrows) {
  g->get_op("up_strided")->get_output_tensor()->set_attr("stride", std::string("64"));
  EXPECT_THROW(create(), std::bad_any_cast);
}

// Leading whitespace and one sign are accepted, and reading stops at the first character that is
// no digit. So "12abc" gives 12, "0x1F" gives 0 because it stops at the x, "- 3" gives 0 because
// of the space after the sign, and a value that is too large ends at the int maximum.
TEST(ParameterTexts, IntegerTexts) {
  const std::pair<const char*, int> cases[] = {
      {"0", 0},   {"1", 1},     {"abc", 0},   {" 7", 7},       {"12abc", 12}, {"-3", -3},
      {"0x1F", 0}, {"", 0},     {"+5", 5},    {"\t\n 42 x", 42}, {"- 3", 0},  {"99999999999", 2147483647},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(brelan::ai::env_string_to_int(text), value) << text;
}

// Unlike the runner's parameters, these helpers look at the environment on each call, so changes
// made by setenv() are seen.
TEST(ParameterTexts, StringsAreReadAtUse) {
  unsetenv("WESK_TEST_STRING");
  EXPECT_EQ(brelan::ai::env_or_default("WESK_TEST_STRING", "fallback"), "fallback");
  // A variable that is set but empty counts as set: the fallback is not used.
  setenv("WESK_TEST_STRING", "", 1);
  EXPECT_EQ(brelan::ai::env_or_default("WESK_TEST_STRING", "fallback"), "");
  setenv("WESK_TEST_STRING", "some value", 1);
  EXPECT_EQ(brelan::ai::env_or_default("WESK_TEST_STRING", "fallback"), "some value");
  unsetenv("WESK_TEST_STRING");
  // The default is itself a text and goes through the same conversion to a number.
  EXPECT_EQ(brelan::ai::env_int_param("WESK_TEST_STRING", "2"), 2);
}

// The whole text must match, in any letter case. Surrounding blanks are not trimmed, and a number
// other than 1 is off, so "2" does not switch anything on.
TEST(ParameterTexts, SwitchTexts) {
  for (const char* on : {"true", "TRUE", "True", "yes", "YeS", "on", "ON", "1"})
    EXPECT_TRUE(brelan::ai::env_switch_text_is_on(on)) << on;
  for (const char* off : {"2", "enable", "true ", " true", "0", "false", "", "onn"})
    EXPECT_FALSE(brelan::ai::env_switch_text_is_on(off)) << off;
}

// Run with DUMMY_RUNNER_BATCH_SIZE=3, DUMMY_RUNNER_PROCESS_TIME=50, DEBUG_DUMMY_RUNNER=1.
using EnvDummyRunner = DummyRunnerTest;

TEST_F(EnvDummyRunner, ParametersComeFromTheEnvironmentAtLoad) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_dummy_runner");
  // glog must write to stderr, or the capture below would stay empty.
  FLAGS_logtostderr = true;
  setenv("DUMMY_RUNNER_BATCH_SIZE", "7", 1);  // too late: read at load
  testing::internal::CaptureStderr();
  auto runner = create();
  // The 3 comes from the environment at load; the 7 set above has no effect.
  EXPECT_EQ(runner->get_input_tensors()[0]->get_shape(), (std::vector<int>{3, 224, 224, 3}));
  const auto start = std::chrono::steady_clock::now();
  runner->execute_async(runner->get_inputs(), runner->get_outputs());
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find(" dummy runner is created for subgraph " + sg->get_name()), std::string::npos) << log;
  EXPECT_NE(log.find(" start to run:  inputs= [TensorBuffer@"), std::string::npos) << log;
  EXPECT_NE(log.find("  outputs= [TensorBuffer@"), std::string::npos) << log;
  EXPECT_NE(log.find("processing time =50 ms"), std::string::npos) << log;
}

// Run with DUMMY_RUNNER_BATCH_SIZE=abc and DUMMY_RUNNER_PROCESS_TIME=0.
using EnvDummyRunnerText = DummyRunnerTest;

// "abc" converts to 0, which is accepted as a batch size, so the shape starts with 0. Creating and
// running such a runner must still work.
TEST_F(EnvDummyRunnerText, TextThatIsNoNumberCountsAsZero) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_dummy_runner_text");
  FLAGS_logtostderr = true;
  testing::internal::CaptureStderr();
  auto runner = create();
  EXPECT_EQ(runner->get_input_tensors()[0]->get_shape(), (std::vector<int>{0, 224, 224, 3}));
  runner->execute_async(runner->get_inputs(), runner->get_outputs());
  // DEBUG_DUMMY_RUNNER is unset: nothing is logged.
  EXPECT_EQ(testing::internal::GetCapturedStderr().find("dummy runner"), std::string::npos);
}

// Run with DEBUG_RUNNER=1 and WESK_TL_ENABLE=On.
using EnvDebugRunner = DummyRunnerTest;

TEST_F(EnvDebugRunner, CreationAndCopiesAreLogged) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_debug_runner");
  // The entry sets "On", so this also covers the mixed-case spelling.
  EXPECT_TRUE(brelan::ai::wesk_tl_enable());
  FLAGS_logtostderr = true;
  testing::internal::CaptureStderr();
  auto runner = create();
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("create runner via wesk-dummy-runner"), std::string::npos) << log;

  auto t = wesk_test::tensor("t", {2, 2}, "INT8");
  auto a = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  auto b = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  const char bytes[4] = {1, 2, 3, 4};
  testing::internal::CaptureStderr();
  // Four bytes are offered at offset 1 of a four-byte buffer, so only 4 - 1 = 3 fit. The log below
  // reports that clipped size.
  a->copy_from_host(0, bytes, 4, 1);
  log = testing::internal::GetCapturedStderr();
  const auto base = reinterpret_cast<const char*>(a->data({}).first);
  // Built with the same stream formatting of pointers as the log line, since their text form
  // depends on the platform. The spacing, including the missing blank before "buf", has to match
  // exactly.
  std::ostringstream expected;
  expected << "copy_from_host:data " << static_cast<const void*>(base) << " data+offset "
           << static_cast<const void*>(base + 1) << "buf " << static_cast<const void*>(bytes) << " offset 1 size 3 ";
  EXPECT_NE(log.find(expected.str()), std::string::npos) << log << "\n" << expected.str();
  // One newline means the copy logged exactly one line.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);

  testing::internal::CaptureStderr();
  // Copying between two host buffers goes through copy_from_host(), so its log line appears as
  // well.
  wesk::TensorBuffer::copy_tensor_buffer(a.get(), b.get());
  log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("copy_tensor_buffer:  from:TensorBuffer{"), std::string::npos) << log;
  EXPECT_NE(log.find("copy tensor buffer virt to virt"), std::string::npos) << log;
  EXPECT_NE(log.find("copy_from_host:"), std::string::npos) << log;
}

// Counterpart of the test above: the same kinds of copy with the switches unset must leave stderr
// completely empty.
TEST(EnvDebugRunnerOff, NothingIsLoggedByDefault) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_debug_runner_off");
  FLAGS_logtostderr = true;
  auto t = wesk_test::tensor("t", {2, 2}, "INT8");
  auto a = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  auto b = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  const char bytes[4] = {1, 2, 3, 4};
  testing::internal::CaptureStderr();
  a->copy_from_host(0, bytes, 4, 0);
  wesk::TensorBuffer::copy_tensor_buffer(a.get(), b.get());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_FALSE(brelan::ai::wesk_tl_enable());
}

// A file that cannot be opened reads as an empty string, so a missing dump fails the comparison
// instead of stopping the test.
std::string read_file(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Run with DEBUG_RUNNER=2.
TEST(EnvDebugRunnerDump, ConversionsDumpEachBatch) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_debug_runner_dump");
  auto from_t = wesk_test::tensor("t", {2, 2}, "FLOAT32");
  auto to_t = wesk_test::tensor("t", {2, 2}, "XINT8");
  // One fraction bit means a scale of 2, so 1.0 is stored as 2 and 4.0 as 8.
  to_t->set_attr("fix_point", 1);
  auto from = wesk::alloc_cpu_flat_tensor_buffer(from_t.get());
  auto to = wesk::alloc_cpu_flat_tensor_buffer(to_t.get());
  wesk_test::write_as(from.get(), std::vector<float>{1.0f, 2.0f, 3.0f, 4.0f});
  wesk::TensorBuffer::copy_tensor_buffer(from.get(), to.get());
  // Each file holds what data() reports for its batch: up to the end of the buffer.
  EXPECT_EQ(read_file("float_to_int_tb_from_0.bin").size(), 16u);
  // Batch 1 starts after two floats, which leaves 16 - 8 = 8 bytes.
  EXPECT_EQ(read_file("float_to_int_tb_from_1.bin").size(), 8u);
  EXPECT_EQ(read_file("float_to_int_tb_to_0.bin"), std::string("\x02\x04\x06\x08", 4));
  EXPECT_EQ(read_file("float_to_int_tb_to_1.bin"), std::string("\x06\x08", 2));
  // The dumps land in the working directory; removing them keeps a later run from reading old
  // files.
  for (const char* name : {"float_to_int_tb_from_0.bin", "float_to_int_tb_from_1.bin", "float_to_int_tb_to_0.bin",
                           "float_to_int_tb_to_1.bin"})
    std::remove(name);
}

// Run with DEBUG_TB_UNOWNED_DEVICE=1.
TEST(EnvUnownedDevice, ConstructionIsLogged) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("wesk_env_unowned_device");
  FLAGS_logtostderr = true;
  auto t = wesk_test::tensor("d", {2, 4}, "XINT8");
  // The factory aborts unless this attribute is present and 0.
  t->set_attr("ddr_addr", 0);
  // Made-up addresses are enough here: construction copies and logs the numbers without accessing
  // the memory.
  std::vector<std::uint64_t> addr{0xabc000, 0xdef000};
  testing::internal::CaptureStderr();
  auto tb = wesk::TensorBuffer::create_unowned_device_tensor_buffer(t.get(), addr.data(), 2);
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("TensorBufferUnownedDevice @" ), std::string::npos) << log;
  EXPECT_NE(log.find(" created"), std::string::npos) << log;
  EXPECT_NE(log.find(" init unowned device tensor buffer with batch 2"), std::string::npos) << log;
  EXPECT_NE(log.find("device addr[0] = 0xabc000"), std::string::npos) << log;
  EXPECT_NE(log.find("device addr[1] = 0xdef000"), std::string::npos) << log;
}

}  // namespace
