#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tarq/export.h"
#include "tarq/tensor/tensor.h"

namespace wesk {

// The data of one tensor in some storage: answers, for an index into the tensor, where
// the element lies and how many bytes follow it. The tensor is borrowed and must outlive
// the buffer.
class BRELAN_EXPORT TensorBuffer {
 public:
  // Where the data lives. Locations up to HOST_PHY are reachable by the host.
  enum class location_t : int {
    HOST_VIRT = 0,
    HOST_PHY = 1,
    DEVICE_0 = 2,
  };

  explicit TensorBuffer(const tarq::Tensor* tensor) : tensor_(tensor) {}
  virtual ~TensorBuffer() = default;

  virtual std::string to_string() const;
  // Host address of the element at `idx` and the bytes from there to the end of the data;
  // (0, 0) when the data has no host address.
  virtual std::pair<std::uint64_t, size_t> data(std::vector<int> idx) = 0;
  virtual location_t get_location() const;
  // Physical or device address of the element at `idx` and the bytes that follow it.
  virtual std::pair<std::uint64_t, size_t> data_phy(std::vector<int> idx);
  virtual void sync_for_read(std::uint64_t offset, size_t size);
  // Called after the host has written a range through its host address.
  virtual void sync_for_write(std::uint64_t offset, size_t size);
  // Copies `size` bytes into the buffer at `offset` bytes after the start of batch
  // `batch_idx`; the size is cut at the end of the data. One call may fill several batches.
  virtual void copy_from_host(size_t batch_idx, const void* buf, size_t size, size_t offset);
  virtual void copy_to_host(size_t batch_idx, void* buf, size_t size, size_t offset);

  const tarq::Tensor* get_tensor() const { return tensor_; }

  static std::string to_string(location_t location);
  // Copies the data of one buffer into a buffer of the same tensor, batch by batch,
  // converting between float and fix-point data where the data types differ.
  static void copy_tensor_buffer(TensorBuffer* tb_from, TensorBuffer* tb_to);
  // A buffer over device memory given as one device address per batch.
  static std::unique_ptr<TensorBuffer> create_unowned_device_tensor_buffer(const tarq::Tensor* tensor,
                                                                           std::uint64_t* batch_addr,
                                                                           size_t addr_arrsize);

 private:
  const tarq::Tensor* tensor_;
};

// One 0 per dimension of the tensor.
BRELAN_EXPORT std::vector<int> get_index_zeros(const tarq::Tensor* tensor);

// Converts the elements of one buffer into another: FLOAT to fix-point (value times
// scale, truncated toward zero and saturated to the target's width), fix-point to FLOAT
// (value times scale) and fix-point to fix-point of another width (saturated).
BRELAN_EXPORT void tensor_buffer_datatype_transform(TensorBuffer* tb_from, TensorBuffer* tb_to, float scale);

}  // namespace wesk

// Text forms used by logs.
BRELAN_EXPORT std::string to_string(const wesk::TensorBuffer* tb);
BRELAN_EXPORT std::string to_string(const std::vector<wesk::TensorBuffer*>& tbs);
BRELAN_EXPORT std::string to_string(const std::vector<const wesk::TensorBuffer*>& tbs);

// left, the elements joined by `delimiter`, right.
template <typename Iterator>
std::string to_string(Iterator first, Iterator last, char left, char right, char delimiter) {
  std::ostringstream out;
  out << left;
  for (Iterator it = first; it != last; ++it) {
    if (it != first) out << delimiter;
    out << *it;
  }
  out << right;
  return out.str();
}
