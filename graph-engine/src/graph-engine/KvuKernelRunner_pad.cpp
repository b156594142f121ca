// KvuKernelRunner: which inputs are padded on the device and how (set up once, at
// construction), and which outputs are compacted on the host after a run.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"
#include "graph-engine/kernel_runners/utils/FastDepad.hpp"

using brelan::ai::tracelogging::Trace;
using GraphEngine::internal::bytes_per_element;
using GraphEngine::internal::tensor_int;
using GraphEngine::internal::tensor_strides;

namespace {

// A depad figure in bytes; the layouts are 32-bit.
std::int32_t layout_value(std::int64_t value, const std::string& name) {
  if (value < INT32_MIN || value > INT32_MAX) KVU_THROW("Output tensor " << name << " has a layout beyond 32 bits");
  return static_cast<std::int32_t>(value);
}

}  // namespace

GraphEngine::InputPad GraphEngine::input_pad(const std::string& name, const std::vector<int>& shape,
                                             const std::vector<std::int32_t>& strides) {
  InputPad result;
  if (shape.empty()) return result;
  if (strides.size() < shape.size()) {
    KVU_THROW("Input tensor " << name << " has " << strides.size() << " strides for " << shape.size() << " dimensions");
  }
  // The pad test divides by the first dimension and the pads by the strides.
  if (shape[0] == 0) KVU_THROW("Input tensor " << name << " has a first dimension of 0");
  for (size_t j = 0; j < shape.size(); ++j) {
    if (strides[j] == 0) KVU_THROW("Input tensor " << name << " has a stride of 0 in dimension " << j);
  }
  std::int64_t count = 1;
  for (const int extent : shape) count *= extent;
  const std::int64_t per_item = count / shape[0];
  KVU_LOG << " tensor: " << name << ",  num: " << per_item << ",  strides[0]: " << strides[0];
  result.padded = per_item < strides[0];
  result.pads.assign(2 * shape.size(), 0);
  for (size_t j = 1; j < shape.size(); ++j) result.pads[2 * j + 1] = strides[j - 1] / strides[j] - shape[j];
  return result;
}

std::optional<GraphEngine::DepadLayout> GraphEngine::depad_layout(const std::string& name,
                                                                  const std::vector<int>& shape,
                                                                  std::vector<std::int32_t> strides,
                                                                  std::int64_t bytes_per_element) {
  // One element: nothing to compact.
  if (shape.empty()) return std::nullopt;
  if (strides.empty()) KVU_THROW("Output tensor missing stride: " << name);
  DepadLayout layout;
  layout.shapes.assign(shape.begin(), shape.end());
  if (layout.shapes.size() < 4) {
    const size_t missing = 4 - layout.shapes.size();
    const std::int32_t outer = layout_value(std::int64_t{strides[0]} * shape[0], name);
    layout.shapes.insert(layout.shapes.begin(), missing, 1);
    strides.insert(strides.begin(), missing, outer);
  }
  if (layout.shapes.size() > 5) {
    KVU_LOG << " KVU runner output depad, tensor name: " << name << ",  shape dimension = " << layout.shapes.size();
    KVU_THROW("Now depad only support output dimension <= 5, we got " << name
                                                                      << " dimension = " << layout.shapes.size());
  }
  layout.shapes.back() = layout_value(layout.shapes.back() * bytes_per_element, name);
  for (size_t i = 0; i + 1 < strides.size(); ++i) strides[i] = layout_value(strides[i] * bytes_per_element, name);
  layout.strides = std::move(strides);
  return layout;
}

bool GraphEngine::is_dense_layout(const DepadLayout& layout) {
  const std::vector<std::int32_t>& s = layout.shapes;
  const std::vector<std::int32_t>& t = layout.strides;
  if (s.size() == 4 && t.size() == 4) {
    return s[0] == 1 && t[3] == 1 && t[2] == s[3] && t[1] == s[3] * s[2];
  }
  if (s.size() == 5 && t.size() == 5) {
    return s[0] == 1 && t[4] == 1 && t[3] == s[4] && t[2] == s[4] * s[3] && t[1] == s[4] * s[3] * s[2];
  }
  return false;
}

std::optional<std::int64_t> GraphEngine::layout_extent(const std::vector<std::int32_t>& shapes,
                                                       const std::vector<std::int32_t>& strides) {
  if (shapes.size() != strides.size()) return std::nullopt;
  std::int64_t last = 0;
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i] < 0 || strides[i] < 0) return std::nullopt;
  }
  for (size_t i = 0; i < shapes.size(); ++i) {
    if (shapes[i] == 0) return 0;
    last += std::int64_t{shapes[i] - 1} * strides[i];
  }
  if (shapes.empty()) return 0;
  return std::max(last + 1, std::int64_t{strides[0]} * shapes[0]);
}

