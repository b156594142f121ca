/*
 * Writes what a subgraph run worked with to a folder per subgraph, run and phase, for later
 * comparison. dump_phase drives it: it makes the folder, finds the subgraph in the archive, and
 * calls one step each for the ELF, whole buffers, host and NPU tensors, layers and constants. The
 * steps write files and return rows with content hashes, which end in one manifest. Whole buffers
 * go before the NPU slices, because that step brings the buffers' contents back from the device.
 */
#include "utils/debug_dump.h"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <system_error>

#include "backend/interfaces.h"
#include "platform/os/temp_file.h"
#include "runner/subgraph_kernel_layout.h"
#include "utils/archive_path.h"
#include "utils/buffer_codes.h"
#include "utils/dtype.h"
#include "utils/dump_file.h"
#include "utils/env.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort {

namespace fs = std::filesystem;

namespace {

// Works by joining adjacent string literals, so `op` must itself be a literal.
#define DUMP_FN(op) "nimort::SubgraphDebugDumper::" op

// The singular form names a side in log lines, in the manifest's Side column and in fallback
// tensor names; side_folder gives the plural form for directories, such as "npu_input" and
// "npu_inputs".
const char* side_label(bool host, bool inputs) {
  if (host) return inputs ? "host_input" : "host_output";
  return inputs ? "npu_input" : "npu_output";
}

const char* side_folder(bool host, bool inputs) {
  if (host) return inputs ? "host_inputs" : "host_outputs";
  return inputs ? "npu_inputs" : "npu_outputs";
}

std::unique_ptr<zav::ITensorTransformationInfoView> port_at(const zav::ISubgraphView& subgraph, bool inputs,
                                                            uint64_t index) {
  return inputs ? subgraph.getInput(index) : subgraph.getOutput(index);
}

// The name of the port's NPU tensor, else side label + "_" + position.
std::string display_name(const zav::ITensorTransformationInfoView* port, const char* side, uint64_t index) {
  std::string name;
  if (port && port->isValid() && port->hasNpuTensor()) {
    const std::unique_ptr<zav::ITensorInfoView> tensor = port->getNpuTensor();
    if (tensor) name = tensor->name();
  }
  // A tensor that exists but has an empty name also takes the fallback: position 2 of the NPU
  // inputs becomes "npu_input_2".
  return name.empty() ? std::string(side) + "_" + std::to_string(index) : name;
}

// Creates a folder with its parents; false with a logged line on failure.
bool make_folder(const fs::path& dir, const char* function, const std::string& prefix) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!ec) return true;
  // The prefix ends with an opening quote, which the text after the path closes.
  NIMORT_LOG_ERROR(function, "{}", prefix + dir.string() + "': " + ec.message());
  return false;
}

// Writes a dump file from a pointer that must not be null for a non-empty range.
void write_bytes(const fs::path& path, const void* data, uint64_t size) {
  // Dump steps call this inside their try blocks, so the exception becomes a log line and the
  // remaining items are still dumped.
  if (!data && size != 0) throw std::runtime_error("buffer data is null");
  write_dump_file(path.string(), data, size);
}

}  // namespace

// Exact, case-sensitive match: "TRUE", "On" or " 1" count as false.
bool is_truthy(const std::string& value) { return value == "1" || value == "true" || value == "yes" || value == "on"; }

// NIMORT_WRITE_INTERNAL_BUFS turns on this switch and dump_all_subgraphs_enabled together; each
// also has its own variable. The "0" default is not truthy, so the dump stays off unless asked
// for.
bool dump_on_exec_failure_enabled() {
  if (is_truthy(get_env_or("NIMORT_DUMP_ON_EXEC_FAILURE", "0"))) return true;
  return is_truthy(get_env_or("NIMORT_WRITE_INTERNAL_BUFS", "0"));
}

bool dump_all_subgraphs_enabled() {
  if (is_truthy(get_env_or("NIMORT_DUMP_ALL_SUBGRAPHS", "0"))) return true;
  return is_truthy(get_env_or("NIMORT_WRITE_INTERNAL_BUFS", "0"));
}

