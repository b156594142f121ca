/*
 * Runs the host-side runners on small hand-built graphs and checks the exact bytes they produce.
 * In most tests a builder makes the graph, a runner is created on its subgraph, bytes go into the
 * input buffers, run() is called and the output is compared with literal values or with a plain
 * reference loop. The two pad runners are driven by name through the same cases, so they have to
 * agree in results and in error texts. Refusal tests catch the runtime_error and look for a
 * message, and the buffer tests also check that a refused run left a marker pattern in the output
 * untouched.
 */
#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "graph-engine/kernel_runner_factory.hpp"
#include "graph-engine/kernel_runners/CpuKernelRunner.hpp"
#include "graph-engine/kernel_runners/OpRunner.hpp"
#include "graph-engine/kernel_runners/PadKernelRunner.hpp"
#include "graph-engine/kernel_runners/PadOpRunner.hpp"
#include "graph-engine/kernel_runners/TestKernelRunner.hpp"
#include "graph_engine_test/subgraph_builder.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::error_text;
using graph_engine_test::make_pad_graph;
using graph_engine_test::put_bytes;
using graph_engine_test::SubgraphBuilder;
using Bytes = std::vector<std::int8_t>;

// Tests that loop over these names hold both runners to the same output and the same messages, so
// a change in one runner's wording or padding has to be matched in the other.
const char* const kPadRunners[] = {"CpuKernelRunner", "PadKernelRunner"};

// Registers the creators on each call, so a test can run alone or in any order. The other two
// arguments stay null: what the runner does here follows from its name and the subgraph.
std::unique_ptr<KernelRunner> make_runner(const std::string& name, const tarq::Subgraph* sg) {
  KernelRunnerFactory::register_builtin_creators();
  return KernelRunnerFactory::create(name, nullptr, sg, nullptr);
}

// Pads `input` through the runner's own buffers and returns the output bytes.
Bytes pad_through(KernelRunner* runner, const Bytes& input) {
  // Works for runners that own buffers. at() throws for one whose get_inputs() is empty, as
  // TestKernelRunner's is.
  put_bytes(runner->get_inputs().at(0), input);
  runner->run(runner->get_inputs(), runner->get_outputs());
  return bytes_of(runner->get_outputs().at(0));
}

// out[n][h][w][c] = in[n - b0][h - b1][w - b2][c - b3] inside the block, 0 elsewhere.
Bytes reference_pad(const std::vector<int>& in_shape, const std::vector<std::int32_t>& paddings, const Bytes& in) {
  // The paddings are (before, after) pairs, one per dimension. Shape {1,2,3,2} with
  // {0,1,2,0,1,2,0,0} gives {1+0+1, 2+2+0, 3+1+2, 2+0+0} = {2,4,6,2}.
  std::vector<int> out_shape(4);
  for (int d = 0; d < 4; ++d) out_shape[d] = in_shape[d] + paddings[2 * d] + paddings[2 * d + 1];
  Bytes out;
  // The channel loop is innermost, so push_back produces the bytes in row-major NHWC order, which
  // is how the runner's output buffer is compared.
  for (int n = 0; n < out_shape[0]; ++n)
    for (int h = 0; h < out_shape[1]; ++h)
      for (int w = 0; w < out_shape[2]; ++w)
        for (int c = 0; c < out_shape[3]; ++c) {
          // Subtracts the "before" values, the even entries of the list. The result is negative in
          // the leading padding and reaches in_shape[d] or more in the trailing padding, so both
          // sides are tested below.
          const int i[4] = {n - paddings[0], h - paddings[2], w - paddings[4], c - paddings[6]};
          bool inside = true;
          for (int d = 0; d < 4; ++d) inside = inside && i[d] >= 0 && i[d] < in_shape[d];
          // The input is indexed only when all four coordinates are inside. For shape {1,2,3,2}, i
          // = {0,1,2,1} gives ((0*2+1)*3+2)*2+1 = 11, the last of the 12 bytes.
          out.push_back(inside ? in[((i[0] * in_shape[1] + i[1]) * in_shape[2] + i[2]) * in_shape[3] + i[3]] : 0);
        }
  return out;
}

