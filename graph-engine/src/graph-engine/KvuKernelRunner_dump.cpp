// KvuKernelRunner: the debugging switches, the dump folder, whole-buffer images and
// per-tensor dumps with their layout conversions.

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"

using brelan::ai::tracelogging::Trace;

namespace {

using Wide = __int128;

std::string list_text(const auto& values) {
  std::string text = "{";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i != 0) text += ",";
    text += std::to_string(values[i]);
  }
  return text + "}";
}

// A switch of the runner's map or of the environment (a decimal integer, non-zero is on).
bool debug_switch(const tarq::Attrs* attrs, const char* attribute, const char* variable) {
  const bool forced = GraphEngine::internal::attrs_flag(attrs, attribute);
  return GraphEngine::parse_stoi(GraphEngine::get_env_or_default(variable, "0")) != 0 || forced;
}

}  // namespace

namespace GraphEngine {

int parse_stoi(const std::string& text) {
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(begin, &end, 10);
  if (end == begin) throw std::invalid_argument("invalid stoi argument");
  if (errno == ERANGE || value < INT_MIN || value > INT_MAX) throw std::out_of_range("stoi argument out of range");
  return static_cast<int>(value);
}

std::string strip_dump_name_groups(const std::string& input) {
  std::string name = input;
  for (char& c : name) {
    if (c == '/') c = '_';
  }
  struct Group {
    std::size_t start = 0;
    std::size_t end = 0;
    bool closed = false;
  };
  std::vector<Group> groups;
  for (std::size_t i = 0; i < name.size(); ++i) {
    if (name[i] == '(' && (groups.empty() || groups.back().closed)) {
      groups.push_back({i, 0, false});
    } else if (name[i] == ')' && !groups.empty()) {
      groups.back().end = i;
      groups.back().closed = true;
    }
  }
  const bool prefixed = name.rfind("subgraph_", 0) == 0;
  const auto erase_at = [&name](std::size_t pos) {
    if (pos < name.size()) name.erase(pos, 1);
  };
  for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
    if (g->start == 0 || (g->start == 9 && prefixed)) {
      erase_at(g->end);
      erase_at(g->start);
    } else if (g->start < name.size()) {
      // Unsigned: a group never closed (end 0) runs to the end of the name.
      const std::uint64_t count = static_cast<std::uint64_t>(g->end) - g->start + 1;
      name.erase(g->start, static_cast<std::size_t>(std::min<std::uint64_t>(count, name.size() - g->start)));
    }
  }
  return name;
}

bool unpack_hcgwc8(const void* src, std::size_t src_size, void* dst, std::size_t dst_size,
                   const std::vector<int>& shape, const std::vector<std::int32_t>& stride, int groups,
                   int group_width, int element_bytes) {
  if (shape.size() < 4 || stride.size() < 5 || element_bytes <= 0) return false;
  if (groups <= 0 || group_width <= 0) return true;  // nothing to do
  const Wide n = shape[0], h = shape[1], w = shape[2], c = shape[3];
  if (n < 0 || h < 0 || w < 0 || c < 0) return false;
  for (int i = 0; i < 5; ++i) {
    if (stride[i] < 0) return false;
  }
  const Wide e = element_bytes;
  if (n == 0 || h == 0 || w == 0 || c == 0) return true;
  // The highest element read: the last channel group copies at most group_width channels.
  const Wide last_count = std::min<Wide>(group_width, std::max<Wide>(c - Wide{groups - 1} * group_width, 0));
  const Wide widest = std::max<Wide>(last_count, std::min<Wide>(group_width, c));
  const Wide read_end = ((n - 1) * stride[0] + (h - 1) * stride[1] + Wide{groups - 1} * stride[2] +
                         (w - 1) * stride[3] + (widest - 1) * stride[4] + 1) * e;
  const Wide write_end = n * h * w * c * e;
  if (read_end > static_cast<Wide>(src_size) || write_end > static_cast<Wide>(dst_size)) return false;

  const auto* in = static_cast<const std::uint8_t*>(src);
  auto* out = static_cast<std::uint8_t*>(dst);
  const std::int64_t N = shape[0], H = shape[1], W = shape[2], C = shape[3], E = element_bytes;
  for (std::int64_t ni = 0; ni < N; ++ni) {
    for (std::int64_t hi = 0; hi < H; ++hi) {
      for (std::int64_t g = 0; g < groups; ++g) {
        const std::int64_t c0 = g * group_width;
        const std::int64_t count = c0 + group_width <= C ? group_width : C - c0;
        if (count <= 0) continue;
        for (std::int64_t wi = 0; wi < W; ++wi) {
          const std::int64_t from = ni * stride[0] + hi * stride[1] + g * stride[2] + wi * stride[3];
          const std::int64_t to = ((ni * H + hi) * W + wi) * C + c0;
          if (stride[4] == 1) {
            std::memcpy(out + to * E, in + from * E, static_cast<std::size_t>(count * E));
          } else {
            for (std::int64_t k = 0; k < count; ++k) {
              std::memcpy(out + (to + k) * E, in + (from + k * stride[4]) * E, static_cast<std::size_t>(E));
            }
          }
        }
      }
    }
  }
  return true;
}

