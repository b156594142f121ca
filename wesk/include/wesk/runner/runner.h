#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dorv/dorv.h"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk {

// Runs one compiled subgraph on tensor buffers.
template <typename InputType, typename OutputType>
class BaseRunner {
 public:
  virtual ~BaseRunner() = default;
  // Starts one run: (job id, submission status, 0 when accepted).
  virtual std::pair<std::uint32_t, int> execute_async(InputType input, OutputType output) = 0;
  // Blocks until the job has finished; a limit of zero or less waits without limit.
  virtual int wait(std::uint32_t job_id, int timeout_ms) = 0;
};

class BRELAN_EXPORT Runner
    : public BaseRunner<const std::vector<TensorBuffer*>&, const std::vector<TensorBuffer*>&> {
 public:
  enum TensorFormat {
    NHWC = 0,
  };

  virtual TensorFormat get_tensor_format() const;
  // The runner's tensors, in the order execute_async expects their buffers.
  virtual std::vector<const tarq::Tensor*> get_input_tensors() const = 0;
  virtual std::vector<const tarq::Tensor*> get_output_tensors() const = 0;

  // Creates the runner that the subgraph's "runner" attribute names for `mode`, through
  // its "create_runner" factory.
  static std::unique_ptr<Runner> create_runner(const tarq::Subgraph* subgraph, const std::string& mode);
  // The same through the "create_runner_with_attrs" factory, with the "mode", "lib" and
  // "interception" overrides of `attrs` (which may be null). May return no runner.
  static std::unique_ptr<Runner> create_runner_with_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
};

class BRELAN_EXPORT RunnerExt : public Runner {
 public:
  // Buffers the runner allocated for its tensors, in the same order.
  virtual std::vector<TensorBuffer*> get_inputs() = 0;
  virtual std::vector<TensorBuffer*> get_outputs() = 0;
  virtual int set_run_attrs(std::unique_ptr<tarq::Attrs>& attrs) = 0;
  // Caller memory for zero-copy runs.
  virtual void set_input_ptrs(const std::vector<void*>& ptrs);
  virtual void set_output_ptrs(const std::vector<void*>& ptrs);
  // Size in bytes of the runner's device input / output buffer; 0 for none.
  virtual std::uint32_t get_input_buffer_size();
  virtual std::uint32_t get_output_buffer_size();
  // The runner's own buffer objects, made from caller memory or as sub-buffers of a
  // caller's buffer object; owned by the runner.
  virtual dorv::bo* create_input_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes);
  virtual dorv::bo* create_input_sub_bo(dorv::bo* parent, size_t size, size_t offset);
  virtual dorv::bo* create_output_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes);
  virtual dorv::bo* create_output_sub_bo(dorv::bo* parent, size_t size, size_t offset);
  virtual void sync_bos(dorv::bo* first, dorv::bo* second);
  virtual void sync_bo_from_device(dorv::bo* bo);
  // Prepared runs. The first two arguments are handed through unchanged.
  virtual void build_runlist(void* arg0, void* arg1, std::uint32_t index);
  virtual void execute_runlist(std::uint32_t index);
  virtual void clear_runlists();

  // create_runner_with_attrs, refusing (fatally) no runner or a runner without the
  // extension operations.
  static std::unique_ptr<RunnerExt> create_runner(const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
};

// 2 to the power of (the tensor's "fix_point" times x), in single precision.
BRELAN_EXPORT float to_scale(const tarq::Tensor* tensor, float x);
BRELAN_EXPORT std::vector<float> to_scale(std::vector<const tarq::Tensor*> tensors, float x);
// Float to fix-point factor: 2^fix_point.
BRELAN_EXPORT float get_input_scale(const tarq::Tensor* tensor);
BRELAN_EXPORT std::vector<float> get_input_scale(std::vector<const tarq::Tensor*> tensors);
// Fix-point to float factor: 2^-fix_point.
BRELAN_EXPORT float get_output_scale(const tarq::Tensor* tensor);
BRELAN_EXPORT std::vector<float> get_output_scale(std::vector<const tarq::Tensor*> tensors);

}  // namespace wesk

namespace brelan::ai {

template <typename T, typename F>
auto vec_map(const std::vector<T>& items, F fn) -> std::vector<decltype(fn(items.front()))> {
  std::vector<decltype(fn(items.front()))> out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(fn(item));
  return out;
}

// The raw pointers of a list of owners; the result owns nothing.
template <typename T>
std::vector<T*> vector_unique_ptr_get(const std::vector<std::unique_ptr<T>>& items) {
  return vec_map(items, [](const std::unique_ptr<T>& item) { return item.get(); });
}

}  // namespace brelan::ai