// Makes one file name out of a tensor name or data tag: "enc/layer 0:w" becomes "enc_layer_0_w".
// Different names can meet in one result, as "a/b" and "a:b" do, so the callers pass it on to
// unique_file_name with the names used so far.
std::string sanitize_dump_name(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    switch (c) {
      case '/':
      case '\\':
      case ':':
      case ',':
      case '*':
      case '?':
      case '<':
      case '>':
      case '|':
      case '"':
      case ' ':
      case '\0':
        c = '_';
        break;
      default:
        break;
    }
  }
  return out.empty() ? "unnamed" : out;
}

// Milder than sanitize_dump_name: spaces, colons and the like stay. What must not survive is
// anything that changes the directory level, so separators are replaced, and a name made of dots
// alone is filled with underscores: ".." becomes "__", while "a..b" is kept. An empty name stays
// empty.
std::string sanitize_dump_dir_component(const std::string& name) {
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  if (!out.empty() && std::all_of(out.begin(), out.end(), [](char c) { return c == '.'; })) {
    std::fill(out.begin(), out.end(), '_');
  }
  return out;
}

// Dump steps call this with the same pointer and size they wrote, so a hash in the manifest
// describes the content of the file beside it.
std::string content_hash_text(const void* data, uint64_t size) { return bytes_to_hex(content_checksum(data, size)); }

// The members get their default values first, then the assignment below takes over the other
// object's state.
SubgraphDebugDumper::SubgraphDebugDumper(SubgraphDebugDumper&& other) noexcept { *this = std::move(other); }

// The pointers are copied and stay set in the source as well; the class does not delete what they
// point to, so both objects may hold them. Only the name is really moved.
SubgraphDebugDumper& SubgraphDebugDumper::operator=(SubgraphDebugDumper&& other) noexcept {
  // Without this test a self-move would reach the clear() below and lose the object's own name.
  if (this != &other) {
    zav_view = other.zav_view;
    config = other.config;
    buffers = other.buffers;
    inputs = other.inputs;
    outputs = other.outputs;
    subgraph_name = std::move(other.subgraph_name);
    // A moved-from string has an unspecified value; clearing it makes the source's name surely
    // empty.
    other.subgraph_name.clear();
    subgraph_index = other.subgraph_index;
    run_index = other.run_index;
  }
  return *this;
}

// An unnamed subgraph with index 3 gives "subgraph_3". The manifest's title uses this same text,
// so it matches the folder.
std::string SubgraphDebugDumper::subgraph_dir_name() const {
  if (subgraph_name.empty()) return "subgraph_" + std::to_string(subgraph_index);
  return sanitize_dump_dir_component(subgraph_name);
}

// The path is relative to the working directory: name "enc/0", run 2 and phase "post" give
// "debug_dump/enc_0/run_2/post". The phase is cleaned like the name, so it stays one directory
// level.
std::string SubgraphDebugDumper::phase_dir(const std::string& phase) const {
  return (fs::path("debug_dump") / subgraph_dir_name() / ("run_" + std::to_string(run_index)) /
          sanitize_dump_dir_component(phase))
      .string();
}

// Reads a file that the archive refers to by name. Without a config the root is empty, which
// lies_under_root takes as the working directory. A path outside the root throws, and both callers
// turn that into a log line.
std::vector<uint8_t> SubgraphDebugDumper::read_data_file(const std::string& file_name) const {
  const std::string root_dir = config ? config->root_dir : std::string();
  const std::string path = resolve_path_under_root(file_name, root_dir);
  // An archive may name any file; only files under the root folder are copied.
  if (!lies_under_root(path, root_dir)) throw std::runtime_error("data file outside root_dir");
  return read_bin_file(path);
}