bool regroup_ddr_layout(const void* src, std::size_t src_size, void* dst, std::size_t dst_size, std::int64_t batches,
                        const std::vector<std::int32_t>& stride) {
  if (stride.size() < 3 || batches < 0) return false;
  const std::int64_t s0 = stride[0], s1 = stride[1], s2 = stride[2];
  if (s0 < 0 || s1 <= 0 || s2 <= 0) return false;
  const std::int64_t blocks = s0 / s1;
  const std::int64_t columns = s1 / s2;
  if (blocks == 0 || columns == 0 || batches == 0) return true;
  const Wide last_o = (s2 - 1) / 8 * 8;
  const Wide base = Wide{batches - 1} * s0 + Wide{blocks - 1} * s1;
  const Wide read_end = base + (Wide{s1} * last_o) / s2 + 8 * Wide{columns - 1} + 8;
  const Wide write_end = base + Wide{s2} * (columns - 1) + last_o + 8;
  if (read_end > static_cast<Wide>(src_size) || write_end > static_cast<Wide>(dst_size)) return false;

  const auto* in = static_cast<const std::uint8_t*>(src);
  auto* out = static_cast<std::uint8_t*>(dst);
  for (std::int64_t n = 0; n < batches; ++n) {
    for (std::int64_t k = 0; k < blocks; ++k) {
      const std::int64_t block = n * s0 + k * s1;
      for (std::int64_t l = 0; l < columns; ++l) {
        for (std::int64_t o = 0; o < s2; o += 8) {
          std::memcpy(out + block + s2 * l + o, in + block + (s1 * o) / s2 + 8 * l, 8);
        }
      }
    }
  }
  return true;
}

bool depad_rows(const void* src, std::size_t src_size, void* dst, std::size_t dst_size, const std::vector<int>& shape,
                const std::vector<std::int32_t>& stride, std::int64_t element_bytes) {
  if (shape.empty()) return true;
  if (stride.size() != shape.size() || element_bytes <= 0) return false;
  Wide count = 1;
  Wide read_end = 0;
  const std::size_t last = shape.size() - 1;
  for (std::size_t d = 0; d < shape.size(); ++d) {
    if (shape[d] < 0 || stride[d] < 0) return false;
    count *= shape[d];
    if (d < last && shape[d] > 0) read_end += Wide{shape[d] - 1} * stride[d];
  }
  if (count == 0) return true;
  read_end = (read_end + shape[last]) * element_bytes;
  if (read_end > static_cast<Wide>(src_size) || count * element_bytes > static_cast<Wide>(dst_size)) return false;

  const auto* in = static_cast<const std::uint8_t*>(src);
  auto* out = static_cast<std::uint8_t*>(dst);
  const std::size_t row = static_cast<std::size_t>(shape[last] * element_bytes);
  std::vector<std::int64_t> index(last, 0);
  std::size_t written = 0;
  for (;;) {
    std::int64_t from = 0;
    for (std::size_t d = 0; d < last; ++d) from += index[d] * stride[d];
    // Low to high: in place, each destination byte lies at or before its source.
    std::memmove(out + written, in + from * element_bytes, row);
    written += row;
    std::size_t d = last;
    while (d > 0) {
      --d;
      if (++index[d] < shape[d]) break;
      index[d] = 0;
      if (d == 0) return true;
    }
    if (last == 0) return true;
  }
}

}  // namespace GraphEngine

void KvuKernelRunner::read_debug_switches() {
  debug_mode_ = debug_switch(attrs_, "force_enable_debug", "ZOLT_ENABLE_DEBUG_MODE");
  dump_mode_ = debug_switch(attrs_, "force_enable_dump", "ZOLT_ENABLE_DUMP");
  dump_bo_mode_ = debug_switch(attrs_, "force_enable_dump_bo", "ZOLT_ENABLE_DUMP_BO");
}