// Consecutive values make a misplaced byte visible. Callers pick `first` and `n` so that 0 does
// not occur, since 0 is what padding looks like.
Bytes counting(size_t n, int first = 1) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::int8_t>(first + static_cast<int>(i));
  return bytes;
}

// The paddings put one row above and below and one column left and right, so height and width grow
// from 2 to 2+1+1 = 4 while batch and channel stay 1.
TEST(PadRunners, PadTwoByTwoIntoFourByFour) {
  // clang-format off
  const Bytes expected{0, 0, 0, 0,
                       0, 1, 2, 0,
                       0, 3, 4, 0,
                       0, 0, 0, 0};
  // clang-format on
  for (const char* name : kPadRunners) {
    auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
    EXPECT_EQ(g->pad->get_output_tensor()->get_shape(), (std::vector<int>{1, 4, 4, 1}));
    auto runner = make_runner(name, g->cpu);
    EXPECT_EQ(pad_through(runner.get(), {1, 2, 3, 4}), expected) << name;
    // Caller buffers work the same way.
    auto in = runner->create_inputs();
    // These buffers belong to the caller and are separate from the runner's own pair, which the
    // first run already filled.
    auto out = runner->create_outputs();
    put_bytes(in[0].get(), {1, 2, 3, 4});
    runner->run({in[0].get()}, {out[0].get()});
    EXPECT_EQ(bytes_of(out[0].get()), expected) << name;
  }
}

// Before and after differ in these cases, so a runner that swaps the two halves of a pair or mixes
// up dimensions fails here, which the symmetric test above would not show.
TEST(PadRunners, UnevenPaddingsMatchAReferenceLoop) {
  struct Case {
    std::vector<int> in_shape;
    std::vector<std::int32_t> paddings;
  };
  const Case cases[] = {
      {{1, 2, 3, 2}, {0, 1, 2, 0, 1, 2, 0, 0}},
      {{2, 3, 2, 3}, {1, 0, 0, 2, 3, 1, 1, 2}},
      {{1, 1, 1, 5}, {0, 0, 0, 0, 0, 0, 3, 0}},
      {{1, 3, 3, 1}, {0, 0, 0, 0, 0, 0, 0, 0}},  // no padding: a plain copy
  };
  for (const Case& c : cases) {
    const size_t n = static_cast<size_t>(std::accumulate(c.in_shape.begin(), c.in_shape.end(), 1, std::multiplies<int>()));
    // The largest case has 2*3*2*3 = 36 bytes, so the values run from -60 to -25: distinct,
    // negative, and never 0 or wrapped.
    const Bytes input = counting(n, -60);
    const Bytes expected = reference_pad(c.in_shape, c.paddings, input);
    for (const char* name : kPadRunners) {
      auto g = make_pad_graph(c.in_shape, c.paddings);
      auto runner = make_runner(name, g->cpu);
      EXPECT_EQ(pad_through(runner.get(), input), expected) << name;
    }
  }
  // Checks the reference loop itself: with zero paddings it has to return its input unchanged.
  const Bytes copy = counting(9);
  EXPECT_EQ(reference_pad({1, 3, 3, 1}, {0, 0, 0, 0, 0, 0, 0, 0}, copy), copy);
}