void KvuKernelRunner::analyse_pads() {
  padNeeded_ = false;
  pad_total_size_ = 0;
  if (GraphEngine::internal::attrs_flag(attrs_, "bypass_pad")) return;
  for (const tarq::Tensor* tensor : input_tensors_) {
    const std::string name = tensor->get_name();
    PadInfo& info = pad_infos_[name];
    info.bytes_per_element = bytes_per_element(tensor);
    const std::vector<int> shape = tensor->get_shape();
    if (!tensor->has_attr("stride")) {
      Trace("KvuKernelRunner::KvuKernelRunner throw, input tensor has no stride : ") << name;
      KVU_THROW("No input stride exists for this tensor: " << name);
    }
    const std::vector<std::int32_t> stride = tensor_strides(tensor);
    GraphEngine::InputPad pad = GraphEngine::input_pad(name, shape, stride);
    if (pad.padded) {
      padNeeded_ = true;
      info.pad_needed = true;
      info.pad_offset = pad_total_size_;
      pad_total_size_ += std::int64_t{stride[0]} * shape[0] * info.bytes_per_element;
      if (GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING) info.profiler = std::make_unique<Profiler>(name, true, "PAD");
    }
    info.pads = std::move(pad.pads);
  }
}

void KvuKernelRunner::layout_inputs() {
  if (!padNeeded_) {
    for (const tarq::Tensor* tensor : input_tensors_) {
      if (!tensor->has_attr("ddr_addr")) KVU_THROW("No input ddr_addr exists for this tensor: " << tensor->get_name());
      if (!tensor->has_attr("stride")) KVU_THROW("No input stride exists for this tensor: " << tensor->get_name());
    }
    return;
  }
  for (const tarq::Tensor* tensor : input_tensors_) {
    const std::string name = tensor->get_name();
    PadInfo& info = pad_infos_[name];
    const std::vector<int> shape = tensor->get_shape();
    const int rank = static_cast<int>(shape.size());
    if (rank > 5) {
      Trace("KvuKernelRunner::KvuKernelRunner throw, invalid tensor, dimension > 5 : ") << name;
      KVU_THROW("Unsupported shape dimension > 5: " << name);
    }
    KVU_LOG << " KVU runner input tensor(pad): " << name << ",  dims: " << rank;
    // Batches of a 4-D tensor become a dimension of their own.
    const bool converted = rank == 4 && shape[0] != 1;
    if (converted) {
      KVU_LOG << " KVU runner input tensor(pad): converting 4D tensor with shape[0]=" << shape[0] << " to 5D";
    }
    const int target = rank == 5 || converted ? 5 : 4;
    const std::int64_t bpe = info.bytes_per_element;
    const auto pad_of = [&](int k, int side) {
      return static_cast<size_t>(2 * k + side) < info.pads.size() ? info.pads[2 * k + side] : 0;
    };
    info.padded_shape.assign(target, 1);
    std::vector<std::int32_t> unpadded(target, 1);
    std::vector<std::int32_t> before(target, 0);
    const int shift = converted ? 1 : target - rank;
    for (int k = 0; k < rank; ++k) {
      info.padded_shape[k + shift] = shape[k] + pad_of(k, 0) + pad_of(k, 1);
      unpadded[k + shift] = shape[k];
      before[k + shift] = pad_of(k, 0);
    }
    info.padded_shape[target - 1] = static_cast<std::int32_t>(info.padded_shape[target - 1] * bpe);
    std::int64_t padded_size = 1;
    for (const std::int32_t extent : info.padded_shape) padded_size *= extent;
    const std::int32_t ddr_addr = tensor_int(tensor, "ddr_addr");
    const std::int32_t reg_id = tensor_int(tensor, "reg_id");
    KVU_LOG << name << ",  addr_addr: " << ddr_addr << ",  tensor dimension: " << rank
            << ",  target dimension: " << target << ",  paddedOut size: " << padded_size << ",  paddedInput size "
            << tensor->get_data_size() << ",  reg_2 size " << input_.size() << ",  reg_3 size " << output_.size();

    if (reg_id != 2 && reg_id != 3) throw std::runtime_error("Invalid reg id for this tensor: " + name);
    const dorv::bo& parent = reg_id == 2 ? input_ : output_;
    // The padded tensor, from its offset on, lies inside its buffer object.
    GraphEngine::internal::check_ddr_addr(name, ddr_addr);
    const std::int64_t end = std::int64_t{ddr_addr} + padded_size;
    if (padded_size < 0 || end > static_cast<std::int64_t>(parent.size())) {
      GraphEngine::internal::throw_fit(
          reg_id == 2 ? "ddr_addr + paddedOutSize <= input_.size()" : "ddr_addr + paddedOutSize <= output_.size()", end,
          static_cast<std::int64_t>(parent.size()), "padded input " + name + " exceeds its buffer object");
    }
    info.sub_bo = dorv::bo(parent, static_cast<std::size_t>(padded_size), static_cast<std::size_t>(ddr_addr));
    if (info.pad_needed) {
      // The vector pad writes only the data's pixels: the rest must be 0 from the start.
      std::memset(info.sub_bo.map(), 0, info.sub_bo.size());
      info.sub_bo.sync(dorv::host_to_device, info.sub_bo.size(), 0);
    }

    info.dst_slices.assign(target, {0, 1});
    for (int k = 0; k < target; ++k) info.dst_slices[k] = {before[k], before[k] + unpadded[k]};
    info.dst_slices[target - 1].first = static_cast<std::int32_t>(info.dst_slices[target - 1].first * bpe);
    info.dst_slices[target - 1].second = static_cast<std::int32_t>(info.dst_slices[target - 1].second * bpe);

    if (GraphEngine::ENABLE_NEW_FASTPAD) {
      align_unalign_[name] = std::make_unique<GraphEngine::AlignUnalignDynamic>(info.padded_shape, info.dst_slices);
      KVU_LOG << " KVU runner created AlignUnalignDynamic instance for " << name
              << ", channels: " << info.dst_slices[3].second << " -> " << info.padded_shape[3];
    }
  }
  KVU_LOG << " KVU runner padNeeded_";
  const auto staging = static_cast<std::size_t>(pad_total_size_);
  if (full_elf_flow_) {
    pad_input_bo_ = dorv::ext::bo(*device_, staging);
  } else {
    pad_input_bo_ = dorv::bo(hw_context_, staging, dorv::bo::host_only, memory_group(kernel_args_.input_arg));
  }
}