// Copies the subgraph's library to "elf.elf" and returns its checksum. An empty result stands for
// no library, no usable data or a failed write; dump_phase then leaves the ELF line out of the
// manifest.
std::vector<uint8_t> SubgraphDebugDumper::dump_elf_artifact(const fs::path& dir,
                                                            const zav::ISubgraphView* subgraph) const {
  if (!subgraph || !zav_view || !config) return {};
  const std::string tag = subgraph->hasLibName() ? subgraph->libName() : std::string();
  if (tag.empty()) return {};
  const std::unique_ptr<zav::IDataInfoView> data = zav_view->findDataInfo(tag);
  if (!data || !data->isValid()) return {};
  const fs::path file = dir / "elf.elf";
  try {
    const uint8_t* inline_bytes = data->inlineData();
    const uint32_t inline_size = data->inlineSize();
    // Bytes held in the archive win over a file name; the file is read only when there are none.
    if (inline_bytes && inline_size != 0) {
      write_bytes(file, inline_bytes, inline_size);
      NIMORT_LOG_INFO(DUMP_FN("dump_elf_artifact"), "{}", "NIMORT dump: wrote ELF to " + file.string());
      // Returned after the write, so a failed write never leaves a checksum in the manifest for a
      // file that is not there.
      return content_checksum(inline_bytes, inline_size);
    }
    const std::string file_name = data->filename();
    if (!file_name.empty()) {
      const std::vector<uint8_t> bytes = read_data_file(file_name);
      write_bytes(file, bytes.data(), bytes.size());
      NIMORT_LOG_INFO(DUMP_FN("dump_elf_artifact"), "{}", "NIMORT dump: wrote ELF to " + file.string());
      return content_checksum(bytes.data(), bytes.size());
    }
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR(DUMP_FN("dump_elf_artifact"), "{}", std::string("NIMORT dump: failed to write ELF: ") + e.what());
  }
  return {};
}

// Collects constants through the data ranges of the subgraph's buffers rather than from a list of
// its own. Each distinct tag is handled once, even when several ranges or buffers refer to it, and
// gives a row only if its file was written.
std::vector<ConstantHashEntry> SubgraphDebugDumper::dump_constants(const fs::path& dir,
                                                                   const zav::ISubgraphView* subgraph) const {
  std::vector<ConstantHashEntry> rows;
  if (!subgraph || !zav_view) return rows;
  const fs::path consts = dir / "consts";
  bool created = false;
  std::unordered_set<std::string> handled;
  std::unordered_set<std::string> used_names;
  const uint64_t count = subgraph->bufferInfoCount();
  for (uint64_t b = 0; b < count; ++b) {
    const std::unique_ptr<zav::IBufferInfoView> info = subgraph->getBufferInfo(b);
    if (!info || !info->isValid()) continue;
    for (const zav::CopyRangeRecord& range : info->dataRanges()) {
      const std::string& tag = range.data_tag;
      // The tag is marked before its data is looked up, so one that is missing or fails is not
      // tried again. Ranges tagged "w0", "w0", "w1" lead to two attempts.
      if (tag.empty() || !handled.insert(tag).second) continue;
      const std::unique_ptr<zav::IDataInfoView> data = zav_view->findDataInfo(tag);
      if (!data || !data->isValid()) continue;
      try {
        // Made on the first usable tag, so a subgraph without constants gets no "consts" folder.
        // If creation throws, the flag stays false and the next tag tries again.
        if (!created) {
          fs::create_directories(consts);
          created = true;
        }
        const uint8_t* inline_bytes = data->inlineData();
        const uint32_t inline_size = data->inlineSize();
        // Declared outside the branches because `bytes` may point into it until the file is
        // written and hashed.
        std::vector<uint8_t> from_file;
        const uint8_t* bytes = nullptr;
        uint64_t size = 0;
        if (inline_bytes && inline_size != 0) {
          bytes = inline_bytes;
          size = inline_size;
        } else if (!data->filename().empty() && config) {
          from_file = read_data_file(data->filename());
          bytes = from_file.data();
          size = from_file.size();
        } else {
          // No inline bytes and no file that could be read: skipped without a row or a log line.
          continue;
        }
        const fs::path file =
            consts / layer_slice_dump::unique_file_name(sanitize_dump_name(tag), ".const", used_names);
        write_bytes(file, bytes, size);
        // The row keeps the original tag, not the cleaned file name, so it can be matched with the
        // archive.
        rows.push_back({tag, content_hash_text(bytes, size)});
        NIMORT_LOG_INFO(
            DUMP_FN("dump_constants"), "{}",
            "NIMORT dump: wrote constant '" + tag + "' to " + file.string() + " (" + std::to_string(size) + " bytes)");
      } catch (const std::exception& e) {
        NIMORT_LOG_ERROR(DUMP_FN("dump_constants"), "{}",
                         "NIMORT dump: failed to write constant '" + tag + "': " + e.what());
      }
    }
  }
  return rows;
}