TEST(PadRunners, RefuseTensorsThatAreNot4dAndPaddingsNotOnePairPerDimension) {
  for (const char* name : kPadRunners) {
    // Three pairs for three dimensions, so the list fits the rank and the refusal is about the
    // rank alone. The first dimension grows from 2 to 2+1+1 = 4, as the message says.
    auto three_d = make_pad_graph({2, 2, 1}, {1, 1, 0, 0, 0, 0});
    std::string text = error_text<std::runtime_error>([&] { make_runner(name, three_d->cpu); });
    EXPECT_NE(text.find("only 4-D tensors are padded, the input is {2,2,1} and the output {4,2,1}"),
              std::string::npos)
        << name << ": " << text;

    // Six values are one pair short, nine are one value too many, and the empty list has none.
    for (const std::vector<std::int32_t>& bad : {std::vector<std::int32_t>{0, 0, 1, 1, 1, 1},
                                                 std::vector<std::int32_t>{0, 0, 1, 1, 1, 1, 0, 0, 0},
                                                 std::vector<std::int32_t>{}}) {
      auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
      // The graph is built with valid paddings first and the attribute replaced afterwards, so the
      // shapes stay 4-D and the list is the one thing wrong. The error has to come from creating
      // the runner, before any run.
      g->pad->set_attr("paddings", bad);
      text = error_text<std::runtime_error>([&] { make_runner(name, g->cpu); });
      EXPECT_NE(text.find("\"paddings\" needs one (before, after) pair per dimension, 8 values, got " +
                          std::to_string(bad.size())),
                std::string::npos)
          << name << ": " << text;
    }
  }
}

TEST(PadRunners, RunRefusesMissingAndShortBuffers) {
  for (const char* name : kPadRunners) {
    auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
    auto runner = make_runner(name, g->cpu);
    auto in = runner->create_inputs();
    auto out = runner->create_outputs();
    SubgraphBuilder small;
    tarq::Op* tiny = small.input("tiny", {1, 3});
    auto short_buffer = make_host_buffers({tiny->get_output_tensor()});
    // A padded result would hold zeros in its border, so 9 in all 16 bytes shows any write.
    put_bytes(out[0].get(), Bytes(16, 9));
    struct Case {
      std::vector<wesk::TensorBuffer*> inputs;
      std::vector<wesk::TensorBuffer*> outputs;
      std::string message;
    };
    // A missing buffer is either an absent list entry or a null pointer. The sizes needed follow
    // from the shapes: 1*2*2*1 = 4 bytes in and 1*4*4*1 = 16 bytes out.
    const Case cases[] = {
        {{}, {out[0].get()}, "input buffer 0 is missing"},
        {{nullptr}, {out[0].get()}, "input buffer 0 is missing"},
        {{in[0].get()}, {}, "output buffer 0 is missing"},
        {{short_buffer[0].get()}, {out[0].get()}, "input buffer 0 holds 3 bytes, fewer than the 4 it needs"},
        {{in[0].get()}, {short_buffer[0].get()}, "output buffer 0 holds 3 bytes, fewer than the 16 it needs"},
    };
    for (const Case& c : cases) {
      const std::string text = error_text<std::runtime_error>([&] { runner->run(c.inputs, c.outputs); });
      EXPECT_NE(text.find(c.message), std::string::npos) << name << ": " << text;
    }
    EXPECT_EQ(bytes_of(out[0].get()), Bytes(16, 9)) << "a refused run writes nothing";
  }
}

TEST(PadKernelRunner, TakesThePaddingsOfTheLastPadOpVisited) {
  SubgraphBuilder b;
  tarq::Op* in = b.input("in", {1, 2, 2, 1});
  tarq::Op* first = b.pad_fix("first", in, {0, 0, 1, 1, 1, 1, 0, 0});
  // Pads by nothing, so its list differs from the first op's and the comparison below can tell
  // which one the runner took.
  tarq::Op* second = b.pad_fix("second", first, {0, 0, 0, 0, 0, 0, 0, 0});
  b.place(in);
  b.place(first);
  b.place(second);
  tarq::Subgraph* sg = b.child({first, second}, "two_pads");
  const tarq::Op* last = nullptr;
  // Finds the last op by walking get_ops() instead of assuming that `second` comes last, so the
  // test does not depend on the order in which ops were added.
  for (const tarq::Op* op : sg->get_ops()) last = op;
  PadKernelRunner runner(nullptr, sg, nullptr);
  EXPECT_EQ(runner.pad().paddings(), last->get_attr<std::vector<std::int32_t>>("paddings"));
  EXPECT_EQ(runner.pad().pad_pairs().size(), 4u);
  EXPECT_EQ(runner.pad().input_shape(), (std::vector<std::int32_t>{1, 2, 2, 1}));
}

