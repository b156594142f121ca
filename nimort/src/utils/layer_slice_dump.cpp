#include "utils/layer_slice_dump.h"

#include <cstring>
#include <exception>
#include <filesystem>
#include <limits>

#include "backend/interfaces.h"
#include "platform/os/temp_file.h"
#include "utils/dtype.h"
#include "utils/dump_file.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort::layer_slice_dump {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFnDump = "nimort::layer_slice_dump::dump_layer_tensors";
constexpr const char* kFnRecover = "nimort::layer_slice_dump::recover_hw_from_aligned_stride";

HwRecovery fail(std::string error) {
  HwRecovery r;
  r.error = std::move(error);
  return r;
}

std::string joined(const std::vector<int32_t>& dims) {
  std::string text;
  for (size_t i = 0; i < dims.size(); ++i) {
    if (i) text += 'x';
    text += std::to_string(dims[i]);
  }
  return text;
}

bool identical(const std::vector<int32_t>& a, const std::vector<int32_t>& b) { return a == b; }

}  // namespace

GraphTensorTypes graph_tensor_types(const zav::IZAVView* view) {
  GraphTensorTypes types;
  if (!view) return types;
  const std::unique_ptr<zav::IGraphView> graph = view->graph();
  if (!graph) return types;
  const uint64_t count = graph->tensorCount();
  for (uint64_t i = 0; i < count; ++i) {
    const std::unique_ptr<zav::ITensorInfoView> tensor = graph->getTensor(i);
    if (!tensor || !tensor->isValid()) continue;
    const std::string name = tensor->name();
    if (name.empty()) continue;
    const uint32_t code = static_cast<uint32_t>(tensor->type());
    const std::string dtype(dtype_name(code));
    if (dtype == "unknown") continue;
    types.emplace(name, GraphTensorType{dtype_size(static_cast<uint8_t>(code)), dtype});
  }
  return types;
}

HwRecovery recover_hw_with_elem_size(const std::vector<int32_t>& strides, uint64_t size_in_bo,
                                     const std::vector<int32_t>& logical, uint64_t elem_size) {
  const size_t n = strides.size();
  if (n == 0) return fail("tensor_stride empty");
  if (strides.back() != 1) return fail("tensor_stride not row-major (last stride != 1)");
  if (elem_size == 0 || size_in_bo % elem_size != 0) return fail("invalid elem_size for size_in_bo");
  const uint64_t count = size_in_bo / elem_size;
  // The outermost stride, widened as a signed value; the division is unsigned.
  const uint64_t s0 = static_cast<uint64_t>(static_cast<int64_t>(strides[0]));
  if (s0 == 0 || count % s0 != 0) return fail("stride[0] inconsistent with size_in_bo and elem_size");

  std::vector<int32_t> hw(n);
  for (size_t i = 1; i < n; ++i) {
    // Ratios in 64 bits, so that no division can overflow.
    const int64_t outer = strides[i - 1];
    const int64_t inner = strides[i];
    if (inner == 0 || outer % inner != 0) return fail("invalid stride ratios");
    hw[i] = static_cast<int32_t>(outer / inner);
  }
  for (size_t i = 1; i < n; ++i) {
    if (hw[i] <= 0) return fail("invalid stride ratios");
  }
  hw[0] = static_cast<int32_t>(count / s0);
  if (hw[0] <= 0) return fail("recovered hw[0] <= 0");

  // The element count of the recovered shape, in 64 bits; passing `count` already means
  // a mismatch, so the product never overflows.
  uint64_t product = 1;
  bool exceeds = false;
  for (const int32_t h : hw) {
    const uint64_t factor = static_cast<uint64_t>(h);
    if (product > count / factor) {
      exceeds = true;
      break;
    }
    product *= factor;
  }
  if (exceeds || product != count) return fail("recovered hw element count mismatch");

  if (!logical.empty() && logical.size() == n) {
    for (size_t j = 0; j < n; ++j) {
      if (logical[j] > hw[j]) return fail("logical_shape exceeds recovered hw_shape");
    }
  }
  HwRecovery ok;
  ok.hw_shape = std::move(hw);
  ok.elem_size = elem_size;
  ok.ok = true;
  return ok;
}

