// The port records and transforms of a runner slot: where each kept port's NPU tensor lies
// in its kernel argument's buffer, and the host-side transform that converts it.

#include <algorithm>
#include <cctype>

#include "runner/subgraph_runner.h"
#include "transform/transform_ops_registry.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// Presents a port's source tensor as its host tensor, so that a transform written for
// host-to-NPU conversion converts a peer's tensor. Borrows the wrapped view.
class SourceAsHostInfoView final : public zav::ITensorTransformationInfoView {
 public:
  explicit SourceAsHostInfoView(const zav::ITensorTransformationInfoView& inner) : inner_(inner) {}
  bool hasHostTensor() const override { return inner_.hasSourceTensor(); }
  std::unique_ptr<zav::ITensorInfoView> getHostTensor() const override { return inner_.getSourceTensor(); }
  bool hasNpuTensor() const override { return inner_.hasNpuTensor(); }
  std::unique_ptr<zav::ITensorInfoView> getNpuTensor() const override { return inner_.getNpuTensor(); }
  bool hasNpuSpan() const override { return inner_.hasNpuSpan(); }
  zav::NpuSpanValue npuSpan() const override { return inner_.npuSpan(); }
  bool hasTransform() const override { return inner_.hasTransform(); }
  std::string transform() const override { return inner_.transform(); }
  bool hasSourceTensor() const override { return false; }
  std::unique_ptr<zav::ITensorInfoView> getSourceTensor() const override { return nullptr; }
  bool hasSourceSpan() const override { return false; }
  zav::NpuSpanValue sourceSpan() const override { return {}; }
  std::optional<std::string> getAttribute(const std::string& key) const override { return inner_.getAttribute(key); }
  bool isValid() const override { return inner_.isValid(); }

 private:
  const zav::ITensorTransformationInfoView& inner_;
};

// The index in `buffers` of the first buffer of the kernel argument.
uint64_t buffer_of_arg(const std::vector<std::shared_ptr<IBuffer>>& buffers, int32_t kernel_arg_idx) {
  for (size_t i = 0; i < buffers.size(); ++i) {
    if (buffers[i] && buffers[i]->info().kernel_arg_idx == kernel_arg_idx) return i;
  }
  NIMORT_THROW("No buffer found with kernel_arg_idx=" + std::to_string(kernel_arg_idx));
}

// The port's NPU tensor must lie inside its buffer: both the span and the tensor's own
// storage, so that transforms never write past the buffer's host mapping.
void check_port_fits(const char* kind, uint64_t port, const zav::ITensorTransformationInfoView& info,
                     const IBuffer& buffer) {
  const zav::NpuSpanValue span = info.npuSpan();
  uint64_t tensor_bytes = 0;
  if (std::unique_ptr<zav::ITensorInfoView> npu = info.getNpuTensor()) {
    tensor_bytes = tensor_storage_bytes(npu->shape(), static_cast<uint8_t>(npu->type()));
  }
  const uint64_t needed = std::max<uint64_t>(span.size, tensor_bytes);
  if (uint64_t{span.offset} + needed > buffer.size()) {
    NIMORT_THROW(format_message("Port {} {}: NPU tensor at offset {} needs {} bytes but buffer kernel_arg_idx={} holds {}",
                                kind, port, span.offset, needed, span.kernel_arg_idx, buffer.size()));
  }
}

std::vector<uint64_t> widened(const std::vector<uint32_t>& dims) { return std::vector<uint64_t>(dims.begin(), dims.end()); }

}  // namespace

bool is_effective_transform_name(const std::string& tag) {
  std::string lower = tag;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return !(lower.empty() || lower == "noop" || lower == "copy");
}