TEST(CpuKernelRunner, NeedsAPadFixOp) {
  SubgraphBuilder b;
  auto data_attrs = tarq::Attrs::create();
  data_attrs->set_attr("shape", std::vector<int>{1, 2, 2, 1});
  data_attrs->set_attr("data_type", std::string("FLOAT32"));
  tarq::Op* in = b.op("data", "in", {}, std::move(data_attrs));
  auto pad_attrs = tarq::Attrs::create();
  pad_attrs->set_attr("paddings", std::vector<std::int32_t>{0, 0, 1, 1, 1, 1, 0, 0});
  pad_attrs->set_attr("mode", std::string("CONSTANT"));
  // The op type is "pad" on FLOAT32 data, not the fixed-point pad that the other tests build. The
  // constructor itself has to throw.
  tarq::Op* pad = b.op("pad", "float_pad", {in}, std::move(pad_attrs));
  b.place(in);
  b.place(pad);
  tarq::Subgraph* sg = b.cpu_child({pad}, "cpu_float_pad");
  const std::string text = error_text<std::runtime_error>([&] { CpuKernelRunner runner(nullptr, sg, nullptr); });
  EXPECT_TRUE(graph_engine_test::located_text(text, "Error: ", "kernel_runners/CpuKernelRunner.cpp", " ",
                                              "Could not determine OpRunner for any ops."))
      << text;
}

TEST(CpuKernelRunner, OwnsZeroedBuffersAndIgnoresRunAttrs) {
  auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
  CpuKernelRunner runner(nullptr, g->cpu, nullptr);
  ASSERT_EQ(runner.get_inputs().size(), 1u);
  ASSERT_EQ(runner.get_outputs().size(), 1u);
  EXPECT_EQ(bytes_of(runner.get_inputs()[0]), Bytes(4, 0));
  EXPECT_EQ(bytes_of(runner.get_outputs()[0]), Bytes(16, 0));
  std::unique_ptr<tarq::Attrs> attrs = tarq::Attrs::create();
  EXPECT_EQ(runner.set_run_attrs(attrs), 0);
}

TEST(OpRunners, PadOpRunnerWorksOnTheOpsOwnTensors) {
  OpRunnerFactory::register_builtin_creators();
  auto g = make_pad_graph({1, 2, 2, 1}, {0, 0, 1, 1, 1, 1, 0, 0});
  // Declared before the op runner that receives its address, so it is destroyed after it.
  Engine engine(1);
  auto op_runner = OpRunnerFactory::create("PadOpRunner", &engine, g->pad, nullptr);
  EXPECT_EQ(op_runner->get_op_name(), "pad");
  EXPECT_EQ(op_runner->get_input_tensors(), (std::vector<const tarq::Tensor*>{g->input->get_output_tensor()}));
  EXPECT_EQ(op_runner->get_output_tensors(), (std::vector<const tarq::Tensor*>{g->pad->get_output_tensor()}));
  EXPECT_EQ(op_runner->get_tensor_format(), wesk::Runner::NHWC);
  auto in = op_runner->create_inputs();
  auto out = op_runner->create_outputs();
  put_bytes(in[0].get(), {5, 6, 7, 8});
  const std::vector<wesk::TensorBuffer*> ins{in[0].get()};
  const std::vector<wesk::TensorBuffer*> outs{out[0].get()};
  // The wait has a time limit, so a job that never finishes fails the test instead of hanging it.
  const auto [job, result] = op_runner->execute_and_wait(ins, outs, brelan_test::kHangGuardMs);
  (void)job;
  EXPECT_EQ(result, 0);
  // Input byte (h, w) lands at (h+1)*4 + (w+1): 5 and 6 at offsets 5 and 6, 7 and 8 at offsets 9
  // and 10.
  EXPECT_EQ(bytes_of(out[0].get()), (Bytes{0, 0, 0, 0, 0, 5, 6, 0, 0, 7, 8, 0, 0, 0, 0, 0}));

  EXPECT_EQ(error_text<std::runtime_error>([&] { OpRunnerFactory::create("NoSuchOpRunner", &engine, g->pad, nullptr); }),
            "Error: OpRunnerFactory could not find a creator function for opName: NoSuchOpRunner");
}

