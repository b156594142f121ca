#pragma once

// The test harness of the CPU op kernels (program cpu_kernel_tests). Every source file of
// this folder is part of the program: a kernel's tests go into a file of their own here.
//
// A test builds a small graph of real op types, fills the buffers of its inputs, lets the
// op's registered factory make the kernel and drives it the way the runner's run pass
// does, then reads the output buffer:
//
//   KernelGraph g;
//   tarq::Op* x = g.data("x", {1, 4}, "INT8");
//   tarq::Op* w = g.constant<std::int8_t>("w", {4}, "INT8", {1, 2, 3, 4});
//   tarq::Op* y = g.op("some-type", "y").input(x).input("weights", w)
//                     .attr("axis", -1).output_type("INT8").fix_point(3).build();
//   set_words<int>(x, {1, -2, 3, 4});
//   run_op(y);                                 // the const producer first, then y
//   EXPECT_EQ(words<int>(y), (std::vector<int>{...}));
//
// Buffers hold the kernels' element types (CPUTensorBuffer): int for every integer kind,
// float for FLOAT32 and BFLOAT16 (the pattern in the upper half, low half 0), double for
// FLOAT64. set_words / words access that form; set_external / external go through the
// packed form a host hands over (copy_in / copy_out).
//
// Kernels and buffers are kept per op for as long as the op lives, and a graph's ops die
// with it, so each test's KernelGraph starts fresh. A kernel is built once per op: set
// every attribute before the first make_kernel / run_op of that op.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "brelan_test/hang_guard.h"
#include "bf16_math.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_tensor_buffer.h"
#include "cpu_util.h"
#include "tarq/attrs/attrs.h"
#include "tarq/graph/graph.h"
#include "tarq/tensor/tensor.h"
#include "tarq/util/data_type.h"
#include "test_util.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/tensor_buffer.h"

namespace kernel_test {

using tarq_test::escape_regex;
using wesk::cpu::CPUOPBase;
using wesk::cpu::CPUTensorBuffer;

// Extremes the numeric tests meet again and again.
namespace limits {
constexpr std::int32_t kMin32 = std::numeric_limits<std::int32_t>::min();
constexpr std::int32_t kMax32 = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr float kInff = std::numeric_limits<float>::infinity();
constexpr float kNaNf = std::numeric_limits<float>::quiet_NaN();
}  // namespace limits

// ---------------------------------------------------------------------------------------
// Graphs

class KernelGraph;

// One op under construction: inputs by argument name, op attributes, the output data type,
// a forced output shape and attributes of the output tensor.
class OpBuilder {
 public:
  OpBuilder(tarq::Graph* graph, std::string type, std::string name)
      : graph_(graph), type_(std::move(type)), name_(std::move(name)), attrs_(tarq::Attrs::create()) {}

  // Appends a producer to the argument's inputs ("input" when no argument is named).
  OpBuilder& input(tarq::Op* producer) { return input("input", producer); }
  OpBuilder& input(const std::string& arg, tarq::Op* producer) {
    inputs_[arg].push_back(producer);
    return *this;
  }
  OpBuilder& inputs(const std::string& arg, const std::vector<tarq::Op*>& producers) {
    for (tarq::Op* p : producers) input(arg, p);
    return *this;
  }

  // An op attribute; text literals are stored as std::string.
  template <typename V>
  OpBuilder& attr(const std::string& key, const V& value) {
    if constexpr (std::is_convertible_v<V, const char*>)
      attrs_->set_attr(key, std::string(value));
    else
      attrs_->set_attr(key, value);
    return *this;
  }