// Dumps every non-null buffer whole. File names and rows use the position in the list, so null
// entries leave gaps: with buffers at 0 and 2 the files are "bo_0.bin" and "bo_2.bin".
std::vector<FullBoHashEntry> SubgraphDebugDumper::dump_full_bos(const fs::path& dir) const {
  std::vector<FullBoHashEntry> rows;
  if (!buffers) return rows;
  for (uint64_t i = 0; i < buffers->size(); ++i) {
    const std::shared_ptr<IBuffer>& buffer = (*buffers)[i];
    if (!buffer) continue;
    const std::string name = "bo_" + std::to_string(i) + ".bin";
    try {
      // Must come before the data is read; otherwise the file and the hash could show what the
      // host side held before the device wrote. A failure here skips this buffer alone.
      buffer->sync_from_device();
      const IBuffer& view = *buffer;
      const uint64_t size = view.size();
      const fs::path file = dir / name;
      write_bytes(file, view.data(), size);
      NIMORT_LOG_INFO(DUMP_FN("dump_full_bos"), "{}",
                      "NIMORT dump: wrote " + file.string() + " (" + std::to_string(size) + " bytes)");
      rows.push_back({i, view.info().tag, view.info().kernel_arg_idx, to_string(view.info().source_type),
                      content_hash_text(view.data(), size)});
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR(DUMP_FN("dump_full_bos"), "{}", "NIMORT dump: failed to write " + name + ": " + e.what());
    }
  }
  return rows;
}

// Cuts each port's bytes out of the buffer bound to its kernel argument. Ports without an NPU span
// are passed over silently, while a span without a buffer or past its buffer's end is logged. The
// data is read as it stands in host memory, with no sync of its own.
std::vector<TensorIoHashEntry> SubgraphDebugDumper::dump_npu_io_tensor_slices(const fs::path& dir,
                                                                              const zav::ISubgraphView* subgraph,
                                                                              bool inputs) const {
  std::vector<TensorIoHashEntry> rows;
  if (!subgraph || !buffers) return rows;
  const char* side = side_label(false, inputs);
  const fs::path folder = dir / side_folder(false, inputs);
  if (!make_folder(folder, DUMP_FN("dump_npu_io_tensor_slices"), "NIMORT dump: failed to create '")) return rows;
  std::unordered_set<std::string> used_names;
  const uint64_t count = inputs ? subgraph->inputCount() : subgraph->outputCount();
  for (uint64_t i = 0; i < count; ++i) {
    const std::unique_ptr<zav::ITensorTransformationInfoView> port = port_at(*subgraph, inputs, i);
    if (!port || !port->isValid() || !port->hasNpuSpan()) continue;
    const zav::NpuSpanValue span = port->npuSpan();
    // The kernel argument index is the link between port and buffer; the message below prints it
    // as tensorId.
    const std::shared_ptr<IBuffer> buffer = find_buffer_by_kernel_arg_idx(*buffers, span.kernel_arg_idx);
    if (!buffer) {
      NIMORT_LOG_ERROR(DUMP_FN("dump_npu_io_tensor_slices"), "{}",
                       "NIMORT dump: " + std::string(side) + " " + std::to_string(i) + " has tensorId " +
                           std::to_string(span.kernel_arg_idx) + " with no matching kernel_arg_idx in buffers");
      continue;
    }
    const std::string name = display_name(port.get(), side, i);
    try {
      const IBuffer& view = *buffer;
      // A span at offset 4096 with 256 bytes needs a buffer of at least 4352 bytes; with 4351 it
      // is logged and skipped, not cut short.
      const uint64_t buffer_size = view.size();
      // Summed in 64 bits: a span past the end never wraps into the buffer.
      if (static_cast<uint64_t>(span.offset) + span.size <= buffer_size) {
        const fs::path file = folder / layer_slice_dump::unique_file_name(sanitize_dump_name(name), ".bin", used_names);
        const auto* base = static_cast<const uint8_t*>(view.data());
        if (!base && span.size != 0) throw std::runtime_error("buffer data is null");
        // A null base gets this far only with an empty span. It stays null, since adding a
        // non-zero offset to a null pointer is undefined.
        const uint8_t* slice = base ? base + span.offset : nullptr;
        write_bytes(file, slice, span.size);
        NIMORT_LOG_INFO(DUMP_FN("dump_npu_io_tensor_slices"), "{}",
                        "NIMORT dump: wrote " + std::string(side) + " tensor '" + name + "' to " + file.string() +
                            " (" + std::to_string(span.size) + " bytes)");
        rows.push_back({name, side, content_hash_text(slice, span.size)});
      } else {
        NIMORT_LOG_ERROR(DUMP_FN("dump_npu_io_tensor_slices"), "{}",
                         "NIMORT dump: " + std::string(side) + " '" + name + "' span [" + std::to_string(span.offset) +
                             "+" + std::to_string(span.size) + ") exceeds buffer size " + std::to_string(buffer_size));
      }
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR(DUMP_FN("dump_npu_io_tensor_slices"), "{}",
                       "NIMORT dump: failed to write " + std::string(side) + " tensor '" + name + "': " + e.what());
    }
  }
  return rows;
}

