/*
 * Builds small operator graphs for kernel tests and runs them either kernel by kernel or as one
 * subgraph through a runner. On the direct path a kernel comes from the registry and its output
 * buffer from a process-wide pool keyed by op, so constants and producers must run before their
 * consumers, and the caller fills graph inputs first. On the runner path bytes are copied into the
 * runner's tensor buffers, a job is started and awaited, and the results are copied out. The
 * checks compare floating-point values bit by bit, capture printed text and run jobs across a
 * fork. The run mode and the invsqrt call counter are process-wide, so tests have to restore or
 * reset them.
 */
#include "kernel_harness.h"

#include <atomic>
#include <cstdlib>
#include <iomanip>
#include <sstream>
#include <thread>

#include "brelan_test/forked_children.h"
#include "cpu_helper.h"
#include "cpu_subgraph.h"
#include "wesk/runner/static_plugin.h"

namespace kernel_test {

using wesk::cpu::CPUTensorBufferPool;
using wesk::cpu::CpuRunnerSettings;

// ---------------------------------------------------------------------------------------
// Graphs

tarq::Op* OpBuilder::build() {
  // The attributes are moved into the graph, so a builder is good for one build(). Without an
  // output type the overload that takes none is called.
  tarq::Op* op = output_type_.empty()
                     ? graph_->add_op(name_, type_, std::move(attrs_), inputs_)
                     : graph_->add_op(name_, type_, std::move(attrs_), inputs_, tarq::DataType(output_type_));
  // A forced shape or type replaces the output tensor after the op exists. The part that is not
  // forced, the name and the attributes are taken over from the old tensor.
  if (forced_shape_ || !forced_type_.empty()) {
    const tarq::Tensor* old = op->get_output_tensor();
    auto tensor = tarq::Tensor::create(old->get_name(), forced_shape_ ? output_shape_ : old->get_shape(),
                                       forced_type_.empty() ? old->get_data_type() : tarq::DataType(forced_type_));
    tensor->set_attrs(old->get_attrs());
    op->replace_output_tensor(std::move(tensor));
  }
  // Set last, on the tensor the op ends up with, so these values win over attributes of the same
  // key copied from the old tensor.
  for (const auto& [key, value] : tensor_attrs_) op->get_output_tensor()->set_attr(key, value);
  return op;
}

namespace {

std::unique_ptr<tarq::Attrs> source_attrs(const std::vector<int>& shape, const std::string& type) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", type);
  return attrs;
}

}  // namespace

tarq::Op* KernelGraph::data(const std::string& name, const std::vector<int>& shape, const std::string& type) {
  return graph_->add_op(name, "data", source_attrs(shape, type), {});
}

// `bytes` must already be in the element layout of `type` and fill the whole shape.
tarq::Op* KernelGraph::constant_bytes(const std::string& name, const std::vector<int>& shape, const std::string& type,
                                      const std::vector<char>& bytes) {
  auto attrs = source_attrs(shape, type);
  attrs->set_attr("data", bytes);
  return graph_->add_op(name, "const", std::move(attrs), {});
}

tarq::Subgraph* KernelGraph::cpu_subgraph(const std::vector<tarq::Op*>& ops, const std::string& name) {
  return cpu_test::cpu_subgraph_of(graph_.get(), ops, name);
}

// ---------------------------------------------------------------------------------------
// Buffers

CPUTensorBuffer* buffer(const tarq::Op* op) { return CPUTensorBufferPool::instance().get_or_create(op); }

std::vector<float> bf16_words(const std::vector<std::uint16_t>& patterns) {
  std::vector<float> values;
  for (std::uint16_t p : patterns) values.push_back(wesk::cpu::bf16_from_bits(p));
  return values;
}

std::vector<std::uint16_t> bf16_patterns(const std::vector<float>& values) {
  std::vector<std::uint16_t> patterns;
  for (float v : values) patterns.push_back(wesk::cpu::bf16_bits(v));
  return patterns;
}

// ---------------------------------------------------------------------------------------
// Kernels

CPUOPBase* make_kernel(const tarq::Op* op) {
  const tarq::Subgraph* subgraph = op->get_graph()->get_leaf_subgraph(op);
  // The registry gives a factory for the op's type, which is then called with the subgraph, the
  // op, its input buffers and its output buffer.
  return wesk::cpu::CPUOPRegistry::instance().get_op_func(op->get_type())(subgraph, op,
                                                                          wesk::cpu::input_buffers_of(op), buffer(op));
}