  // The output tensor's data type ("INT8", "BFLOAT16", ...); by default the op's own rule.
  OpBuilder& output_type(const std::string& type) {
    output_type_ = type;
    return *this;
  }
  // Replaces the output type that shape inference gave (ops whose inference fixes the type).
  OpBuilder& force_output_type(const std::string& type) {
    forced_type_ = type;
    return *this;
  }
  // Replaces the output shape that shape inference gave (the tensor keeps name and type).
  OpBuilder& output_shape(const std::vector<int>& shape) {
    output_shape_ = shape;
    forced_shape_ = true;
    return *this;
  }
  // An attribute of the output tensor; text literals are stored as std::string.
  template <typename V>
  OpBuilder& tensor_attr(const std::string& key, const V& value) {
    if constexpr (std::is_convertible_v<V, const char*>)
      tensor_attrs_[key] = std::string(value);
    else
      tensor_attrs_[key] = value;
    return *this;
  }
  OpBuilder& fix_point(int fix_point) { return tensor_attr("fix_point", fix_point); }
  OpBuilder& round_mode(const std::string& mode) { return tensor_attr("round_mode", mode); }

  // Adds the op to the graph (shape inference of its type runs there).
  tarq::Op* build();

 private:
  tarq::Graph* graph_;
  std::string type_;
  std::string name_;
  std::unique_ptr<tarq::Attrs> attrs_;
  tarq::Graph::InputOps inputs_;
  std::string output_type_;
  std::vector<int> output_shape_;
  bool forced_shape_ = false;
  std::string forced_type_;
  std::map<std::string, std::any> tensor_attrs_;
};

// The bytes of values as a constant's "data" attribute holds them (V is the packed element
// type: float for FLOAT32, std::int8_t for INT8, std::uint16_t patterns for BFLOAT16, ...).
template <typename V>
std::vector<char> packed(const std::vector<V>& values) {
  std::vector<char> bytes(values.size() * sizeof(V));
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

// A graph for kernel tests; its ops, and with them their kernels and buffers, go when it goes.
class KernelGraph {
 public:
  explicit KernelGraph(const std::string& name = "kernel_test_graph") : graph_(tarq::Graph::create(name)) {}

  tarq::Graph* get() const { return graph_.get(); }
  tarq::Subgraph* root() const { return graph_->get_root_subgraph(); }

  // A graph input ("data") of that shape and type.
  tarq::Op* data(const std::string& name, const std::vector<int>& shape, const std::string& type = "FLOAT32");
  // A constant ("const") holding `bytes` in the type's packed form.
  tarq::Op* constant_bytes(const std::string& name, const std::vector<int>& shape, const std::string& type,
                           const std::vector<char>& bytes);
  template <typename V>
  tarq::Op* constant(const std::string& name, const std::vector<int>& shape, const std::string& type,
                     const std::vector<V>& values) {
    return constant_bytes(name, shape, type, packed(values));
  }
  // An op of a real type, added by build().
  OpBuilder op(const std::string& type, const std::string& name) { return OpBuilder(graph_.get(), type, name); }

  // A subgraph of the root holding exactly `ops`, to be run by the CPU runner.
  tarq::Subgraph* cpu_subgraph(const std::vector<tarq::Op*>& ops, const std::string& name = "cpu_sg");

 private:
  std::unique_ptr<tarq::Graph> graph_;
};

// Sets an attribute of an op's output tensor (the "fix_point" of an input, say).
template <typename V>
void set_tensor_attr(tarq::Op* op, const std::string& key, const V& value) {
  if constexpr (std::is_convertible_v<V, const char*>)
    op->get_output_tensor()->set_attr(key, std::string(value));
  else
    op->get_output_tensor()->set_attr(key, value);
}
inline void set_fix_point(tarq::Op* op, int fix_point) { set_tensor_attr(op, "fix_point", fix_point); }

// A "fix" op over `input` with that fix point (8 bits, signed, "STD_ROUND"): the producer or
// consumer that puts a kernel between fix-point ops.
inline tarq::Op* fix_op(KernelGraph& g, const std::string& name, tarq::Op* input, int fix_point) {
  return g.op("fix", name)
      .input(input)
      .attr("fix_point", fix_point)
      .attr("bit_width", 8)
      .attr("round_mode", "STD_ROUND")
      .attr("if_signed", true)
      .build();
}

// ---------------------------------------------------------------------------------------
// Buffers

// The working buffer of an op's output, the one the runner and every consumer use.
CPUTensorBuffer* buffer(const tarq::Op* op);

// Fills an op's buffer with elements of the kernel's element type T (int, float or
// double as the buffer holds them); the count must be the buffer's.
template <typename T>
void set_words(const tarq::Op* op, const std::vector<T>& values) {
  CPUTensorBuffer* tb = buffer(op);
  if (tb->element_size() != sizeof(T) || tb->data_num() != values.size())
    throw std::invalid_argument("set_words: " + op->get_name() + " holds " + std::to_string(tb->data_num()) +
                                " elements of " + std::to_string(tb->element_size()) + " bytes, not " +
                                std::to_string(values.size()) + " of " + std::to_string(sizeof(T)));
  if (!values.empty()) std::memcpy(tb->data_ptr(), values.data(), values.size() * sizeof(T));
}
template <typename T>
std::vector<T> words(const tarq::Op* op) {
  CPUTensorBuffer* tb = buffer(op);
  if (tb->element_size() != sizeof(T))
    throw std::invalid_argument("words: " + op->get_name() + " holds elements of " +
                                std::to_string(tb->element_size()) + " bytes, not " + std::to_string(sizeof(T)));
  return std::vector<T>(tb->data_as<T>(), tb->data_as<T>() + tb->data_num());
}

// Fills an op's buffer from, and reads it into, the packed form a host hands over (V the
// packed element type), through copy_in and copy_out.
template <typename V>
void set_external(const tarq::Op* op, const std::vector<V>& values) {
  buffer(op)->copy_in(values.data(), values.size() * sizeof(V));
}
template <typename V>
std::vector<V> external(const tarq::Op* op) {
  CPUTensorBuffer* tb = buffer(op);
  std::vector<V> values((tb->external_size() + sizeof(V) - 1) / sizeof(V));
  tb->copy_out(values.data(), values.size() * sizeof(V));
  return values;
}

// bfloat16 words of a FLOAT-instance buffer from patterns, and the patterns back.
std::vector<float> bf16_words(const std::vector<std::uint16_t>& patterns);
std::vector<std::uint16_t> bf16_patterns(const std::vector<float>& values);

// ---------------------------------------------------------------------------------------
// Kernels

// The op's kernel from its registered factory, as the runner builds it: the producers'
// buffers by argument name, the op's own buffer as output, the op's leaf subgraph. The
// first kernel built for an op is kept; later calls run the constructor (and its checks)
// again and return the first.
CPUOPBase* make_kernel(const tarq::Op* op);
template <typename K>
K* kernel_as(const tarq::Op* op) {
  return dynamic_cast<K*>(make_kernel(op));
}

// One pass of the runner's visitor of that run mode over the kernel (wesk::cpu::make_visitor:
// the full run for ordinary modes, 11 check_param, 10 print_param, ...).
void visit(CPUOPBase* kernel, int run_mode = 3);

// Runs the op as the runner runs it: first the kernels of its constant producers (the run
// list puts them right before their consumer), then its own kernel through the run pass
// (get_workload, read, calculate, write). Returns the op's kernel.
CPUOPBase* run_op(const tarq::Op* op);
// Runs every op of the graph but the graph inputs, in topological order.
void run_graph(const KernelGraph& graph);

// The settings' run mode while the object lives.
class ScopedRunMode {
 public:
  explicit ScopedRunMode(int run_mode);
  ~ScopedRunMode();
  ScopedRunMode(const ScopedRunMode&) = delete;
  ScopedRunMode& operator=(const ScopedRunMode&) = delete;

 private:
  int saved_;
};

// ---------------------------------------------------------------------------------------
// Checks

// Bit-for-bit equality of float or double results (so -0.0, NaN payloads and the low
// halves of bfloat16 words count); the first difference is named with both patterns.
::testing::AssertionResult same_bits(const std::vector<float>& actual, const std::vector<float>& expected);
::testing::AssertionResult same_bits(const std::vector<double>& actual, const std::vector<double>& expected);
::testing::AssertionResult same_bits(float actual, float expected);
::testing::AssertionResult same_bits(double actual, double expected);

// What the callable writes to standard output.
std::string captured_stdout(const std::function<void()>& body);

// A death test on the exact text of a fatal message (a part of the logged line).
#define EXPECT_FATAL(statement, text) EXPECT_DEATH(statement, ::kernel_test::escape_regex(text))

// ---------------------------------------------------------------------------------------
// Runs through the CPU runner

// A CPU subgraph of `ops` run by the runner plug-in "wesk-cpu-runner", with the host
// buffers of its inputs and outputs in the packed form (V the packed element type). Make
// it after the graph, so that it ends first.
class RunnerRun {
 public:
  RunnerRun(KernelGraph& graph, const std::vector<tarq::Op*>& ops);
  ~RunnerRun();

  wesk::RunnerExt& runner() { return *runner_; }
  const std::vector<wesk::TensorBuffer*>& inputs() const { return inputs_; }
  const std::vector<wesk::TensorBuffer*>& outputs() const { return outputs_; }

  template <typename V>
  void set_input(size_t index, const std::vector<V>& values) {
    put_bytes(inputs_.at(index), values.data(), values.size() * sizeof(V));
  }
  // One job: the status wait gives (0, or -1 when an exception ended the job).
  int run(int timeout_ms = brelan_test::kHangGuardMs);
  template <typename V>
  std::vector<V> output(size_t index) {
    std::vector<V> values(bytes_of(outputs_.at(index)) / sizeof(V));
    get_bytes(outputs_.at(index), values.data(), values.size() * sizeof(V));
    return values;
  }

 private:
  static void put_bytes(wesk::TensorBuffer* tb, const void* data, size_t size);
  static void get_bytes(wesk::TensorBuffer* tb, void* data, size_t size);
  static size_t bytes_of(wesk::TensorBuffer* tb);

  std::unique_ptr<wesk::RunnerExt> runner_;
  std::vector<wesk::TensorBuffer*> inputs_;
  std::vector<wesk::TensorBuffer*> outputs_;
};

// Children forked while a job of `run` builds what its kernels keep for later jobs. The
// job starts on `run`'s inputs as set, and the fork comes `pause` after its start. The child
// sets input 0 to `child_input`, runs a job of `run` and then one of a runner it builds over
// `ops`, and exits with 0 when both give `expected` at output 0 bit for bit (the hang
// guard's alarm ends a child that hangs). The parent waits for its job, which must end well,
// and for the child: whether the child exited with 0.
bool forked_child_jobs_right(KernelGraph& graph, RunnerRun& run, const std::vector<tarq::Op*>& ops,
                             std::chrono::nanoseconds pause, const std::vector<float>& child_input,
                             const std::vector<float>& expected);
// The pause of fork `turn` of `forks` (forked_child_jobs_right): spread over the first half
// of `job_time`, in an order that varies from turn to turn.
std::chrono::nanoseconds spread_pause(int turn, int forks, std::chrono::nanoseconds job_time);

// ---------------------------------------------------------------------------------------
// The stand-in "model_invsqrt" of the plug-in test processes: 1000 + x, so that its results
// cannot pass for an inverse square root. Registered at load under the plug-in "invsqrt",
// as the static table requires, only where CPU_KERNEL_TEST_REGISTER_INVSQRT is 1.
bool model_invsqrt_registered();
int model_invsqrt_calls();
void reset_model_invsqrt_calls();

}  // namespace kernel_test