// Dumps the caller's own tensors, paired with the subgraph's ports by position. The port supplies
// the name alone; data, shape and type come from the host tensor.
std::vector<TensorIoHashEntry> SubgraphDebugDumper::dump_host_io_tensors(const fs::path& dir,
                                                                         const zav::ISubgraphView* subgraph,
                                                                         bool inputs) const {
  std::vector<TensorIoHashEntry> rows;
  // The parameter hides the member of the same name, hence `this->` for the input list.
  const std::vector<Tensor*>* list = inputs ? this->inputs : outputs;
  if (!subgraph || !list || list->empty()) return rows;
  const uint64_t ports = inputs ? subgraph->inputCount() : subgraph->outputCount();
  if (ports == 0) return rows;
  const char* side = side_label(true, inputs);
  const fs::path folder = dir / side_folder(true, inputs);
  if (!make_folder(folder, DUMP_FN("dump_host_io_tensors"), "NIMORT dump: failed to create '")) return rows;
  std::unordered_set<std::string> used_names;
  // Stops at the shorter side: three ports and two tensors give two dumps, so neither list is read
  // past its end.
  const uint64_t count = std::min<uint64_t>(ports, list->size());
  for (uint64_t i = 0; i < count; ++i) {
    const Tensor* tensor = (*list)[i];
    if (!tensor || !tensor->data) continue;
    // The port view is a temporary that lives until the end of this statement, long enough for
    // display_name to copy the name out.
    const std::string name = display_name(port_at(*subgraph, inputs, i).get(), side, i);
    uint64_t size = 0;
    // Has its own try block, so a bad shape or type is reported as such and not as a failed write.
    try {
      size = tensor_size_bytes(*tensor);
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR(DUMP_FN("dump_host_io_tensors"), "{}",
                       "NIMORT dump: cannot compute size for " + std::string(side) + " tensor '" + name +
                           "' (shape/dtype problem): " + e.what());
      continue;
    }
    // A tensor without bytes gets neither a file nor a manifest row.
    if (size == 0) continue;
    try {
      const fs::path file = folder / layer_slice_dump::unique_file_name(sanitize_dump_name(name), ".bin", used_names);
      write_bytes(file, tensor->data, size);
      NIMORT_LOG_INFO(DUMP_FN("dump_host_io_tensors"), "{}",
                      "NIMORT dump: wrote " + std::string(side) + " tensor '" + name + "' to " + file.string() + " (" +
                          std::to_string(size) + " bytes)");
      rows.push_back({name, side, content_hash_text(tensor->data, size)});
    } catch (const std::exception& e) {
      NIMORT_LOG_ERROR(DUMP_FN("dump_host_io_tensors"), "{}",
                       "NIMORT dump: failed to write " + std::string(side) + " tensor '" + name + "': " + e.what());
    }
  }
  return rows;
}

