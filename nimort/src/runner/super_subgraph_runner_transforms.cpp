// Port transforms: per variant, the host-side transform of each input and output port
// (named by the transform info of a member subgraph's port that the super subgraph maps
// the port to) and the NPU-side tensor of the port inside the "input" or "output" buffer.

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "concurrency/executor.h"
#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "transform/tensor_transform.h"
#include "transform/transform_ops_registry.h"
#include "utils/checked_access.h"
#include "utils/dtype.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace nimort {

namespace super_runner {

// Each comma-separated entry is "port:member:member_port", so "0:1:2,1:0:0" maps port 0 to port 2
// of member 1 and port 1 to port 0 of member 0. An entry without exactly three non-empty fields is
// dropped, and a later entry for the same port replaces the earlier one. Nothing here checks the
// indices against the archive; mapped_info does that.
std::map<uint64_t, std::pair<uint64_t, uint64_t>> parse_transform_mapping(std::string_view text) {
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> mapping;
  size_t start = 0;
  // With <= the loop still runs once for empty text, where the single empty entry yields no
  // numbers and is dropped. At the last entry comma equals text.size(), so start becomes size + 1
  // and the loop ends before substr could be given a position out of range.
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    const std::string_view entry = text.substr(start, comma - start);
    std::vector<uint64_t> numbers;
    size_t field_start = 0;
    while (field_start <= entry.size()) {
      const size_t colon = std::min(entry.find(':', field_start), entry.size());
      const std::string_view field = entry.substr(field_start, colon - field_start);
      // Empty fields are skipped, not read as zero: "0::2" gives two numbers and is dropped, while
      // "0::1:2" still counts as three.
      if (!field.empty()) numbers.push_back(checked_stoull(field));
      field_start = colon + 1;
    }
    if (numbers.size() == 3) mapping[numbers[0]] = {numbers[1], numbers[2]};
    start = comma + 1;
  }
  return mapping;
}

}  // namespace super_runner

