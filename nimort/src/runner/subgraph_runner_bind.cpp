// The bindings of a runner slot: host tensors per port, external buffers per kernel
// argument (runtime buffers and plain host memory), and the inputs fed from a buffer a
// peer subgraph of the session publishes under a tag.

#include <cstring>

#include "capi/buffer_handle.h"
#include "runner/session_buffer_store.h"
#include "runner/subgraph_runner.h"
#include "utils/dtype.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

uint64_t element_count(const std::vector<uint32_t>& dims) {
  uint64_t n = 1;
  for (uint32_t d : dims) n *= d;
  return n;
}

bool ranges_overlap(const uint8_t* a, uint64_t a_size, const uint8_t* b, uint64_t b_size) {
  return a < b + b_size && b < a + a_size;
}

}  // namespace

void SubGraphRunner::Impl::bind_input(uint64_t index, const Tensor& tensor) {
  if (!initialized) NIMORT_THROW("SubGraphRunner::bind_input - init() must be called before binding tensors");
  const uint64_t n = input_ports.size();
  if (index >= n) {
    NIMORT_THROW(format_message("SubGraphRunner::bind_input - index {} out of range. Expected 0 to {}", index,
                                static_cast<int64_t>(n) - 1));
  }
  if (tensor.data == nullptr) NIMORT_THROW(format_message("SubGraphRunner::bind_input - tensor.data is null at index {}", index));
  if (peer_inputs[index].peer_fed) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::bind_input - input {} is fed by a peer subgraph's buffer and cannot be bound", index));
  }
  bound_inputs[index] = tensor;
  input_ptrs[index] = &bound_inputs[index];
}

void SubGraphRunner::Impl::bind_output(uint64_t index, Tensor& tensor) {
  if (!initialized) NIMORT_THROW("SubGraphRunner::bind_output - init() must be called before binding tensors");
  const uint64_t n = output_ports.size();
  if (index >= n) {
    NIMORT_THROW(format_message("SubGraphRunner::bind_output - index {} out of range. Expected 0 to {}", index,
                                static_cast<int64_t>(n) - 1));
  }
  if (tensor.data == nullptr) NIMORT_THROW(format_message("SubGraphRunner::bind_output - tensor.data is null at index {}", index));
  if (device_only_outputs[index]) {
    NIMORT_THROW(format_message("SubGraphRunner::bind_output - output {} has no host tensor and cannot be bound", index));
  }
  bound_outputs[index] = tensor;
  output_ptrs[index] = &bound_outputs[index];
}

void SubGraphRunner::Impl::reserve_external_buffer(int32_t k) {
  if (initialized) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::reserve_external_buffer - must be called before init() for kernel_arg_idx={}", k));
  }
  external_bindings[k] = ExternalBinding{};
}

void SubGraphRunner::Impl::bind_external_buffer(int32_t k, nimort_buffer* handle) {
  if (handle == nullptr) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::bind_external_buffer - buffer handle must be non-null for kernel_arg_idx={}", k));
  }
  if (!handle->buffer) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::bind_external_buffer - handle does not wrap a valid buffer for kernel_arg_idx={}", k));
  }
  const std::shared_ptr<IBuffer>& buffer = handle->buffer;
  if (!initialized) {
    external_bindings[k] = ExternalBinding{buffer->data(), buffer->size(), buffer};
    NIMORT_LOG_TRACE("bind_external_buffer",
                     "Recorded external buffer pre-init (allocate_buffers() will wire it): arg_idx={}", k);
    return;
  }
  const auto mapped = arg_to_buffer_index.find(k);
  const int64_t index = mapped != arg_to_buffer_index.end() ? static_cast<int64_t>(mapped->second) : find_buffer_index(k);
  if (index < 0) NIMORT_THROW(format_message("SubGraphRunner::bind_external_buffer - no buffer for kernel_arg_idx={}", k));
  const uint64_t i = static_cast<uint64_t>(index);
  if (i < buffers.size() && buffers[i] == buffer) {
    NIMORT_LOG_TRACE("bind_external_buffer", "Reusing already-bound external buffer (no re-bind): arg_idx={}", k);
    return;
  }
  const BufferInfo& meta = buffer_metadata_at(i);
  if (buffer->size() < meta.size) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::bind_external_buffer - bo size ({}) smaller than buffer size ({}) for kernel_arg_idx={}",
        buffer->size(), meta.size, k));
  }
  void* data = buffer->data();
  BufferInfo info = meta;
  info.source_type = SrcType::Uninitialized;
  // The host may bind the buffer into other runners at the same time.
  buffer->update_info(info);
  republish_tag(k, i, buffer);
  if (i >= buffers.size()) buffers.resize(i + 1);
  buffers[i] = buffer;
  external_bindings[k] = ExternalBinding{data, buffer->size(), buffer};
  arg_to_buffer_index[k] = i;
  backend->set_run_arg(k, buffer);
  NIMORT_LOG_TRACE("bind_external_buffer", "Late-bound external buffer (zero-copy): arg_idx={}, idx={}", k, i);
}