HwRecovery recover_hw_from_aligned_stride(const std::vector<int32_t>& strides, uint64_t size_in_bo,
                                          const std::vector<int32_t>& logical, const GraphTensorTypes* types,
                                          const std::string& tensor_name) {
  if (types && !tensor_name.empty()) {
    const auto it = types->find(tensor_name);
    if (it != types->end()) {
      if (it->second.elem_size == 0) return fail("block-packed dtype has no integer elem_size; file is raw BO slice");
      HwRecovery r = recover_hw_with_elem_size(strides, size_in_bo, logical, it->second.elem_size);
      if (r.ok) return r;
      NIMORT_LOG_WARN(kFnRecover, "{}",
                      "NIMORT layer dump: graph dtype=" + it->second.dtype +
                          " elem_size=" + std::to_string(it->second.elem_size) + " for '" + tensor_name +
                          "' failed hw recovery (" + r.error + "); falling back to heuristic");
    }
  }
  for (const uint64_t elem_size : {1u, 2u, 4u}) {
    HwRecovery r = recover_hw_with_elem_size(strides, size_in_bo, logical, elem_size);
    if (r.ok) return r;
  }
  return fail("cannot recover hw_shape from tensor_stride and size_in_bo");
}

bool needs_depad(const std::vector<int32_t>& logical, const std::vector<int32_t>& hw) {
  if (logical.empty() || hw.empty() || logical.size() != hw.size() || identical(logical, hw)) return false;
  for (size_t i = 0; i < logical.size(); ++i) {
    if (logical[i] != hw[i]) return logical[i] < hw[i];
  }
  return false;
}

bool depad_row_major(const uint8_t* src, uint64_t src_size, const std::vector<int32_t>& logical,
                     const std::vector<int32_t>& hw, const std::vector<int32_t>& strides, uint64_t elem_size,
                     std::vector<uint8_t>& out) {
  const size_t rank = logical.size();
  if (rank == 0 || elem_size == 0 || hw.size() != rank || strides.size() != rank || !src) return false;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Output size and the furthest byte read, in 64 bits with overflow checks.
  uint64_t elements = 1;
  uint64_t last_element = 0;  // source element index of the last logical index
  for (size_t i = 0; i < rank; ++i) {
    if (logical[i] <= 0 || strides[i] < 0) return false;
    const uint64_t extent = static_cast<uint64_t>(logical[i]);
    const uint64_t stride = static_cast<uint64_t>(strides[i]);
    if (elements > kMax / extent) return false;
    elements *= extent;
    if (stride != 0 && extent - 1 > (kMax - last_element) / stride) return false;
    last_element += (extent - 1) * stride;
  }
  if (elements > kMax / elem_size || last_element >= kMax / elem_size) return false;
  if ((last_element + 1) * elem_size > src_size) return false;

  out.assign(static_cast<size_t>(elements * elem_size), 0);
  // Visit the logical indices with the outermost dimension slowest; the innermost run of
  // a row is copied element by element, as its source stride may exceed 1.
  std::vector<int64_t> index(rank, 0);
  uint64_t written = 0;
  const uint64_t inner_extent = static_cast<uint64_t>(logical.back());
  const uint64_t inner_stride = static_cast<uint64_t>(strides.back());
  for (;;) {
    uint64_t base = 0;
    for (size_t i = 0; i + 1 < rank; ++i) base += static_cast<uint64_t>(index[i]) * static_cast<uint64_t>(strides[i]);
    uint8_t* dst = out.data() + written * elem_size;
    if (inner_stride == 1) {
      std::memcpy(dst, src + base * elem_size, inner_extent * elem_size);
    } else {
      for (uint64_t j = 0; j < inner_extent; ++j) {
        std::memcpy(dst + j * elem_size, src + (base + j * inner_stride) * elem_size, elem_size);
      }
    }
    written += inner_extent;
    // The next index of the outer dimensions.
    size_t d = rank - 1;
    for (;;) {
      if (d == 0) return true;
      --d;
      if (++index[d] < logical[d]) break;
      index[d] = 0;
    }
  }
}