void KvuKernelRunner::setup_dump_folder() {
  dump_name_ = GraphEngine::to_dump_file_name(subgraph_->get_name());
  KVU_LOG << dump_name_ << " KVU runner debug mode: " << debug_mode_ << ",  dump mode: " << dump_mode_;
  KVU_LOG << dump_name_ << " KVU runner dump bo mode: " << dump_bo_mode_;
  if (!dump_mode_ && !dump_bo_mode_) return;
  dump_folder_ = GraphEngine::dump_root() / dump_name_;
  if (std::filesystem::is_directory(dump_folder_)) return;
  std::error_code error;
  std::filesystem::create_directories(dump_folder_, error);
  if (error || !std::filesystem::is_directory(dump_folder_)) {
    Trace("KvuKernelRunner::KvuKernelRunner throw, create dump folder error");
    KVU_THROW("create dump folder error");
  }
}

const dorv::bo* KvuKernelRunner::buffer_of_register(std::uint32_t reg_id) const {
  switch (reg_id) {
    case 1:
      return intermediate_.empty() ? nullptr : &intermediate_[0];
    case 2:
      return &input_;
    case 3:
      return &output_;
    default:
      return nullptr;
  }
}

void KvuKernelRunner::dump_whole_buffer(const dorv::bo* bo, const char* file, const char* what) {
  if (!dump_mode_ && !dump_bo_mode_) return;
  KVU_LOG << " KVU runner dump " << what << " buffer";
  if (bo == nullptr || !*bo) return;  // no intermediate buffer: no file
  const std::filesystem::path path = dump_folder_ / file;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) {
    KVU_LOG << " KVU runner dump " << what << " buffer failed, file open error: " << path.string();
    return;
  }
  dorv::bo& device = const_cast<dorv::bo&>(*bo);
  device.sync(dorv::device_to_host, device.size(), 0);
  out.write(device.map<const char*>(), static_cast<std::streamsize>(device.size()));
}

void KvuKernelRunner::dump_input_buffer() { dump_whole_buffer(&input_, "input.bin", "input"); }

void KvuKernelRunner::dump_intermediate_buffer() {
  dump_whole_buffer(buffer_of_register(1), "intermediate.bin", "intermediate");
}

void KvuKernelRunner::dump_output_buffer() { dump_whole_buffer(&output_, "output.bin", "output"); }

void KvuKernelRunner::depad(const tarq::Tensor* tensor, const void* src, void* dst, std::size_t size) {
  const std::vector<int> shape = tensor->get_shape();
  if (!shape.empty() && shape[0] != 1) {
    LOG(WARNING) << "KvuKernelRunner::depad, tensor name: " << tensor->get_name() << " shape[0] != 1, skipping depad";
    return;
  }
  if (!tensor->has_attr("stride") || shape.empty()) return;
  std::vector<std::int32_t> stride = GraphEngine::internal::tensor_strides(tensor);
  KVU_LOG << " KVU runner depad stride: " << list_text(stride) << ", shape: " << list_text(shape)
          << ", element count: " << tensor->get_element_num();
  if (stride.size() > shape.size()) stride.erase(stride.begin(), stride.end() - static_cast<std::ptrdiff_t>(shape.size()));
  KVU_LOG << " KVU runner depad stride: " << list_text(stride) << ", shape: " << list_text(shape)
          << ", element count: " << tensor->get_element_num();
  if (stride.size() < shape.size()) {
    LOG(WARNING) << "KvuKernelRunner::depad, tensor name: " << tensor->get_name()
                 << " has fewer strides than dimensions, skipping depad";
    return;
  }
  if (static_cast<std::int64_t>(tensor->get_element_num()) >= std::int64_t{stride[0]} * shape[0]) return;
  if (!GraphEngine::depad_rows(src, size, dst, size, shape, stride, GraphEngine::internal::bytes_per_element(tensor))) {
    LOG(WARNING) << "KvuKernelRunner::depad, tensor name: " << tensor->get_name()
                 << " strides reach past the dumped bytes, skipping depad";
  }
}

