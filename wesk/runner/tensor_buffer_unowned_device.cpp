/*
 * Wraps device memory allocated elsewhere as a TensorBuffer, with one device address per batch.
 * The factory checks the tensor and the address array, then the constructor builds a mirror tensor
 * whose batch dimension equals the number of addresses and copies the addresses. From then on
 * data_phy() turns an index into a device address and a byte count, using the mirror's shape. The
 * host has no view of this memory, so data() reports nothing and both copy calls throw.
 */
#include "wesk/runner/tensor_buffer_unowned_device.h"

#include <glog/logging.h>

#include <stdexcept>

#include "runner/internal.h"
#include "wesk/util/dim_calc.h"
#include "wesk/util/env.h"
#include "wesk/util/tensor_mirror_attrs.h"

namespace wesk {

namespace {

BRELAN_ENV_INT_PARAM(DEBUG_TB_UNOWNED_DEVICE, "0");

// Replaces only dimension 0, so a {4, 8} tensor with two addresses yields a {2, 8} mirror. The
// constructor can be reached without the factory, hence the separate check for an empty shape
// before shape[0] is written.
tarq::Tensor* make_mirror(const tarq::Tensor* tensor, size_t batches) {
  std::vector<int> shape = tensor->get_shape();
  if (shape.empty()) WESK_THROW(std::invalid_argument, "a device buffer needs a tensor with a batch dimension");
  shape[0] = static_cast<int>(batches);
  return new TensorMirrorAttrs(tensor, shape, tensor->get_data_type());
}

}  // namespace

// Misuse ends in two ways: a tensor without dimensions throws, while a null array, too many
// addresses or a missing or nonzero ddr_addr aborts the process. The tensor is dereferenced first
// for the message text, so it must not be null.
std::unique_ptr<TensorBuffer> TensorBuffer::create_unowned_device_tensor_buffer(const tarq::Tensor* tensor,
                                                                                std::uint64_t* batch_addr,
                                                                                size_t addr_arrsize) {
  const std::string text = tensor->to_string(",", "{", "}");
  CHECK(batch_addr != nullptr) << "batch_addr is null, " << "tensor: " << text;
  const std::vector<int> shape = tensor->get_shape();
  if (shape.empty()) WESK_THROW(std::invalid_argument, "a device buffer needs a tensor with a batch dimension: " << text);
  const std::uint64_t batches = static_cast<std::uint64_t>(static_cast<std::int64_t>(shape[0]));
  // Fewer addresses than batches are accepted; the buffer then covers just the batches that have
  // one.
  LOG_IF(FATAL, !(addr_arrsize <= batches))
      << "Check failed: addr_arrsize <= tensor->get_shape()[0] (" << addr_arrsize << " vs. " << shape[0] << ") "
      << "addr_arrsize should not exceed batchsize " << shape[0] << " tensor: " << text;
  CHECK(tensor->has_attr("ddr_addr")) << "tensor should have ddr_addr attribute, " << "tensor: " << text;
  const int ddr_addr = tensor->template get_attr<int>("ddr_addr");
  LOG_IF(FATAL, !(ddr_addr == 0)) << "Check failed: tensor->template get_attr<int>(\"ddr_addr\") == 0 (" << ddr_addr
                                  << " vs. 0) "
                                  << "tensor to create unowned device tensor buffer should have ddr_addr attribute 0"
                                  << "tensor: " << text;
  return std::make_unique<TensorBufferUnownedDevice>(tensor, batch_addr, addr_arrsize);
}

// The base is initialised before mirror_tensor_, so get_tensor() already returns the new mirror
// there.
TensorBufferUnownedDevice::TensorBufferUnownedDevice(const tarq::Tensor* tensor, std::uint64_t* batch_addr,
                                                     size_t addr_arrsize)
    : TensorBuffer(make_mirror(tensor, addr_arrsize)), mirror_tensor_(const_cast<tarq::Tensor*>(get_tensor())) {
  if (DEBUG_TB_UNOWNED_DEVICE) LOG(INFO) << "TensorBufferUnownedDevice " << "@" << static_cast<const void*>(this) << " created";
  batch_addr_.reserve(addr_arrsize);
  if (DEBUG_TB_UNOWNED_DEVICE) LOG(INFO) << " init unowned device tensor buffer with batch " << addr_arrsize;
  for (size_t i = 0; i < addr_arrsize; ++i) {
    // The address values are copied, so the caller's array is not needed after construction.
    batch_addr_.push_back(batch_addr[i]);
    if (DEBUG_TB_UNOWNED_DEVICE) LOG(INFO) << "device addr[" << i << "] = 0x" << std::hex << batch_addr[i];
  }
}

TensorBufferUnownedDevice::~TensorBufferUnownedDevice() = default;

// A zero address and zero size stand for "no host mapping", whatever the index.
std::pair<std::uint64_t, size_t> TensorBufferUnownedDevice::data(std::vector<int>) { return {0, 0}; }

TensorBuffer::location_t TensorBufferUnownedDevice::get_location() const { return location_t::DEVICE_0; }

// For a {2, 4} mirror of one-byte elements, 8 bytes in all, index {1, 2} gives the second address
// plus 2 and 8 / 2 - 2 = 2 bytes left in that batch.
std::pair<std::uint64_t, size_t> TensorBufferUnownedDevice::data_phy(std::vector<int> idx) {
  std::vector<int> shape = get_tensor()->get_shape();
  if (idx.empty()) WESK_THROW(std::out_of_range, "an empty index names no batch of " << get_tensor()->get_name());
  if (idx[0] < 0 || static_cast<size_t>(idx[0]) >= batch_addr_.size())
    WESK_THROW(std::out_of_range, "batch index " << idx[0] << " outside the " << batch_addr_.size()
                                                 << " device addresses of " << get_tensor()->get_name());
  // Read before shape[0] is overwritten. It is the divisor below, and the range check above has
  // already ruled out a buffer without addresses.
  const std::uint64_t batches = static_cast<std::uint64_t>(shape[0]);
  shape[0] = 1;
  const DimCalc calc(shape);
  const int batch = idx[0];
  // Each batch has its own base address, so the offset is computed inside a single batch.
  idx[0] = 0;
  for (size_t k = 1; k < idx.size() && k < shape.size(); ++k)
    if (idx[k] < 0 || idx[k] >= shape[k])
      WESK_THROW(std::out_of_range, "index " << idx[k] << " outside dimension " << k << " of size " << shape[k]
                                             << " of " << get_tensor()->get_name());
  // Offsets count elements; addresses and sizes count bytes.
  const std::uint64_t element_bytes = static_cast<std::uint64_t>(get_tensor()->get_bit_width() / 8);
  const std::uint64_t offset = calc.offset(idx) * element_bytes;
  return {batch_addr_[batch] + offset, get_tensor()->get_data_size() / batches - offset};
}

void TensorBufferUnownedDevice::copy_from_host(size_t, const void*, size_t, size_t) {
  WESK_THROW(std::runtime_error, "cannot copy from the host into device memory without host access: "
                                     << get_tensor()->get_name());
}

void TensorBufferUnownedDevice::copy_to_host(size_t, void*, size_t, size_t) {
  WESK_THROW(std::runtime_error, "cannot copy device memory without host access to the host: "
                                     << get_tensor()->get_name());
}

}  // namespace wesk