TEST(TestKernelRunner, AddsOneToEveryByteAndPrintsOneLinePerRun) {
  SubgraphBuilder b;
  tarq::Op* in = b.input("in", {1, 3});
  tarq::Op* out = b.node("out", {in}, {1, 3});
  b.place(in);
  b.place(out);
  tarq::Subgraph* sg = b.child({out}, "test_kernel");
  sg->set_attr("kernel", std::string("TestKernelRunner"));
  auto runner = make_runner("TestKernelRunner", sg);
  // This runner keeps no buffers of its own, so callers have to use create_inputs() and
  // create_outputs().
  EXPECT_TRUE(runner->get_inputs().empty());
  EXPECT_TRUE(runner->get_outputs().empty());
  auto ins = runner->create_inputs();
  auto outs = runner->create_outputs();
  put_bytes(ins[0].get(), {0, 1, 127});
  testing::internal::CaptureStdout();
  runner->run({ins[0].get()}, {outs[0].get()});
  runner->run({ins[0].get()}, {outs[0].get()});
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "TestKernelRunner run function was called!\nTestKernelRunner run function was called!\n");
  // 127 + 1 wraps to -128 in a signed byte.
  EXPECT_EQ(bytes_of(outs[0].get()), (Bytes{1, 2, -128}));
  // In place works too: the same buffer as input and output.
  testing::internal::CaptureStdout();
  runner->run({outs[0].get()}, {outs[0].get()});
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(bytes_of(outs[0].get()), (Bytes{2, 3, -127}));
}

TEST(TestKernelRunner, RefusesMissingAndShortBuffersBeforeWriting) {
  SubgraphBuilder b;
  tarq::Op* in_a = b.input("a", {1, 4});
  tarq::Op* in_b = b.input("b", {1, 2});
  tarq::Op* out = b.node("out", {in_a, in_b}, {1, 4});
  b.place(in_a);
  b.place(in_b);
  b.place(out);
  TestKernelRunner runner(nullptr, b.child({out}, "two_in"));
  auto ins = runner.create_inputs();
  auto outs = runner.create_outputs();
  // The subgraph has a single output tensor, so a second output buffer is made by hand, 2 bytes
  // long like input "b".
  auto second_out = make_host_buffers({in_b->get_output_tensor()});
  auto wide_in = make_host_buffers({in_a->get_output_tensor()});
  put_bytes(outs[0].get(), Bytes(4, 42));
  struct Case {
    std::vector<wesk::TensorBuffer*> inputs;
    std::vector<wesk::TensorBuffer*> outputs;
    std::string message;
  };
  // Buffers are paired by index, and the size an output needs follows from the input buffer
  // actually passed: 4 bytes for wide_in, although tensor "b" has 2.
  const Case cases[] = {
      // Input 1 has no output: input 0's output stays unwritten.
      {{ins[0].get(), ins[1].get()}, {outs[0].get()}, "output buffer 1 is missing"},
      // Input 1 ("b", 2 bytes) gets the 2-byte output; 4 bytes of input "a" do not fit it.
      {{ins[0].get(), wide_in[0].get()}, {outs[0].get(), second_out[0].get()},
       "output buffer 1 holds 2 bytes, fewer than the 4 it needs"},
      {{second_out[0].get()}, {outs[0].get()}, "input buffer 0 holds 2 bytes, fewer than the 4 it needs"},
  };
  testing::internal::CaptureStdout();
  for (const Case& c : cases) {
    const std::string text = error_text<std::runtime_error>([&] { runner.run(c.inputs, c.outputs); });
    EXPECT_NE(text.find(c.message), std::string::npos) << text;
  }
  testing::internal::GetCapturedStdout();
  // In the first two cases pair 0 is valid, so a runner that checked and wrote one pair at a time
  // would have replaced the 42s before it reached the bad pair.
  EXPECT_EQ(bytes_of(outs[0].get()), Bytes(4, 42));
}

}  // namespace