void SubGraphRunner::Impl::bind_external_host_ptr(int32_t k, void* host_ptr, uint64_t size) {
  if (!initialized) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::bind_external_buffer - must be called after init() for kernel_arg_idx={}", k));
  }
  if (host_ptr == nullptr) {
    NIMORT_THROW(format_message("SubGraphRunner::bind_external_buffer - host_ptr must be non-null for kernel_arg_idx={}", k));
  }
  if (size == 0) {
    NIMORT_THROW(format_message("SubGraphRunner::bind_external_buffer - size must be > 0 for kernel_arg_idx={}", k));
  }
  const auto mapped = arg_to_buffer_index.find(k);
  const int64_t index = mapped != arg_to_buffer_index.end() ? static_cast<int64_t>(mapped->second) : find_buffer_index(k);
  const auto bound = external_bindings.find(k);
  const bool same_ptr = bound != external_bindings.end() && bound->second.buffer && bound->second.data == host_ptr;
  if (index < 0) NIMORT_THROW(format_message("SubGraphRunner::bind_external_buffer - no buffer for kernel_arg_idx={}", k));
  const BufferInfo& meta = buffer_metadata_at(static_cast<uint64_t>(index));
  // A pointer bound again is reused only when the region still covers the buffer: a
  // smaller region would let the kernel write past the host's memory.
  if (size < meta.size) {
    NIMORT_THROW(format_message(
        "SubGraphRunner::bind_external_buffer - host region size ({}) smaller than buffer size ({}) for "
        "kernel_arg_idx={}",
        size, meta.size, k));
  }
  if (same_ptr) {
    NIMORT_LOG_TRACE("bind_external_buffer", "Reusing bound external host_ptr (no re-import): arg_idx={}", k);
    return;
  }
  std::shared_ptr<IBuffer> wrapper = backend->bind_run_arg(k, host_ptr, size, meta.access);
  republish_tag(k, static_cast<uint64_t>(index), wrapper);
  external_bindings[k] = ExternalBinding{host_ptr, size, wrapper};
  NIMORT_LOG_TRACE("bind_external_buffer", "Bound external host_ptr (zero-copy, no init): arg_idx={}, size={}", k,
                   size);
}

void SubGraphRunner::Impl::republish_tag(int32_t k, uint64_t index, const std::shared_ptr<IBuffer>& buffer) {
  bool feeds_output = false;
  for (const PortBinding& port : output_ports) {
    if (port.buffer_index == index) {
      feeds_output = true;
      break;
    }
  }
  if (!feeds_output) return;
  if (index >= buffer_metadata.size()) NIMORT_THROW(format_message("republish_tag: no buffer metadata for index {}", index));
  std::shared_ptr<IBuffer> current;
  const auto bound = external_bindings.find(k);
  if (bound != external_bindings.end() && bound->second.buffer) {
    current = bound->second.buffer;
  } else if (index < buffers.size()) {
    current = buffers[index];
  }
  const TagKey key = session_tag_key(config.session_id, buffer_metadata[index].tag, static_cast<int32_t>(slot_index));
  SessionBufferStore& store = session_buffer_store();
  const std::shared_ptr<IBuffer> published = store.find(key);
  if ((published && published == current) || (!published && !current && store.is_expired(key))) {
    store.store(key, buffer);
  }
}

const ExternalBinding* SubGraphRunner::Impl::external_binding_for(uint64_t index) const {
  if (external_bindings.empty() || index >= buffers.size() || !buffers[index]) return nullptr;
  const auto it = external_bindings.find(buffers[index]->info().kernel_arg_idx);
  return it == external_bindings.end() ? nullptr : &it->second;
}