// The visitor is a temporary that lives until accept() returns, long enough for the kernel to run.
void visit(CPUOPBase* kernel, int run_mode) { kernel->accept(wesk::cpu::make_visitor(run_mode).get()); }

namespace {

bool is_constant(const tarq::Op* op) { return op->get_type() == "const" || op->get_type() == "const-fix"; }
bool is_graph_input(const tarq::Op* op) { return op->get_type() == "data" || op->get_type() == "data-fix"; }

}  // namespace

// Only constants that feed the op directly are run first. Inputs from graph inputs or other ops
// must already have their values in their buffers.
CPUOPBase* run_op(const tarq::Op* op) {
  for (const auto& [arg, producers] : op->get_input_ops())
    for (const tarq::Op* producer : producers)
      if (is_constant(producer)) visit(make_kernel(producer));
  CPUOPBase* kernel = make_kernel(op);
  visit(kernel);
  return kernel;
}

void run_graph(const KernelGraph& graph) {
  // In topological order each producer has written its buffer before a consumer reads it. Graph
  // inputs are skipped because the caller has filled them.
  for (const tarq::Op* op : static_cast<const tarq::Graph*>(graph.get())->topological_sort())
    if (!is_graph_input(op)) visit(make_kernel(op));
}

// The old mode is kept for the destructor, so nested scopes unwind correctly and an exception
// restores it too.
ScopedRunMode::ScopedRunMode(int run_mode) : saved_(CpuRunnerSettings::instance().get_run_mode()) {
  CpuRunnerSettings::instance().set_run_mode(run_mode);
}

ScopedRunMode::~ScopedRunMode() { CpuRunnerSettings::instance().set_run_mode(saved_); }

// ---------------------------------------------------------------------------------------
// Checks

namespace {

// Shows a value with 17 significant digits, enough to tell any two doubles apart, and its bit
// pattern padded to full width: 1.0f prints as 1 (0x3f800000).
template <typename F>
std::string hex_bits(F value) {
  using Bits = std::conditional_t<sizeof(F) == 4, std::uint32_t, std::uint64_t>;
  Bits bits;
  std::memcpy(&bits, &value, sizeof bits);
  std::ostringstream text;
  text << std::setprecision(17) << value << " (0x" << std::hex << std::setw(sizeof(F) * 2) << std::setfill('0')
       << bits << ")";
  return text.str();
}

// memcmp instead of == makes +0 and -0 differ and lets a NaN match a NaN with the same bits. The
// first difference ends the comparison, and its index is reported.
template <typename F>
::testing::AssertionResult same_bits_of(const std::vector<F>& actual, const std::vector<F>& expected) {
  if (actual.size() != expected.size())
    return ::testing::AssertionFailure() << actual.size() << " values, expected " << expected.size();
  for (size_t i = 0; i < actual.size(); ++i)
    if (std::memcmp(&actual[i], &expected[i], sizeof(F)) != 0)
      return ::testing::AssertionFailure() << "value " << i << " is " << hex_bits(actual[i]) << ", expected "
                                           << hex_bits(expected[i]);
  return ::testing::AssertionSuccess();
}

}  // namespace

::testing::AssertionResult same_bits(const std::vector<float>& actual, const std::vector<float>& expected) {
  return same_bits_of(actual, expected);
}
::testing::AssertionResult same_bits(const std::vector<double>& actual, const std::vector<double>& expected) {
  return same_bits_of(actual, expected);
}
::testing::AssertionResult same_bits(float actual, float expected) {
  return same_bits_of(std::vector<float>{actual}, std::vector<float>{expected});
}
::testing::AssertionResult same_bits(double actual, double expected) {
  return same_bits_of(std::vector<double>{actual}, std::vector<double>{expected});
}

std::string captured_stdout(const std::function<void()>& body) {
  // Text still buffered from before would otherwise end up in the capture.
  std::fflush(stdout);
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one stdout capture at a time, so it has to be closed before the exception
  // travels on, or the next capture would abort.
  try {
    body();
  } catch (...) {
    ::testing::internal::GetCapturedStdout();
    throw;
  }
  return ::testing::internal::GetCapturedStdout();
}

// ---------------------------------------------------------------------------------------
// Runs through the CPU runner

RunnerRun::RunnerRun(KernelGraph& graph, const std::vector<tarq::Op*>& ops)
    : runner_(wesk::RunnerExt::create_runner(graph.cpu_subgraph(ops), nullptr)) {
  inputs_ = runner_->get_inputs();
  outputs_ = runner_->get_outputs();
}

RunnerRun::~RunnerRun() = default;

