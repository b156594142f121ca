#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "tarq/export.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk {

// Device memory owned by the caller, one device address per batch. It has no host
// address: copies from or to the host through it throw.
class BRELAN_EXPORT TensorBufferUnownedDevice : public TensorBuffer {
 public:
  // The buffer's tensor mirrors `tensor` with `addr_arrsize` batches.
  TensorBufferUnownedDevice(const tarq::Tensor* tensor, std::uint64_t* batch_addr, size_t addr_arrsize);
  ~TensorBufferUnownedDevice() override;

  std::pair<std::uint64_t, size_t> data(std::vector<int> idx) override;
  location_t get_location() const override;
  // Device address of the element at `idx` and the bytes from there to the end of its
  // batch. Throws std::out_of_range for a batch without address.
  std::pair<std::uint64_t, size_t> data_phy(std::vector<int> idx) override;
  void copy_from_host(size_t batch_idx, const void* buf, size_t size, size_t offset) override;
  void copy_to_host(size_t batch_idx, void* buf, size_t size, size_t offset) override;

 private:
  std::unique_ptr<tarq::Tensor> mirror_tensor_;  // the buffer's tensor; owned from the first member on
  std::vector<std::uint64_t> batch_addr_;
};

}  // namespace wesk