PeerFedInput SubGraphRunner::Impl::make_peer_fed_input(uint64_t port, const zav::ITensorTransformationInfoView& info,
                                                       const IBuffer& npu_buffer) const {
  const std::string prefix = "Peer-fed input " + std::to_string(port);
  std::unique_ptr<zav::ITensorInfoView> npu = info.getNpuTensor();
  std::unique_ptr<zav::ITensorInfoView> source = info.getSourceTensor();
  if (!npu || !source) NIMORT_THROW(prefix + ": missing NPU or source tensor");
  const zav::NpuSpanValue npu_span = info.npuSpan();
  const zav::NpuSpanValue source_span = info.sourceSpan();
  if (uint64_t{npu_span.offset} + npu_span.size > npu_buffer.size()) {
    NIMORT_THROW(format_message("{}: NPU span [{}, +{}) exceeds its buffer of {} bytes", prefix, npu_span.offset,
                                npu_span.size, npu_buffer.size()));
  }
  const std::string tag = info.transform();
  if (!is_effective_transform_name(tag)) {
    if (npu_span.size != source_span.size) {
      NIMORT_THROW(format_message(
          "{}: tag '{}' copies bytes unchanged, but the source span is {} bytes and the NPU span is {}", prefix, tag,
          source_span.size, npu_span.size));
    }
    if (npu->type() != source->type() || element_count(npu->shape()) != element_count(source->shape())) {
      NIMORT_THROW(format_message(
          "{}: tag '{}' copies bytes unchanged, but source_tensor and npu_tensor differ in dtype or element count",
          prefix, tag));
    }
  }
  const BufferInfo& npu_info = npu_buffer.info();
  if (source_span.kernel_arg_idx == npu_info.tag && npu_info.access == BufferAccess::ReadOnly) {
    NIMORT_THROW(format_message(
        "{}: shares the producer's buffer tag {} but its kernel arg is ReadOnly; a shared peer buffer must be ReadWrite",
        prefix, source_span.kernel_arg_idx));
  }
  PeerFedInput out;
  out.peer_fed = true;
  out.source_tag = source_span.kernel_arg_idx;
  out.source_offset = source_span.offset;
  out.source_size = source_span.size;
  out.npu_offset = npu_span.offset;
  out.npu_size = npu_span.size;
  const std::vector<uint32_t> dims = source->shape();
  out.shape.assign(dims.begin(), dims.end());
  out.dtype = dtype_to_string(static_cast<uint32_t>(source->type()));
  return out;
}

void SubGraphRunner::Impl::feed_peer_input(uint64_t j) {
  const PeerFedInput& peer = peer_inputs[j];
  const std::string prefix = "Peer-fed input " + std::to_string(j);
  const std::shared_ptr<IBuffer> source_buffer =
      session_buffer_store().find(session_tag_key(config.session_id, peer.source_tag, static_cast<int32_t>(slot_index)));
  if (!source_buffer) {
    NIMORT_THROW(format_message("{}: no buffer published for source tag {} in session {}", prefix, peer.source_tag,
                                config.session_id));
  }
  if (uint64_t{peer.source_offset} + peer.source_size > source_buffer->size()) {
    NIMORT_THROW(format_message("{}: source span [{}, +{}) exceeds the {}-byte buffer for tag {}", prefix,
                                peer.source_offset, peer.source_size, source_buffer->size(), peer.source_tag));
  }
  PortBinding& port = input_ports[j];
  IBuffer& own = *buffers[port.buffer_index];
  uint8_t* src = static_cast<uint8_t*>(source_buffer->data()) + peer.source_offset;
  uint8_t* dst = static_cast<uint8_t*>(own.data()) + peer.npu_offset;
  ITensorTransform* transform = input_transforms[j].get();
  if (transform == nullptr) {
    if (src == dst) return;
    source_buffer->sync_from_device();
    // The spans may lie in one shared buffer and overlap: copy as memmove does.
    std::memmove(port.data, src, peer.source_size);
    own.sync_to_device();
    return;
  }
  if (ranges_overlap(src, peer.source_size, dst, peer.npu_size)) {
    NIMORT_THROW(format_message("{}: its transform would read and write overlapping bytes of the shared buffer for tag {}",
                                prefix, peer.source_tag));
  }
  source_buffer->sync_from_device();
  Tensor in;
  in.data = src;
  in.shape = peer.shape;
  in.dtype = peer.dtype;
  transform->run(&in, &port);
  own.sync_to_device();
}

bool SubGraphRunner::Impl::is_peer_fed_input(uint64_t index) const {
  if (!initialized) NIMORT_THROW("SubGraphRunner::is_peer_fed_input - init() must be called first");
  if (index >= peer_inputs.size()) {
    NIMORT_THROW(format_message("SubGraphRunner::is_peer_fed_input - index {} out of range", index));
  }
  return peer_inputs[index].peer_fed;
}

bool SubGraphRunner::Impl::is_device_only_output(uint64_t index) const {
  if (!initialized) NIMORT_THROW("SubGraphRunner::is_device_only_output - init() must be called first");
  if (index >= device_only_outputs.size()) {
    NIMORT_THROW(format_message("SubGraphRunner::is_device_only_output - index {} out of range", index));
  }
  return device_only_outputs[index];
}

}  // namespace nimort
