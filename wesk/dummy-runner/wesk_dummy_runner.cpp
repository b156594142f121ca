// A runner that stands in for a real one: it offers the tensors and host buffers a runner
// of the subgraph would, and each run only logs and sleeps.
#include <glog/logging.h>

#include <chrono>
#include <thread>

#include "tarq/graph/subgraph.h"
#include "tarq/op/op.h"
#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/static_plugin.h"
#include "wesk/util/env.h"

namespace {

BRELAN_ENV_INT_PARAM(DEBUG_DUMMY_RUNNER, "0");
BRELAN_ENV_INT_PARAM(DUMMY_RUNNER_BATCH_SIZE, "1");
BRELAN_ENV_INT_PARAM(DUMMY_RUNNER_PROCESS_TIME, "2");

// A copy of the subgraph tensor with the runner's batch size and all its attributes. A
// tensor without dimensions keeps its empty shape.
std::unique_ptr<tarq::Tensor> runner_tensor(const tarq::Tensor* t) {
  std::vector<int> shape = t->get_shape();
  if (!shape.empty()) shape[0] = DUMMY_RUNNER_BATCH_SIZE;
  auto tensor = tarq::Tensor::create(t->get_name(), shape, t->get_data_type());
  tensor->set_attrs(t->get_attrs());
  return tensor;
}

// The "stride" of the first "upload" op of this subgraph that consumes the tensor.
void take_upload_stride(const tarq::Subgraph* subgraph, const tarq::Tensor* t, tarq::Tensor* tensor) {
  const tarq::Op* producer = t->get_producer();
  if (producer == nullptr) return;
  for (const tarq::Op* op : producer->get_fanout_ops()) {
    if (!subgraph->has_op(op) || op->get_type() != "upload" || !op->get_output_tensor()->has_attr("stride")) continue;
    tensor->set_attr("stride", op->get_output_tensor()->get_attr<std::vector<int>>("stride"));
    return;
  }
}

std::vector<const tarq::Tensor*> raw(const std::vector<std::unique_ptr<tarq::Tensor>>& tensors) {
  return brelan::ai::vec_map(tensors, [](const std::unique_ptr<tarq::Tensor>& t) -> const tarq::Tensor* { return t.get(); });
}

class DummyRunner : public wesk::RunnerExt {
 public:
  DummyRunner(const tarq::Subgraph* subgraph, tarq::Attrs*) {
    if (DEBUG_DUMMY_RUNNER)
      LOG(INFO) << "@" << static_cast<const void*>(this) << " dummy runner is created for subgraph "
                << subgraph->get_name();
    const auto inputs = subgraph->get_sorted_input_tensors(tarq::TensorLexicographicalOrder);
    input_tensors_.reserve(inputs.size());
    for (const tarq::Tensor* t : inputs) {
      auto tensor = runner_tensor(t);
      take_upload_stride(subgraph, t, tensor.get());
      input_tensors_.push_back(std::move(tensor));
    }
    const auto outputs = subgraph->get_sorted_output_tensors(tarq::TensorLexicographicalOrder);
    output_tensors_.reserve(outputs.size());
    for (const tarq::Tensor* t : outputs) output_tensors_.push_back(runner_tensor(t));
    input_buffers_ = wesk::alloc_cpu_flat_tensor_buffers(raw(input_tensors_));
    output_buffers_ = wesk::alloc_cpu_flat_tensor_buffers(raw(output_tensors_));
  }

  std::pair<std::uint32_t, int> execute_async(const std::vector<wesk::TensorBuffer*>& input,
                                              const std::vector<wesk::TensorBuffer*>& output) override {
    if (DEBUG_DUMMY_RUNNER)
      LOG(INFO) << "@" << static_cast<const void*>(this) << " start to run: " << " inputs= " << to_string(input) << " "
                << " outputs= " << to_string(output) << " " << "processing time =" << DUMMY_RUNNER_PROCESS_TIME
                << " ms";
    if (DUMMY_RUNNER_PROCESS_TIME > 0) std::this_thread::sleep_for(std::chrono::milliseconds(DUMMY_RUNNER_PROCESS_TIME));
    return {0, 0};
  }

  int wait(std::uint32_t, int) override { return 0; }

  std::vector<const tarq::Tensor*> get_input_tensors() const override { return raw(input_tensors_); }
  std::vector<const tarq::Tensor*> get_output_tensors() const override { return raw(output_tensors_); }
  std::vector<wesk::TensorBuffer*> get_inputs() override { return brelan::ai::vector_unique_ptr_get(input_buffers_); }
  std::vector<wesk::TensorBuffer*> get_outputs() override { return brelan::ai::vector_unique_ptr_get(output_buffers_); }
  int set_run_attrs(std::unique_ptr<tarq::Attrs>&) override { return 0; }

 private:
  // Buffers refer to the tensors, so they are declared after them and destroyed first.
  std::vector<std::unique_ptr<tarq::Tensor>> input_tensors_;
  std::vector<std::unique_ptr<tarq::Tensor>> output_tensors_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> input_buffers_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> output_buffers_;
};

wesk::Runner* create_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs) {
  return new DummyRunner(subgraph, attrs);
}

}  // namespace

namespace wesk::internal {

// Second entry of reserved_symbols.
brelan::ai::StaticPluginRegistration dummy_runner_registration("wesk-dummy-runner", "create_runner_with_attrs",
                                                               reinterpret_cast<void*>(&create_runner_with_attrs));

}  // namespace wesk::internal