// Leaves cutting and writing to dump_layer_tensors, then logs and keeps the results that were
// written, so the manifest lists no layer without a file.
std::vector<LayerTensorDumpResult> SubgraphDebugDumper::dump_layer_tensor_slices(
    const fs::path& dir, const zav::ISubgraphView* subgraph) const {
  std::vector<LayerTensorDumpResult> kept;
  if (!subgraph || !buffers) return kept;
  const std::vector<zav::SubgraphTensorRecord> records = subgraph->tensorMap();
  if (records.empty()) return kept;
  // The last path component is the phase, as "post" in ".../run_2/post". An empty phase makes the
  // path end in a separator, which has no file name, so "unknown" stands in.
  std::string label = dir.filename().string();
  if (label.empty()) label = "unknown";
  for (LayerTensorDumpResult& result :
       layer_slice_dump::dump_layer_tensors(dir.string(), label, records, *buffers, zav_view)) {
    if (!result.written) continue;
    NIMORT_LOG_INFO(DUMP_FN("dump_layer_tensor_slices"), "{}",
                    "NIMORT dump: wrote layer tensor '" + result.tensor_name + "' (" +
                        std::to_string(result.file_bytes) + " bytes" +
                        (result.depadded ? ", depadded" : ", raw hw slice") + ")");
    // Moved last, because the log line above still reads the result's name.
    kept.push_back(std::move(result));
  }
  return kept;
}

// Builds the whole text in memory and writes it in one go. The rows keep the order in which the
// steps produced them, and names go in unescaped, so a comma inside a name looks like a column
// break.
void SubgraphDebugDumper::write_buffer_hash_manifest(const fs::path& dir, const std::string& phase,
                                                     const std::string& elf_hash, bool has_elf,
                                                     const std::vector<TensorIoHashEntry>& tensor_rows,
                                                     const std::vector<LayerTensorDumpResult>& layer_rows,
                                                     const std::vector<ConstantHashEntry>& constant_rows,
                                                     const std::vector<FullBoHashEntry>& bo_rows) const {
  const std::string path = (dir / "buffer_hash.txt").string();
  platform::os::ReplacingFile file;
  // Opened before the text is built, so a path that cannot be opened ends the method here.
  if (!file.open(path)) {
    NIMORT_LOG_ERROR(DUMP_FN("write_buffer_hash_manifest"), "{}",
                     "NIMORT dump: failed to open " + path + " for writing");
    return;
  }
  const std::string separator(36, '-');
  std::string text =
      "SUBGRAPH: " + subgraph_dir_name() + " (run " + std::to_string(run_index) + ", phase " + phase + ")\n";
  if (has_elf) text += "ELF: " + elf_hash + "\n";
  // Frames a title with two lines of 36 dashes, with an empty line before and after the block.
  const auto section = [&](const char* title) { text += "\n" + separator + "\n" + title + "\n" + separator + "\n\n"; };
  section("TENSOR IO (TensorName, Side, Hash)");
  for (const TensorIoHashEntry& row : tensor_rows) text += row.tensor_name + ", " + row.side + ", " + row.hash + "\n";
  section("CONSTANT DATA (DataTag, Hash)");
  for (const ConstantHashEntry& row : constant_rows) text += row.data_tag + ", " + row.hash + "\n";
  section("FULL BO (Idx, Tag, ArgIdx, SrcType, Hash)");
  for (const FullBoHashEntry& row : bo_rows) {
    text += std::to_string(row.idx) + ", " + std::to_string(row.tag) + ", " + std::to_string(row.arg_idx) + ", " +
            row.src_type + ", " + row.hash + "\n";
  }
  // This section is left out when there are no layers, whereas the three above keep their headings
  // even without rows.
  if (!layer_rows.empty()) {
    section("LAYERS (TensorName, BOIdx, BufferTag, BOOffset, SizeInBO, FileBytes, Depadded, Hash)");
    for (const LayerTensorDumpResult& row : layer_rows) {
      text += row.tensor_name + ", " + std::to_string(row.bo_index) + ", " + std::to_string(row.buffer_tag) + ", " +
              std::to_string(row.bo_offset) + ", " + std::to_string(row.size_in_bo) + ", " +
              std::to_string(row.file_bytes) + ", " + (row.depadded ? "true" : "false") + ", " + row.hash + "\n";
    }
  }
  // commit() runs only after a successful write, and one message covers the failure of either.
  if (!file.write(text.data(), text.size()) || !file.commit()) {
    NIMORT_LOG_ERROR(DUMP_FN("write_buffer_hash_manifest"), "{}",
                     "NIMORT dump: failed to write " + path + ": " + platform::os::errno_text(file.error()));
  }
}