int RunnerRun::run(int timeout_ms) {
  const auto [job, status] = runner_->execute_async(inputs_, outputs_);
  // A failed submission leaves no job to wait for, so its status is the result.
  if (status != 0) return status;
  return runner_->wait(job, timeout_ms);
}

void RunnerRun::put_bytes(wesk::TensorBuffer* tb, const void* data, size_t size) {
  const auto [address, room] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  // Too much data is refused before a byte is written; less data than room is accepted and leaves
  // the rest of the buffer as it was.
  if (size > room) throw std::invalid_argument("set_input: " + std::to_string(size) + " bytes for a buffer of " +
                                               std::to_string(room));
  // An empty vector may have a null data pointer, which memcpy must not get even for zero bytes.
  if (size) std::memcpy(reinterpret_cast<void*>(address), data, size);
}

void RunnerRun::get_bytes(wesk::TensorBuffer* tb, void* data, size_t size) {
  const auto [address, room] = tb->data(wesk::get_index_zeros(tb->get_tensor()));
  // Copies no more than the buffer holds; if `size` is larger, the tail of `data` keeps its former
  // content.
  if (size) std::memcpy(data, reinterpret_cast<const void*>(address), std::min(size, room));
}

size_t RunnerRun::bytes_of(wesk::TensorBuffer* tb) {
  return static_cast<size_t>(tb->get_tensor()->get_data_size());
}

// Starts a job, forks after `pause` while it may still be running, and checks that the child can
// run jobs on the inherited runner and on a new one. The return value speaks for the child alone;
// trouble with the parent's job shows up as a failed expectation.
bool forked_child_jobs_right(KernelGraph& graph, RunnerRun& run, const std::vector<tarq::Op*>& ops,
                             std::chrono::nanoseconds pause, const std::vector<float>& child_input,
                             const std::vector<float>& expected) {
  const auto [job, status] = run.runner().execute_async(run.inputs(), run.outputs());
  EXPECT_EQ(status, 0);
  std::this_thread::sleep_for(pause);
  brelan_test::ForkedChildren child;
  child.fork([&] {
    auto gives = [&](RunnerRun& r) {
      const std::vector<float> out = r.output<float>(0);
      return out.size() == expected.size() && std::memcmp(out.data(), expected.data(), out.size() * sizeof(float)) == 0;
    };
    // The job under way at the fork ended with it; each job of the child runs whole.
    run.set_input(0, child_input);
    // Each failure has its own exit code: 2 and 3 for a failed run or wrong output on the
    // inherited runner, 4 and 5 for the same on the new one.
    if (run.run() != 0) return 2;
    if (!gives(run)) return 3;
    RunnerRun fresh(graph, ops);
    fresh.set_input(0, child_input);
    if (fresh.run() != 0) return 4;
    return gives(fresh) ? 0 : 5;
  });
  // The parent's own job must finish despite the fork; it is awaited before the child is.
  EXPECT_EQ(run.runner().wait(job, brelan_test::kHangGuardMs), 0);
  child.wait_all();
  return child.hung == 0 && child.wrong == 0;
}

// Spreads the forks over the first half of a job in a scattered order. With 10 forks, turn 1 waits
// 7/20 of the job time, turn 2 4/20 and turn 3 1/20. Multiplying before dividing keeps the integer
// nanoseconds precise; `forks` must not be 0.
std::chrono::nanoseconds spread_pause(int turn, int forks, std::chrono::nanoseconds job_time) {
  return job_time * ((turn * 7) % forks) / (2 * forks);
}

namespace {

// Atomic, so that calls from several threads are all counted.
std::atomic<int> invsqrt_calls{0};
// The result is far from a real inverse square root, 1004 instead of 0.5 for x = 4, so an output
// shows whether this function was used.
float test_model_invsqrt(float x) {
  ++invsqrt_calls;
  return 1000.0f + x;
}
// Runs during static initialization, before main, so the symbol is in place before a test starts.
// It is registered only if the variable is exactly "1"; setting it later in the process has no
// effect.
const bool invsqrt_registered = [] {
  const char* flag = std::getenv("CPU_KERNEL_TEST_REGISTER_INVSQRT");
  if (flag == nullptr || std::string(flag) != "1") return false;
  brelan::ai::register_static_symbol("invsqrt", "model_invsqrt", reinterpret_cast<void*>(&test_model_invsqrt));
  return true;
}();

}  // namespace

bool model_invsqrt_registered() { return invsqrt_registered; }
int model_invsqrt_calls() { return invsqrt_calls.load(); }
void reset_model_invsqrt_calls() { invsqrt_calls = 0; }

}  // namespace kernel_test