void SubGraphRunner::Impl::init_transform_operations(const zav::ISubgraphView& subgraph) {
  const uint64_t inputs = subgraph.inputCount();
  const uint64_t outputs = subgraph.outputCount();
  for (int pass = 0; pass < 2; ++pass) {
    const bool is_input = pass == 0;
    const char* kind = is_input ? "input" : "output";
    const uint64_t count = is_input ? inputs : outputs;
    for (uint64_t i = 0; i < count; ++i) {
      std::unique_ptr<zav::ITensorTransformationInfoView> info = is_input ? subgraph.getInput(i) : subgraph.getOutput(i);
      if (!info || !info->isValid()) continue;
      const std::string tag = info->transform();
      NIMORT_LOG_TRACE("init_transform_operations", "Initializing transform: {} ({})", tag, kind);
      const zav::NpuSpanValue span = info->npuSpan();
      const uint64_t buffer_index = buffer_of_arg(buffers, span.kernel_arg_idx);
      IBuffer& buffer = *buffers[buffer_index];
      check_port_fits(kind, i, *info, buffer);
      PortBinding record;
      record.data = static_cast<uint8_t*>(buffer.data()) + span.offset;
      if (std::unique_ptr<zav::ITensorInfoView> npu = info->getNpuTensor()) {
        record.shape = widened(npu->shape());
        record.dtype = dtype_to_string(static_cast<uint32_t>(npu->type()));
      } else {
        record.dtype = dtype_to_string(0);
      }
      record.buffer_index = buffer_index;

      bool make_transform = true;
      PeerFedInput peer;
      if (is_input) {
        if (info->hasSourceSpan() && info->hasSourceTensor()) peer = make_peer_fed_input(i, *info, buffer);
        input_ports.push_back(std::move(record));
        make_transform = !(peer.peer_fed && !is_effective_transform_name(tag));
      } else {
        output_ports.push_back(std::move(record));
        device_only_outputs.push_back(!info->hasHostTensor());
        make_transform = info->hasHostTensor();
      }
      std::unique_ptr<ITensorTransform> transform;
      if (make_transform) {
        transform = TransformOpsRegistry::instance().get_op(tag, executor.get())();
        bool ok = false;
        if (peer.peer_fed) {
          const SourceAsHostInfoView as_host(*info);
          ok = transform->init(&as_host);
        } else {
          ok = transform->init(info.get());
        }
        if (!ok) NIMORT_THROW("Failed to init transform operation: " + tag);
      }
      if (is_input) {
        peer_inputs.push_back(std::move(peer));
        input_transforms.push_back(std::move(transform));
      } else {
        output_transforms.push_back(std::move(transform));
      }
    }
  }
  if (input_ports.size() < inputs || output_ports.size() < outputs) {
    NIMORT_LOG_WARN("init_transform_operations",
                    "Subgraph {}: skipped ports without valid transformation info ({}/{} inputs, {}/{} outputs kept)",
                    subgraph.name(), input_ports.size(), inputs, output_ports.size(), outputs);
  }
  bound_inputs.resize(input_ports.size());
  bound_outputs.resize(output_ports.size());
  input_ptrs.assign(input_ports.size(), nullptr);
  output_ptrs.assign(output_ports.size(), nullptr);
}

void SubGraphRunner::Impl::refresh_transform_staging() {
  std::unique_ptr<zav::ISubgraphView> sg = subgraph_view();
  if (!sg) NIMORT_THROW("SubGraphRunner::refresh_transform_staging - no subgraph");
  for (int pass = 0; pass < 2; ++pass) {
    const bool is_input = pass == 0;
    const char* kind = is_input ? "input" : "output";
    std::vector<PortBinding>& ports = is_input ? input_ports : output_ports;
    const uint64_t count = is_input ? sg->inputCount() : sg->outputCount();
    // The records hold the kept ports in order; ports without valid info were skipped at
    // init, so they are skipped here too instead of shifting every later record.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < count; ++i) {
      std::unique_ptr<zav::ITensorTransformationInfoView> info = is_input ? sg->getInput(i) : sg->getOutput(i);
      if (!info || !info->isValid()) continue;
      if (kept >= ports.size()) break;
      const zav::NpuSpanValue span = info->npuSpan();
      const uint64_t buffer_index = buffer_of_arg(buffers, span.kernel_arg_idx);
      IBuffer& buffer = *buffers[buffer_index];
      check_port_fits(kind, i, *info, buffer);
      ports[kept].data = static_cast<uint8_t*>(buffer.data()) + span.offset;
      ports[kept].buffer_index = buffer_index;
      ++kept;
    }
    if (kept != ports.size()) {
      NIMORT_THROW(format_message("SubGraphRunner::refresh_transform_staging - {} staging count mismatch", kind));
    }
  }
}

}  // namespace nimort