// Can run several times for one run index with different phases, since the phase is part of the
// path. The method changes no member, so the fields must be set beforehand.
void SubgraphDebugDumper::dump_phase(const std::string& phase) const {
  const std::string dir_text = phase_dir(phase);
  const fs::path dir(dir_text);
  NIMORT_LOG_INFO(DUMP_FN("dump_phase"), "{}",
                  "NIMORT dump [" + phase + "]: subgraph=" + subgraph_name + ", run=" + std::to_string(run_index) +
                      ", dir=" + dir_text);
  // Without the folder no step could store its files, so nothing else is attempted.
  if (!make_folder(dir, DUMP_FN("dump_phase"), "NIMORT dump: failed to create directory '")) return;

  std::unique_ptr<zav::ISubgraphView> subgraph;
  if (zav_view) {
    // An index of 0 or more decides alone, even when a name is set too; the name is looked up only
    // for a negative index.
    if (subgraph_index >= 0) {
      subgraph = zav_view->getSubgraph(static_cast<uint64_t>(subgraph_index));
    } else if (!subgraph_name.empty()) {
      subgraph = zav_view->findSubgraph(subgraph_name);
    }
  }
  // An invalid view is treated like a missing one. The steps that need the subgraph then return
  // nothing, but dump_full_bos does not need it and still writes the buffers.
  if (subgraph && !subgraph->isValid()) subgraph.reset();
  const zav::ISubgraphView* sg = subgraph.get();

  const std::vector<uint8_t> elf = dump_elf_artifact(dir, sg);
  const std::vector<FullBoHashEntry> bo_rows = dump_full_bos(dir);
  std::vector<TensorIoHashEntry> tensor_rows = dump_host_io_tensors(dir, sg, true);
  // Takes the rows by value and moves the strings over, so host and NPU rows end up in one list in
  // call order.
  const auto append = [&tensor_rows](std::vector<TensorIoHashEntry> rows) {
    tensor_rows.insert(tensor_rows.end(), std::make_move_iterator(rows.begin()), std::make_move_iterator(rows.end()));
  };
  // Host outputs are dumped only when the phase is exactly "post"; NPU outputs are dumped in every
  // phase.
  if (phase == "post") append(dump_host_io_tensors(dir, sg, false));
  append(dump_npu_io_tensor_slices(dir, sg, true));
  append(dump_npu_io_tensor_slices(dir, sg, false));
  const std::vector<LayerTensorDumpResult> layer_rows = dump_layer_tensor_slices(dir, sg);
  const std::vector<ConstantHashEntry> constant_rows = dump_constants(dir, sg);
  // An empty checksum means no ELF was written, which turns into the flag that drops the ELF line.
  write_buffer_hash_manifest(dir, phase, elf.empty() ? std::string() : bytes_to_hex(elf), !elf.empty(), tensor_rows,
                             layer_rows, constant_rows, bo_rows);
}

}  // namespace nimort
