/*
 * Implements the default behaviour of a tensor buffer in host memory, along with the text forms
 * used in logs. Copies address one batch at a time: the batch index goes into the first dimension,
 * data() gives the address and byte count, and memcpy moves the bytes. Both copy directions share
 * one range check, which throws for a bad batch index or data out of the host's reach and ends the
 * process for a bad offset. The defaults report host virtual memory, no physical address and
 * nothing to synchronize.
 */
#include "wesk/runner/tensor_buffer.h"

#include <glog/logging.h>

#include <cstring>
#include <sstream>

#include "runner/internal.h"
#include "wesk/util/env.h"

namespace wesk {

namespace internal {
BRELAN_ENV_INT_PARAM(DEBUG_RUNNER, "0");
}  // namespace internal

using internal::DEBUG_RUNNER;

namespace {

// Digits alone; callers write the "0x" themselves.
std::string hex(std::uint64_t value) {
  std::ostringstream out;
  out << std::hex << value;
  return out.str();
}

// The batch's host range for a copy from or to the host, after the bound tests.
std::pair<std::uint64_t, size_t> host_range_of_batch(TensorBuffer* tb, size_t batch_idx, size_t offset) {
  // Index 0 of the result selects the batch, so a tensor without dimensions is refused before
  // idx[0] is written.
  const tarq::Tensor* tensor = tb->get_tensor();
  std::vector<int> idx = get_index_zeros(tensor);
  if (idx.empty()) WESK_THROW(std::out_of_range, "a tensor without dimensions has no batches: " << tensor->get_name());
  const int batches = tensor->get_shape()[0];
  // A negative first dimension counts as 0 batches; cast directly to size_t it would become a huge
  // limit and let nearly every index pass. With 4 batches, 0 to 3 are accepted.
  if (batch_idx >= static_cast<size_t>(batches < 0 ? 0 : batches))
    WESK_THROW(std::out_of_range, "batch index " << batch_idx << " outside the " << batches << " batches of "
                                                 << tensor->get_name());
  idx[0] = static_cast<int>(batch_idx);
  auto [data, tensor_size] = tb->data(idx);
  // A device buffer that does offer a host address is accepted; a null address is refused here
  // just for locations beyond HOST_PHY.
  if (data == 0 && tb->get_location() > TensorBuffer::location_t::HOST_PHY)
    WESK_THROW(std::runtime_error, "the host has no access to the data of " << TensorBuffer::to_string(tb->get_location())
                                                                            << " buffer of " << tensor->get_name());
  // Keeps the callers' tensor_size - offset above zero. An empty batch therefore ends the process
  // even at offset 0.
  CHECK_LT(offset, tensor_size);
  return {data, tensor_size};
}

}  // namespace

std::vector<int> get_index_zeros(const tarq::Tensor* tensor) { return std::vector<int>(tensor->get_shape().size(), 0); }

TensorBuffer::location_t TensorBuffer::get_location() const { return location_t::HOST_VIRT; }

std::pair<std::uint64_t, size_t> TensorBuffer::data_phy(std::vector<int>) { return {0, 0}; }

void TensorBuffer::sync_for_read(std::uint64_t, size_t) {}

void TensorBuffer::sync_for_write(std::uint64_t, size_t) {}

void TensorBuffer::copy_from_host(size_t batch_idx, const void* buf, size_t size, size_t offset) {
  auto [data, tensor_size] = host_range_of_batch(this, batch_idx, offset);
  // The request is shortened without notice to the caller: with 100 bytes in range, offset 90 and
  // size 20, 10 bytes are copied.
  if (offset + size > tensor_size) size = tensor_size - offset;
  char* target = reinterpret_cast<char*>(data);
  if (DEBUG_RUNNER) {
    LOG(INFO) << "copy_from_host:" << "data " << static_cast<const void*>(target) << " " << "data+offset "
              << static_cast<const void*>(target + offset) << "buf " << buf << " " << "offset " << offset << " "
              << "size " << size << " ";
  }
  // A zero size may come with a null buf, which memcpy does not permit even for zero bytes.
  if (size) std::memcpy(target + offset, buf, size);
}

// Mirror of copy_from_host, with the same range check and the same shortening; buf must have room
// for the shortened size.
void TensorBuffer::copy_to_host(size_t batch_idx, void* buf, size_t size, size_t offset) {
  auto [data, tensor_size] = host_range_of_batch(this, batch_idx, offset);
  if (offset + size > tensor_size) size = tensor_size - offset;
  const char* source = reinterpret_cast<const char*>(data);
  if (DEBUG_RUNNER) {
    LOG(INFO) << "copy_to_host:" << "data " << static_cast<const void*>(source) << " " << "data+offset "
              << static_cast<const void*>(source + offset) << "buf " << buf << " " << "offset " << offset << " "
              << "size " << size << " ";
  }
  if (size) std::memcpy(buf, source + offset, size);
}

// Values from 2 up are devices, numbered from 0: 2 gives "DEVICE_0" and 3 gives "DEVICE_1".
std::string TensorBuffer::to_string(location_t location) {
  const int value = static_cast<int>(location);
  if (value == 0) return "HOST_VIRT";
  if (value == 1) return "HOST_PHY";
  return "DEVICE_" + std::to_string(value - 2);
}

std::string TensorBuffer::to_string() const {
  // data() is not const: the text form asks the buffer the way its users do.
  auto* self = const_cast<TensorBuffer*>(this);
  const tarq::Tensor* tensor = get_tensor();
  std::ostringstream out;
  out << "TensorBuffer{" << "@" << static_cast<const void*>(this) << ",tensor=" << tensor->to_string(",", "{", "}")
      << ",location=" << to_string(get_location()) << ",data=[";
  const std::vector<int> shape = tensor->get_shape();
  // Without dimensions the loop does not run, so idx[0] is never written to an empty vector.
  const int batches = shape.empty() ? 0 : shape[0];
  for (int i = 0; i < batches; ++i) {
    std::vector<int> idx(shape.size(), 0);
    idx[0] = i;
    auto [address, size] = self->data(idx);
    if (i) out << ",";
    out << "(" << "Virt=0x" << hex(address) << ", " << size;
    // The physical address is asked for just where the location says there may be one; for
    // HOST_VIRT the entry ends after the size.
    if (get_location() != location_t::HOST_VIRT) {
      auto [phy, phy_size] = self->data_phy(idx);
      out << ",Phy=0x" << hex(phy) << ", " << phy_size;
    }
    out << ")";
  }
  out << "]" << "}";
  return out.str();
}

}  // namespace wesk

