#pragma once

#include <glog/logging.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tarq/graph/graph.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace wesk_test {

// An op whose output shape and data type come from its attributes ("wt_node" is an op
// type nobody defines, so the graph gives it the definition for unknown types).
inline tarq::Op* add_node(tarq::Graph* g, const std::string& name, const std::vector<int>& shape,
                          const std::vector<tarq::Op*>& inputs = {}, const std::string& type = "wt_node",
                          const std::string& data_type = "FLOAT32") {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", data_type);
  tarq::Graph::InputOps input_ops;
  if (!inputs.empty()) input_ops["input"] = inputs;
  return g->add_op(name, type, std::move(attrs), input_ops);
}

inline std::unique_ptr<tarq::Tensor> tensor(const std::string& name, const std::vector<int>& shape,
                                            const std::string& type) {
  return tarq::Tensor::create(name, shape, tarq::DataType(type));
}

// Regex that matches `text` literally (gtest's POSIX extended syntax).
inline std::string escape_regex(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (std::strchr("\\^$.|?*+()[]{}", c)) out += '\\';
    out += c;
  }
  return out;
}

template <typename T>
std::vector<T> read_as(wesk::TensorBuffer* tb, size_t count) {
  std::vector<T> out(count);
  auto [address, size] = tb->data({});
  std::memcpy(out.data(), reinterpret_cast<const void*>(address), std::min(size, count * sizeof(T)));
  return out;
}

template <typename T>
void write_as(wesk::TensorBuffer* tb, const std::vector<T>& values) {
  auto [address, size] = tb->data({});
  std::memcpy(reinterpret_cast<void*>(address), values.data(), std::min(size, values.size() * sizeof(T)));
}

// A host buffer at a chosen location, backed by its own storage, that records the
// ranges the copies announce through sync_for_write.
class LocatedBuffer : public wesk::TensorBuffer {
 public:
  LocatedBuffer(const tarq::Tensor* tensor, location_t location)
      : TensorBuffer(tensor), location_(location), storage_(tensor->get_data_size(), 0) {}
  std::pair<std::uint64_t, size_t> data(std::vector<int> idx) override {
    const auto shape = get_tensor()->get_shape();
    size_t offset = 0;
    if (!idx.empty()) offset = static_cast<size_t>(idx[0]) * (storage_.size() / shape[0]);
    return {reinterpret_cast<std::uint64_t>(storage_.data()) + offset, storage_.size() - offset};
  }
  location_t get_location() const override { return location_; }
  std::pair<std::uint64_t, size_t> data_phy(std::vector<int> idx) override {
    auto [address, size] = data(idx);
    return {address + 0x1000, size};
  }
  void sync_for_write(std::uint64_t offset, size_t size) override { synced.emplace_back(offset, size); }

  std::vector<std::pair<std::uint64_t, size_t>> synced;

 private:
  location_t location_;
  std::vector<char> storage_;
};

}  // namespace wesk_test