std::string unique_file_name(const std::string& stem, const std::string& extension,
                             std::unordered_set<std::string>& used) {
  std::string name = stem + extension;
  for (uint64_t n = 1; used.count(name) != 0; ++n) name = stem + "_" + std::to_string(n) + extension;
  used.insert(name);
  return name;
}

std::string sanitize_file_name(const std::string& tensor_name, std::unordered_set<std::string>& used) {
  std::string stem = tensor_name;
  for (char& c : stem) {
    const unsigned char u = static_cast<unsigned char>(c);
    const bool keep =
        (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-' || u == '.';
    if (!keep) c = '_';
  }
  if (stem.empty()) stem = "tensor";
  return unique_file_name(stem, ".bin", used);
}

void record_written(LayerTensorDumpResult& result, const void* data, uint64_t bytes, bool depadded) {
  result.file_bytes = bytes;
  result.depadded = depadded;
  result.written = bytes != 0;
  if (data && bytes != 0) result.hash = bytes_to_hex(content_checksum(data, bytes));
}

void write_manifest_entry(std::string& out, const ManifestEntry& e) {
  out += "tensor_name=" + e.tensor_name + "\n";
  out += "file=" + e.file + "\n";
  out += std::string("dump_ok=") + (e.dump_ok ? "true" : "false") + "\n";
  out += "buffer_tag=" + std::to_string(e.buffer_tag) + "\n";
  out += "bo_offset=" + std::to_string(e.bo_offset) + "\n";
  out += "size_in_bo=" + std::to_string(e.size_in_bo) + "\n";
  out += std::string("depadded=") + (e.depadded ? "true" : "false") + "\n";
  if (e.elem_size != 0) out += "elem_size_bytes=" + std::to_string(e.elem_size) + "\n";
  if (!e.graph_dtype.empty()) out += "graph_dtype=" + e.graph_dtype + "\n";
  if (!e.tensor_shape.empty()) out += "tensor_shape=" + joined(e.tensor_shape) + "\n";
  if (!e.tensor_stride.empty()) out += "tensor_stride=" + joined(e.tensor_stride) + "\n";
  if (!e.hw_shape.empty()) out += "hw_shape_recovered=" + joined(e.hw_shape) + "\n";
  if (!e.detail.empty()) out += "detail=" + e.detail + "\n";
  out += "---\n";
}

namespace {

// One record: appends its result and its manifest entry; true when a file was written.
class TensorDumper {
 public:
  TensorDumper(const fs::path& layer_dir, const GraphTensorTypes& types,
               const std::unordered_map<int32_t, std::shared_ptr<IBuffer>>& by_tag,
               const std::unordered_map<int32_t, uint64_t>& index_by_tag, std::string& manifest)
      : layer_dir_(layer_dir), types_(types), by_tag_(by_tag), index_by_tag_(index_by_tag), manifest_(manifest) {}

  bool dump(const zav::SubgraphTensorRecord& record, LayerTensorDumpResult& result) {
    result.tensor_name = record.tensor_name;
    const auto at = index_by_tag_.find(record.buffer_tag);
    result.bo_index = at != index_by_tag_.end() ? at->second : 0;
    result.buffer_tag = record.buffer_tag;
    result.bo_offset = static_cast<uint64_t>(record.bo_offset);
    result.size_in_bo = static_cast<uint64_t>(record.size_in_bo);

    ManifestEntry entry;
    entry.tensor_name = record.tensor_name;
    entry.buffer_tag = record.buffer_tag;
    entry.bo_offset = record.bo_offset;
    entry.size_in_bo = record.size_in_bo;
    entry.tensor_shape = record.tensor_shape;
    entry.tensor_stride = record.tensor_stride;
    if (!record.tensor_name.empty()) {
      const auto type = types_.find(record.tensor_name);
      if (type != types_.end()) entry.graph_dtype = type->second.dtype;
    }

    if (record.tensor_name.empty()) return refuse(entry, "empty tensor_name");
    if (record.size_in_bo == 0) return refuse(entry, "size_in_bo is zero");
    const auto found = by_tag_.find(record.buffer_tag);
    if (found == by_tag_.end()) return refuse(entry, "buffer_tag not found in runner buffers");
    IBuffer& buffer = *found->second;
    try {
      buffer.sync_from_device();
    } catch (const std::exception& e) {
      return refuse(entry, std::string("sync_from_device failed: ") + e.what());
    }
    const uint64_t bo_size = buffer.size();
    // A negative offset or size from the archive counts as passing the buffer's end.
    if (record.bo_offset < 0 || record.size_in_bo < 0 || result.bo_offset > bo_size ||
        result.size_in_bo > bo_size - result.bo_offset) {
      return refuse(entry, "slice [" + std::to_string(record.bo_offset) + ",+" + std::to_string(record.size_in_bo) +
                               ") exceeds BO size " + std::to_string(bo_size));
    }
    entry.file = sanitize_file_name(record.tensor_name, used_names_);
    const auto* data = static_cast<const uint8_t*>(static_cast<const IBuffer&>(buffer).data());
    if (!data) return refuse(entry, "buffer data is null");

    const uint8_t* slice = data + result.bo_offset;
    const uint64_t slice_size = result.size_in_bo;
    const HwRecovery recovery = recover_hw_from_aligned_stride(record.tensor_stride, slice_size, record.tensor_shape,
                                                               &types_, record.tensor_name);
    const std::string path = (layer_dir_ / entry.file).string();
    try {
      if (!recovery.ok) {
        write_dump_file(path, slice, slice_size);
        record_written(result, slice, slice_size, false);
        entry.detail = recovery.error;
      } else {
        entry.elem_size = recovery.elem_size;
        entry.hw_shape = recovery.hw_shape;
        if (needs_depad(record.tensor_shape, recovery.hw_shape)) {
          std::vector<uint8_t> dense;
          if (depad_row_major(slice, slice_size, record.tensor_shape, recovery.hw_shape, record.tensor_stride,
                              recovery.elem_size, dense)) {
            write_dump_file(path, dense.data(), dense.size());
            record_written(result, dense.data(), dense.size(), true);
            NIMORT_LOG_INFO(kFnDump, "{}", "NIMORT layer dump: wrote depadded " + path);
            entry.depadded = true;
          } else {
            write_dump_file(path, slice, slice_size);
            record_written(result, slice, slice_size, false);
            NIMORT_LOG_WARN(kFnDump, "{}", "NIMORT layer dump: depad failed for " + record.tensor_name);
            entry.detail = "depad failed; file is raw hw slice";
          }
        } else {
          write_dump_file(path, slice, slice_size);
          record_written(result, slice, slice_size, false);
          NIMORT_LOG_INFO(kFnDump, "{}", "NIMORT layer dump: wrote raw hw slice " + path);
          entry.detail = raw_detail(record.tensor_shape, recovery.hw_shape);
        }
      }
    } catch (const std::exception& e) {
      result.file_bytes = 0;
      result.depadded = false;
      result.written = false;
      result.hash.clear();
      entry.elem_size = 0;
      entry.hw_shape.clear();
      entry.depadded = false;
      return refuse(entry, std::string("write failed: ") + e.what());
    }
    entry.dump_ok = true;
    write_manifest_entry(manifest_, entry);
    return true;
  }

 private:
  static std::string raw_detail(const std::vector<int32_t>& logical, const std::vector<int32_t>& hw) {
    if (identical(logical, hw)) return "tensor_shape holds hw dims (no depad)";
    if (logical.empty()) return {};
    return logical.size() == hw.size() ? "logical equals hw or exceeds hw on a dim" : "logical/hw rank mismatch";
  }

  bool refuse(ManifestEntry& entry, std::string detail) {
    entry.dump_ok = false;
    entry.detail = std::move(detail);
    write_manifest_entry(manifest_, entry);
    return false;
  }

  const fs::path& layer_dir_;
  const GraphTensorTypes& types_;
  const std::unordered_map<int32_t, std::shared_ptr<IBuffer>>& by_tag_;
  const std::unordered_map<int32_t, uint64_t>& index_by_tag_;
  std::string& manifest_;
  std::unordered_set<std::string> used_names_;
};

}  // namespace

std::vector<LayerTensorDumpResult> dump_layer_tensors(const std::string& dump_dir, const std::string& phase,
                                                      const std::vector<zav::SubgraphTensorRecord>& records,
                                                      const std::vector<std::shared_ptr<IBuffer>>& buffers,
                                                      const zav::IZAVView* view) {
  std::vector<LayerTensorDumpResult> results;
  if (records.empty()) return results;
  results.reserve(records.size());

  // When several buffers carry a tag, the last one wins in both tables.
  std::unordered_map<int32_t, std::shared_ptr<IBuffer>> by_tag;
  std::unordered_map<int32_t, uint64_t> index_by_tag;
  for (uint64_t i = 0; i < buffers.size(); ++i) {
    if (!buffers[i]) continue;
    by_tag[buffers[i]->info().tag] = buffers[i];
    index_by_tag[buffers[i]->info().tag] = i;
  }
  const GraphTensorTypes types = graph_tensor_types(view);

  const fs::path layer_dir = fs::path(dump_dir) / "layers";
  std::error_code ec;
  fs::create_directories(layer_dir, ec);
  if (ec) {
    NIMORT_LOG_ERROR(kFnDump, "{}",
                     "NIMORT layer dump: failed to create directory '" + layer_dir.string() + "': " + ec.message());
    return results;
  }
  const std::string manifest_path = (layer_dir / "manifest.txt").string();
  platform::os::ReplacingFile manifest_file;
  if (!manifest_file.open(manifest_path)) {
    NIMORT_LOG_ERROR(kFnDump, "{}", "NIMORT layer dump: failed to open manifest '" + manifest_path + "'");
    return results;
  }

  std::string manifest = "# NIMORT layer-wise dump phase=" + phase + "\n";
  manifest += "# tensor_map_count=" + std::to_string(records.size()) + "\n";
  manifest += "# Contract: tensor_stride=hw row-major; tensor_shape=logical (cpu) or hw when no cpu_shape\n";
  manifest += "# hw_shape_recovered uses graph.tensors[].type elem_size when tensor_name matches\n";
  manifest += "\n";

  TensorDumper dumper(layer_dir, types, by_tag, index_by_tag, manifest);
  uint64_t written = 0;
  for (const zav::SubgraphTensorRecord& record : records) {
    results.emplace_back();
    if (dumper.dump(record, results.back())) ++written;
  }

  if (!manifest_file.write(manifest.data(), manifest.size()) || !manifest_file.commit()) {
    NIMORT_LOG_ERROR(kFnDump, "{}",
                     "NIMORT layer dump: failed to write manifest '" + manifest_path +
                         "': " + platform::os::errno_text(manifest_file.error()));
  }
  NIMORT_LOG_INFO(kFnDump, "{}",
                  "NIMORT layer dump: wrote " + std::to_string(written) + "/" + std::to_string(records.size()) +
                      " tensors to " + layer_dir.string());
  return results;
}

}  // namespace nimort::layer_slice_dump