// Shorter text form than the member to_string: host ranges, tensor name and dims, without location
// or physical addresses.
std::string to_string(const wesk::TensorBuffer* tb) {
  auto* buffer = const_cast<wesk::TensorBuffer*>(tb);
  const tarq::Tensor* tensor = tb->get_tensor();
  const std::vector<int> shape = tensor->get_shape();
  std::vector<std::string> ranges;
  const int batches = shape.empty() ? 0 : shape[0];
  for (int i = 0; i < batches; ++i) {
    std::vector<int> idx(shape.size(), 0);
    idx[0] = i;
    auto [address, size] = buffer->data(idx);
    std::ostringstream entry;
    // The stream stays in hex until told otherwise, so std::dec is needed to print the size in
    // decimal.
    entry << "@(0x" << std::hex << address << std::dec << "," << size << ")";
    ranges.push_back(entry.str());
  }
  const std::vector<int> dims = tensor->get_dims();
  std::ostringstream out;
  out << "TensorBuffer@" << static_cast<const void*>(tb) << "{data=" << to_string(ranges.begin(), ranges.end(), '[', ']', ',')
      << ", tensor=" << "Tensor@" << static_cast<const void*>(tensor) << "{" << "name=" << tensor->get_name()
      << ",dims=" << to_string(dims.begin(), dims.end(), '[', ']', ',') << "}" << "}";
  return out.str();
}

namespace {
// A template because a vector of TensorBuffer* does not convert to a vector of const
// TensorBuffer*; each single pointer does convert, in the loop.
template <typename Buffers>
std::string buffers_to_string(const Buffers& tbs) {
  std::vector<std::string> entries;
  entries.reserve(tbs.size());
  for (const wesk::TensorBuffer* tb : tbs) entries.push_back(to_string(tb));
  return to_string(entries.begin(), entries.end(), '[', ']', ',');
}
}  // namespace

std::string to_string(const std::vector<wesk::TensorBuffer*>& tbs) { return buffers_to_string(tbs); }

std::string to_string(const std::vector<const wesk::TensorBuffer*>& tbs) { return buffers_to_string(tbs); }