namespace {

using KernelArg = SuperSubgraphRunner::KernelArg;

// The two vectors run in parallel: element i of both belongs to port i, so they must grow
// together.
struct PortTransforms {
  std::vector<std::unique_ptr<ITensorTransform>> transforms;  // null: a plain copy
  std::vector<Tensor> npu_tensors;
};

// The transform info a port is mapped to, or null (with the fallback logged) when the
// mapping names no usable member port.
std::unique_ptr<zav::ITensorTransformationInfoView> mapped_info(
    const zav::ISuperSubgraphView& super, const std::string& key, const char* direction, uint64_t port,
    const std::map<uint64_t, std::pair<uint64_t, uint64_t>>& mapping, bool outputs) {
  // Every failure in this function returns null and none of them throws, so a bad mapping costs
  // the port its transform but does not stop the runner from loading.
  const auto found = mapping.find(port);
  if (found == mapping.end()) {
    NIMORT_LOG_DEBUG("init_transforms", "[{}] {}[{}] no mapping, using copy", key, direction, port);
    return nullptr;
  }
  const auto [member, member_port] = found->second;
  if (member >= super.memberCount()) {
    NIMORT_LOG_WARN("init_transforms", "Invalid op_idx in mapping for {}[{}], using copy", direction, port);
    return nullptr;
  }
  const auto sub = super.getSubgraph(member);
  // The order of the tests matters: the port counts may be asked only of a subgraph that exists
  // and is valid.
  if (!sub || !sub->isValid() || member_port >= (outputs ? sub->outputCount() : sub->inputCount())) {
    NIMORT_LOG_WARN("init_transforms", "Invalid subgraph mapping for {}[{}], using copy", direction, port);
    return nullptr;
  }
  auto info = outputs ? sub->getOutput(member_port) : sub->getInput(member_port);
  if (!info || !info->isValid()) return nullptr;
  NIMORT_LOG_DEBUG("init_transforms", "[{}] {}[{}] -> subgraph[{}].{}[{}], transform={}", key, direction, port, member,
                   direction, member_port, info->transform());
  return info;
}

// The NPU-side tensor a transform info describes; its place is set once the port is known
// to lie inside its buffer.
Tensor npu_tensor_of(const zav::ITensorTransformationInfoView& info) {
  Tensor tensor;
  const auto npu = info.getNpuTensor();
  // Without an NPU tensor the shape stays empty and the dtype is the one for type code 0. The
  // conditional yields a temporary vector, which the loop keeps alive until it ends.
  for (const uint32_t extent : npu ? npu->shape() : std::vector<uint32_t>{}) tensor.shape.push_back(extent);
  tensor.dtype = dtype_to_string(npu ? static_cast<uint32_t>(npu->type()) : 0);
  return tensor;
}

// Handles one direction of one variant. For each port it looks up the mapped info, makes and
// initialises the transform, falls back to a copy if either step fails, and then checks the
// placement before storing the pointer. A port outside its buffer or a port without an argument
// throws, unlike a failed transform.
PortTransforms build_port_transforms(const zav::ISuperSubgraphView& super, const std::string& key, bool outputs,
                                     const std::vector<KernelArg>& args, const std::map<std::string, dorv::bo>& bos,
                                     concurrency::IExecutor* executor) {
  const char* direction = outputs ? "output" : "input";
  std::map<uint64_t, std::pair<uint64_t, uint64_t>> mapping;
  if (const auto text = super.getAttribute(outputs ? "output_transform" : "input_transform")) {
    mapping = super_runner::parse_transform_mapping(*text);
    NIMORT_LOG_DEBUG("init_transforms", "[{}] {}_transform: {}", key, direction, *text);
  }
  const uint64_t ports = outputs ? super.extraBufferInfoCount() : super.bufferInfoCount();
  PortTransforms result;
  // Stops at the shorter of the two lists. Surplus arguments are ignored, while missing ones leave
  // the result short and are caught by the count check after the loop.
  for (uint64_t i = 0; i < ports && i < args.size(); ++i) {
    const dorv::bo& buffer = map_at(bos, direction);
    std::unique_ptr<ITensorTransform> transform;
    Tensor npu;
    if (const auto info = mapped_info(super, key, direction, i, mapping, outputs)) {
      const std::string tag = info->transform();
      // get_op returns a factory for the tag, and the second pair of parentheses calls it.
      std::unique_ptr<ITensorTransform> made = TransformOpsRegistry::instance().get_op(tag, executor)();
      // Ownership moves to transform only after init succeeds, so a half-initialised object is
      // dropped here and the port becomes a copy.
      if (made && made->init(info.get())) {
        transform = std::move(made);
        npu = npu_tensor_of(*info);
      } else if (outputs) {
        NIMORT_LOG_WARN("init_transforms", "Failed to init transform {} for output[{}], using copy", tag, i);
      } else {
        NIMORT_LOG_WARN("init_transforms", "Failed to init transform {}, using copy", tag);
      }
    }
    // A copied port is seen as a flat run of bytes: an argument of 4096 bytes becomes a uint8
    // tensor of shape {4096}.
    if (!transform) npu = Tensor{nullptr, {args[i].size}, "uint8"};
    const uint64_t npu_bytes = transform ? tensor_size_bytes(npu) : args[i].size;
    if (transform && outputs) {
      NIMORT_LOG_DEBUG("init_transforms", "[{}] output[{}] staging buffer created: size={}, layout.size={}", key, i,
                       npu_bytes, args[i].size);
    }
    // The archive places the port: its bytes, and whatever the transform writes or reads
    // there, must lie inside the buffer. Checked before the address is formed: an offset
    // from the archive may be anything up to 2^64 - 1.
    const uint64_t extent = std::max(args[i].size, npu_bytes);
    // The first test keeps the subtraction from wrapping. With a buffer of 4096 bytes and an
    // extent of 1024 the highest allowed offset is 3072, so 3584 is refused.
    if (extent > buffer.size() || args[i].offset > buffer.size() - extent) {
      throw std::runtime_error("[SuperSubgraphRunner] " + std::string(direction) + "[" + std::to_string(i) +
                               "] of variant " + key + " lies outside the " + direction + " buffer");
    }
    // The tensor only points into the mapped buffer, so it must not be used after that buffer is
    // gone.
    npu.data = static_cast<uint8_t*>(buffer.map()) + args[i].offset;
    result.transforms.push_back(std::move(transform));
    result.npu_tensors.push_back(std::move(npu));
  }
  if (result.transforms.size() != ports || result.npu_tensors.size() != ports) {
    NIMORT_LOG_ERROR("init_transforms", "Transform count mismatch: {}_count={}, transforms={}, staging={}", direction,
                     ports, result.transforms.size(), result.npu_tensors.size());
    throw std::runtime_error(std::string("Failed to initialize ") + direction + " transforms");
  }
  return result;
}

}  // namespace

// Reads input_args_, output_args_ and bos_, so these must be filled for each valid super subgraph
// before this runs.
void SuperSubgraphRunner::init_transforms() {
  NIMORT_LOG_INFO("init_transforms", "{}", "initializing transform operations");
  const uint64_t count = zav_->superSubgraphCount();
  for (uint64_t s = 0; s < count; ++s) {
    const auto super = zav_->getSuperSubgraph(s);
    // A skipped super subgraph gets no entry in the four maps.
    if (!super || !super->isValid()) continue;
    const std::string key = super->name();
    PortTransforms inputs = build_port_transforms(*super, key, false, map_at(input_args_, key), bos_, executor_.get());
    // Stored before the outputs are built, so an exception from the output side leaves this
    // variant with input entries only.
    input_transforms_[key] = std::move(inputs.transforms);
    input_npu_tensors_[key] = std::move(inputs.npu_tensors);
    PortTransforms outputs = build_port_transforms(*super, key, true, map_at(output_args_, key), bos_, executor_.get());
    output_transforms_[key] = std::move(outputs.transforms);
    output_npu_tensors_[key] = std::move(outputs.npu_tensors);
  }
}

}  // namespace nimort