void KvuKernelRunner::dump_superlayer_tensor(SuperlayerTensor record, int /*kind*/) {
  const dorv::bo* bo = buffer_of_register(record.reg_id);
  const tarq::Tensor* tensor = record.tensor;
  if (tensor == nullptr || !tensor->has_attr("stride")) return;
  const std::vector<std::int32_t> stride = GraphEngine::internal::tensor_strides(tensor);
  const std::int64_t element = GraphEngine::internal::bytes_per_element(tensor);
  const std::vector<int> shape = tensor->get_shape();
  const std::int64_t count = static_cast<std::int64_t>(tensor->get_element_num());

  bool need_depad = false;
  if (!stride.empty() && count < stride[0]) {
    std::size_t i = 0;
    while (i < shape.size() && shape[i] == 1) ++i;
    if (i == shape.size()) i = 0;
    if (i + 1 != stride.size()) {
      std::int64_t product = 1;
      for (std::size_t d = i + 1; d < shape.size(); ++d) product *= shape[d];
      need_depad = i < stride.size() && product != stride[i];
    }
  }
  const std::uint64_t data_size = tensor->get_data_size();
  const std::uint64_t dump_size =
      need_depad ? static_cast<std::uint64_t>(element * std::max<std::int64_t>(stride[0], 0)) : data_size;

  std::string file = GraphEngine::strip_dump_name_groups(record.name);
  const int with_id = GraphEngine::parse_stoi(GraphEngine::get_env_or_default("ZOLT_DUMP_WITH_SUPERLAYER_ID", "0"));
  if (with_id != 0 || GraphEngine::internal::attrs_flag(attrs_, "dump_with_superlayer_id")) {
    file = "superlayer-" + std::to_string(record.layer_index) + "_" + file;
  }
  const std::filesystem::path path = dump_folder_ / file;
  KVU_LOG << " KVU runner dump tensor name: " << file << ", fusion_memory_status: " << record.fusion_memory_status
          << ", super_layer_index: " << record.layer_index << ",  reg_id: " << record.reg_id << ", size: " << dump_size
          << ", path: " << path.string() << ", need_depad: " << (need_depad ? 1 : 0);
  if (record.fusion_memory_status == "ON_MT") LOG(WARNING) << "fusion_memory_status = ON_MT";
  if (record.reg_id == 255 || bo == nullptr || !*bo) return;

  // Only bytes inside the buffer object are read.
  if (record.ddr_addr > bo->size() || dump_size > bo->size() - record.ddr_addr) {
    LOG(WARNING) << "KvuKernelRunner dump skipped, tensor " << tensor->get_name() << ": " << dump_size
                 << " bytes at ddr_addr " << record.ddr_addr << " pass the " << bo->size()
                 << " bytes of its buffer object";
    return;
  }
  const auto size = static_cast<std::size_t>(dump_size);
  dorv::bo& device = const_cast<dorv::bo&>(*bo);
  device.sync(dorv::device_to_host, size, static_cast<std::size_t>(record.ddr_addr));
  const char* source = device.map<const char*>() + record.ddr_addr;
  std::vector<char> dump(size, 0);

  const std::string layout =
      tensor->has_attr("buffer_layout") ? tensor->get_attr<std::string>("buffer_layout") : std::string();
  const std::int32_t ddr_layout = tensor->has_attr("ddr_layout") ? tensor->get_attr<std::int32_t>("ddr_layout") : 0;
  bool converted = true;
  if (layout == "HCgWC8") {
    KVU_LOG << " KVU runner dump tensor name: " << file << ", buffer_layout: " << layout
            << ", element_stride: " << element << ", shape: " << list_text(shape) << ", stride: " << list_text(stride);
    const std::int64_t w = shape.size() > 2 ? shape[2] : 0;
    const std::int64_t c = shape.size() > 3 ? shape[3] : 0;
    const std::int64_t a = w < 1 ? (c + 7) / 8 : (stride.size() > 1 ? stride[1] / (w * 8) : 0);
    KVU_LOG << " Calculated A=" << a << ", B=" << 8 << ", W=" << w << ", C=" << c << ", A*B=" << a * 8;
    const std::vector<char> scratch(source, source + size);
    converted = a <= INT_MAX && GraphEngine::unpack_hcgwc8(scratch.data(), size, dump.data(), size, shape, stride,
                                                           static_cast<int>(a), 8, static_cast<int>(element));
  } else if (ddr_layout != 0 && shape.size() == 4) {
    const std::vector<char> scratch(source, source + size);
    converted = GraphEngine::regroup_ddr_layout(scratch.data(), size, dump.data(), size, shape[0], stride);
  } else {
    if (size != 0) std::memcpy(dump.data(), source, size);
    if (need_depad) {
      KVU_LOG << list_text(shape) << " " << list_text(stride);
      depad(tensor, dump.data(), dump.data(), size);
    }
  }
  if (!converted) {
    LOG(WARNING) << "KvuKernelRunner dump skipped, tensor " << tensor->get_name() << ": its shape and strides "
                 << list_text(shape) << " " << list_text(stride) << " reach past the " << size << " dumped bytes";
    return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out.is_open()) return;
  out.write(dump.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(data_size, size)));
}