void KvuKernelRunner::setup_output_depad() {
  std::set<std::int32_t> placements;
  for (const tarq::Tensor* tensor : output_tensors_) {
    const std::string name = tensor->get_name();
    if (!tensor->has_attr("stride")) KVU_THROW("Output tensor missing stride: " << name);
    const std::int32_t key = tensor->has_attr("ddr_addr") ? tensor->get_attr<std::int32_t>("ddr_addr") : 0;
    const std::optional<GraphEngine::DepadLayout> layout =
        GraphEngine::depad_layout(name, tensor->get_shape(), tensor_strides(tensor), bytes_per_element(tensor));
    bool needed = layout.has_value();
    if (!placements.insert(key).second) {
      KVU_LOG << " KVU runner output depad, tensor name: " << name << " is placeholder, skipping depadding";
      needed = false;
    } else if (needed && GraphEngine::is_dense_layout(*layout)) {
      needed = false;
    }
    if (!layout) continue;
    KVU_LOG << " KVU runner output depad, tensor name: " << name << ",  depad needed: " << (needed ? 1 : 0)
            << ",  dims: " << layout->strides.size() << ",  num: " << tensor->get_element_num()
            << ",  stride[0]: " << layout->strides[0] << ",  ddr_addr: " << key;
    if (!needed) continue;

    if (user_buffer_mode())
      throw std::runtime_error("Depad is not supported in user_input_output_ptr or user_sub_bo mode");
    if (!tensor->has_attr("reg_id") || !tensor->has_attr("ddr_addr")) {
      KVU_THROW("Output tensor missing reg_id or ddr_addr: " << name);
    }
    const std::int32_t reg_id = tensor->get_attr<std::int32_t>("reg_id");
    if (reg_id != 2 && reg_id != 3) KVU_THROW("Invalid reg id for this tensor: " << reg_id);
    const dorv::bo& bo = reg_id == 2 ? input_ : output_;
    // Lists of different lengths are refused by the depad itself, before it touches memory.
    if (layout->shapes.size() == layout->strides.size()) {
      const std::optional<std::int64_t> extent = GraphEngine::layout_extent(layout->shapes, layout->strides);
      const std::int64_t size = static_cast<std::int64_t>(bo.size());
      if (!extent || key < 0 || key + *extent > size) {
        KVU_THROW(
            "Output tensor " << name << " does not lie inside its buffer object: offset " << key << ", layout "
                             << (extent ? std::to_string(*extent) + " bytes" : std::string("with negative values"))
                             << ", buffer object " << size << " bytes");
      }
    }
    DepadInfo record;
    record.bo = bo;
    record.shapes = layout->shapes;
    record.strides = layout->strides;
    record.offset = key;
    record.name = name;
    if (GraphEngine::ENABLE_NEW_FASTDEPAD) {
      record.align_unalign_depad =
          std::make_unique<GraphEngine::AlignUnalignDepadDynamic>(record.shapes, record.strides);
    }
    if (GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING) record.profiler = std::make_unique<Profiler>(name, true, "DEPAD");
    depad_infos_.push_back(std::move(record));
  }
}

void KvuKernelRunner::apply_depad(const DepadInfo& record) const {
  std::uint8_t* address = record.bo.map<std::uint8_t*>() + record.offset;
  Profiler::Scope timer(record.profiler.get());
  if (record.align_unalign_depad) {
    KVU_LOG << " KVU runner output depad (AlignUnalignDepadDynamic) for " << record.name;
    record.align_unalign_depad->run(address);
  } else {
    KVU_LOG << " KVU runner output depad (legacy fastDepad) for " << record.name;
    GraphEngine::fastDepad(record.shapes, record.strides, address);
  }
}
