#include "runner/subgraph_context.h"

#include <filesystem>
#include <utility>

#include "backend/backend_factory.h"
#include "backend/context_manager.h"
#include "backend/device_store.h"
#include "backend/dorv/vorp_txn_backend.h"
#include "runner/subgraph_kernel_layout.h"
#include "runner/tvg_init_config.h"
#include "utils/archive_path.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/formatter_lib.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "zav/materialize.h"

namespace nimort {

namespace {

namespace fs = std::filesystem;
constexpr const char* kInitContext = "nimort::SubGraphRunner::Impl::init_context";

MmapPtr no_owner() {
  return MmapPtr(nullptr, [](uint8_t*) {});
}

BackendKind backend_kind_of(const NIMORuntimeConfig& config) { return static_cast<BackendKind>(config.backend); }

QosMap qos_of(const NIMORuntimeConfig& config) {
  QosMap qos;
  for (const auto& [key, value] : config.qos) qos[key] = static_cast<uint32_t>(value);
  return qos;
}

std::unique_ptr<zav::IDataInfoView> find_valid_data(const zav::IZAVView& view, const std::string& tag) {
  std::unique_ptr<zav::IDataInfoView> data = view.findDataInfo(tag);
  if (!data || !data->isValid()) return nullptr;
  return data;
}

// The bytes of a data entry carried in the archive, when it has some.
MaterializedBytes inline_bytes_of(const zav::IDataInfoView* data) {
  if (data == nullptr || data->inlineSize() == 0) return {};
  return materialize_inline_data(*data);
}

// The kernel ELF as the context will be given it: bytes (in a slot store or a host
// mapping) or a file path, with the trace line of where it came from.
struct KernelElf {
  const uint8_t* data = nullptr;
  uint64_t size = 0;
  std::string path;              // set for a plain file read by the context itself
  std::vector<uint8_t> checked;  // that file's bytes, read only to check a declared checksum
  std::string trace;
};

std::vector<uint8_t>& store_elf(const SlotSetup& slot, const std::string& lib_name, const uint8_t* data,
                                uint64_t size) {
  std::vector<uint8_t>& stored = slot.kernel_elfs[lib_name];
  stored.assign(data, data + size);
  return stored;
}

KernelElf obtain_kernel_elf(const SlotSetup& slot, const zav::IDataInfoView& data, const std::string& kernel_name,
                            const std::string& lib_name, const std::string& mechanism, bool need_bytes) {
  KernelElf elf;
  MaterializedBytes inline_bytes;
  try {
    inline_bytes = materialize_inline_data(data);
  } catch (const std::exception& e) {
    NIMORT_THROW("[ELF LOAD] failed to decompress kernel ELF for lib '" + lib_name + "' with mechanism '" + mechanism +
                 "': " + e.what());
  }
  if (inline_bytes.data != nullptr && inline_bytes.size != 0) {
    const std::vector<uint8_t>& stored = store_elf(slot, lib_name, inline_bytes.data, inline_bytes.size);
    elf.data = stored.data();
    elf.size = stored.size();
    elf.trace = mechanism.empty()
                    ? format_message("[ELF LOAD] inline data (heap copy), kernel: {}, lib: {}, size: {} bytes",
                                     kernel_name, lib_name, elf.size)
                    : format_message(
                          "[ELF LOAD] inline data (decompressed {}), kernel: {}, lib: {}, encoded: {} bytes, decoded: "
                          "{} bytes",
                          mechanism, kernel_name, lib_name, data.inlineSize(), elf.size);
    return elf;
  }

  const std::string path = data.filename();
  if (path.empty()) NIMORT_THROW("[ELF LOAD] no data or filename for: " + lib_name);
  const std::string& root_dir = slot.config.root_dir;

  if (!mechanism.empty()) {
    std::vector<uint8_t> encoded;
    if (slot.io != nullptr) {
      if (const std::unique_ptr<MetaIOReader> reader = slot.io->open_read(path)) {
        encoded = read_whole(*reader, reader->size());
      }
    }
    if (encoded.empty()) {
      const std::string resolved = resolve_archive_file(path, root_dir);
      if (!exists_or_throw(resolved)) NIMORT_THROW("[ELF LOAD] compressed file not found: " + resolved);
      encoded = read_bin_file(resolved);
    }
    MaterializedBytes decoded;
    try {
      decoded = materialize_decoded(encoded.data(), encoded.size(), no_owner(), mechanism);
    } catch (const std::exception& e) {
      NIMORT_THROW("[ELF LOAD] failed to decompress kernel ELF for lib '" + lib_name + "' from file '" + path +
                   "' with mechanism '" + mechanism + "': " + e.what());
    }
    const std::vector<uint8_t>& stored = store_elf(slot, lib_name, decoded.data, decoded.size);
    elf.data = stored.data();
    elf.size = stored.size();
    elf.trace = format_message(
        "[ELF LOAD] file ref (decompressed {}), kernel: {}, file: {}, encoded: {} bytes, decoded: {} bytes", mechanism,
        kernel_name, path, encoded.size(), elf.size);
    return elf;
  }

  if (slot.io != nullptr) {
    if (std::unique_ptr<MetaIOReader> reader = slot.io->open_read(path)) {
      const uint64_t size = reader->size();
      if (const void* mapped = reader->mmap()) {
        slot.host_readers[lib_name] = std::move(reader);
        elf.data = static_cast<const uint8_t*>(mapped);
        elf.size = size;
        elf.trace =
            format_message("[ELF LOAD] IO API mmap, kernel: {}, file: {}, size: {} bytes", kernel_name, path, size);
      } else {
        std::vector<uint8_t>& stored = slot.kernel_elfs[lib_name];
        stored = read_whole(*reader, size);
        elf.data = stored.data();
        elf.size = stored.size();
        elf.trace = format_message("[ELF LOAD] IO API sequential_read, kernel: {}, file: {}, size: {} bytes",
                                   kernel_name, path, size);
      }
      return elf;
    }
  }
  const std::string resolved = resolve_archive_file(path, root_dir);
  if (!exists_or_throw(resolved)) NIMORT_THROW("[ELF LOAD] file not found and no IO API, path: " + resolved);
  elf.path = resolved;
  if (need_bytes) elf.checked = read_bin_file(resolved);
  elf.trace = format_message("[ELF LOAD] file path, kernel: {}, path: {}", kernel_name, resolved);
  return elf;
}

void init_from_kernel_elf(const SlotSetup& slot, IContext& context, ContextConfig& config,
                          const std::string& kernel_name, const std::string& lib_name, bool cpu) {
  const std::unique_ptr<zav::IDataInfoView> data = find_valid_data(slot.view, lib_name);
  if (!data) NIMORT_THROW("SubGraphRunner::init_context - failed to get data info for: " + lib_name);
  const std::vector<uint8_t> checksum = data->checksum();
  const bool declared = has_nonzero_byte(checksum);
  if (declared) config["kernel_checksum"] = checksum;
  if (cpu) {
    context.init(config);
    return;
  }
  const std::string mechanism = data->compression();
  KernelElf elf = obtain_kernel_elf(slot, *data, kernel_name, lib_name, mechanism, declared);

  // A declared checksum serves as the key of an ELF the context holds only when it is the
  // checksum of these very bytes; otherwise the bytes are loaded and keyed by content.
  if (declared) {
    const std::vector<uint8_t> actual = elf.path.empty() ? content_checksum(elf.data, elf.size)
                                                         : content_checksum(elf.checked.data(), elf.checked.size());
    if (actual == checksum) {
      if (try_register_kernel_via_elf_cache(context, kernel_name, lib_name, checksum)) return;
    } else {
      config.erase("kernel_checksum");
      NIMORT_LOG_DEBUG(kInitContext,
                       "[ELF LOAD] declared checksum of lib {} is not the checksum of its ELF bytes; loading by "
                       "content, kernel: {}",
                       lib_name, kernel_name);
    }
  }

  if (elf.path.empty()) {
    config["kernel_data"] = elf.data;
    config["kernel_data_size"] = static_cast<size_t>(elf.size);
  } else {
    config["kernel_path"] = elf.path;
  }
  NIMORT_LOG_TRACE(kInitContext, "{}", elf.trace);
  context.init(config);
}

void init_qtesim(const NIMORuntimeConfig& cfg, IContext& context, ContextConfig& config,
                 const zav::ISubgraphView* subgraph) {
  config["qtesim_sim_path"] = cfg.qtesim_sim_path;
  if (subgraph == nullptr) NIMORT_THROW("QTESIM init_context: missing subgraph view, cannot resolve kernel-arg roles");
  int32_t ofm = -1;
  if (!query_subgraph_ofm_arg(*subgraph, ofm)) {
    NIMORT_THROW("QTESIM init_context: failed to resolve the subgraph's declared output kernel_arg_idx");
  }
  config["qtesim_ofm_arg_idx"] = ofm;
  NIMORT_LOG_DEBUG(kInitContext, "QTESIM init_context: resolved qtesim_ofm_arg_idx={}", ofm);
  std::vector<int32_t> ifm;
  if (!query_subgraph_ifm_args(*subgraph, ifm)) {
    NIMORT_THROW("QTESIM init_context: failed to resolve the subgraph's declared input kernel_arg_idxs");
  }
  config["qtesim_ifm_arg_idxs"] = std::move(ifm);
  context.init(config);
}

[[noreturn]] void archive_native_code_refused() {
  NIMORT_THROW(std::string("X86SIM init_context: a simulator library from the archive needs ") +
               kAllowArchiveNativeCodeVar + "=1");
}

void init_x86sim(const SlotSetup& slot, IContext& context, ContextConfig& config, const std::string& lib_name,
                 const zav::ISubgraphView* subgraph) {
  const NIMORuntimeConfig& cfg = slot.config;
  ExtractedLibraryFile extracted;
  std::string lib_path = cfg.x86sim_lib_path;
  if (lib_path.empty()) lib_path = get_env_or("NIMORT_X86SIM_LIB_PATH", "");
  if (lib_path.empty() && subgraph != nullptr) {
    const std::unique_ptr<zav::IDataInfoView> embedded =
        find_valid_data(slot.view, subgraph->name() + "/0/libx86_sim.so");
    if (embedded && embedded->inlineSize() != 0) {
      if (!archive_native_code_allowed()) archive_native_code_refused();
      const MaterializedBytes bytes = materialize_inline_data(*embedded);
      if (bytes.data == nullptr || bytes.size == 0) {
        NIMORT_THROW("X86SIM init_context: libx86_sim.so zav entry has no inline data");
      }
      extracted = extract_x86sim_library(bytes.data, bytes.size);
      lib_path = extracted.path();
      NIMORT_LOG_DEBUG(kInitContext, "X86SIM init_context: loaded libx86_sim.so from zav embed ({} bytes)", bytes.size);
    }
  }
  if (lib_path.empty() && !lib_name.empty()) {
    if (!archive_native_code_allowed()) archive_native_code_refused();
    lib_path = resolve_archive_file(lib_name, cfg.root_dir);
  }
  config["x86sim_lib_path"] = lib_path;

  const std::string wts_path = resolve_x86sim_weights_path(lib_path, cfg.x86sim_wts_path);
  // Kept alive until the context has copied the weights.
  MaterializedBytes wts;
  if (!wts_path.empty()) {
    config["x86sim_wts_path"] = wts_path;
  } else if (subgraph != nullptr) {
    const std::unique_ptr<zav::IDataInfoView> data = find_valid_data(slot.view, subgraph->name() + "/0/const");
    wts = inline_bytes_of(data.get());
    if (wts.data != nullptr) {
      config["x86sim_wts_data"] = wts.data;
      config["x86sim_wts_size"] = static_cast<size_t>(wts.size);
      NIMORT_LOG_DEBUG(kInitContext, "X86SIM init_context: loaded wts32 from zav embed ({} bytes)", wts.size);
    }
  }
  if (subgraph == nullptr) NIMORT_THROW("X86SIM init_context: missing subgraph view, cannot resolve kernel-arg roles");
  int32_t ofm = -1;
  if (!query_subgraph_ofm_arg(*subgraph, ofm)) {
    NIMORT_THROW("X86SIM init_context: failed to resolve the subgraph's declared output kernel_arg_idx");
  }
  config["x86sim_ofm_arg_idxs"] = std::vector<int32_t>{ofm};
  std::vector<int32_t> ifm;
  if (!query_subgraph_ifm_args(*subgraph, ifm)) {
    NIMORT_THROW("X86SIM init_context: failed to resolve the subgraph's declared input kernel_arg_idxs");
  }
  config["x86sim_ifm_arg_idxs"] = std::move(ifm);
  // From here on the handle is the context's, also when its init fails.
  config["x86sim_lib_handle"] = extracted.release();
  context.init(config);
}

}  // namespace

ExtractedLibraryFile::ExtractedLibraryFile(std::string path, platform::os::FileHandle handle)
    : path_(std::move(path)), handle_(handle) {}

ExtractedLibraryFile::~ExtractedLibraryFile() { platform::os::close_file_handle(handle_); }

ExtractedLibraryFile::ExtractedLibraryFile(ExtractedLibraryFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.release()) {}

ExtractedLibraryFile& ExtractedLibraryFile::operator=(ExtractedLibraryFile&& other) noexcept {
  if (this != &other) {
    platform::os::close_file_handle(handle_);
    path_ = std::move(other.path_);
    handle_ = other.release();
  }
  return *this;
}

platform::os::FileHandle ExtractedLibraryFile::release() {
  const platform::os::FileHandle handle = handle_;
  handle_ = platform::os::kInvalidFileHandle;
  return handle;
}

ExtractedLibraryFile extract_x86sim_library(const uint8_t* data, uint64_t size) {
  std::error_code ec;
  const fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) NIMORT_THROW("x86sim zav extraction: GetTempPathA failed");
  using Status = platform::os::DeleteOnCloseFile::Status;
  const platform::os::DeleteOnCloseFile file =
      platform::os::write_delete_on_close_file(dir.string(), "x86", data, static_cast<size_t>(size));
  switch (file.status) {
    case Status::Created:
      break;
    case Status::CreateFailed:
      NIMORT_THROW("x86sim zav extraction: GetTempFileNameA failed (" + platform::os::errno_text(file.error) + ")");
    case Status::WriteFailed:
      NIMORT_THROW("x86sim zav extraction: WriteFile failed: " + file.path);
    case Status::ReopenFailed:
      NIMORT_THROW("x86sim zav extraction: CreateFileA (read) failed: " + file.path);
  }
  return ExtractedLibraryFile(file.path, file.handle);
}

std::vector<uint8_t> load_data_by_tag(const SlotSetup& slot, const std::string& tag, const std::string& what) {
  const char* const where = "nimort::SubGraphRunner::Impl::load_data_by_tag";
  const std::unique_ptr<zav::IDataInfoView> data = find_valid_data(slot.view, tag);
  if (!data) NIMORT_THROW("SubGraphRunner - " + what + " '" + tag + "' is not present in the ZAV");
  {
    const MaterializedBytes inline_bytes = materialize_inline_data(*data);
    if (inline_bytes.data != nullptr && inline_bytes.size != 0) {
      return std::vector<uint8_t>(inline_bytes.data, inline_bytes.data + inline_bytes.size);
    }
  }
  const std::string path = data->filename();
  if (path.empty())
    NIMORT_THROW("SubGraphRunner - " + what + " '" + tag + "' has neither inline data nor a file reference");
  std::vector<uint8_t> buffer;
  if (slot.io != nullptr) {
    const std::string bare = fs::path(path).filename().string();
    for (const std::string& name : {path, bare}) {
      const std::unique_ptr<MetaIOReader> reader = slot.io->open_read(name);
      if (!reader) continue;
      buffer = read_whole(*reader, reader->size());
      NIMORT_LOG_TRACE(where, "[DATA LOAD] io_api, {}: {}, file: {}, size: {}", what, tag, name, buffer.size());
      break;
    }
  }
  if (buffer.empty()) {
    const std::string resolved = resolve_archive_file(path, slot.config.root_dir);
    if (!exists_or_throw(resolved)) {
      NIMORT_THROW("SubGraphRunner - " + what + " '" + tag + "' file not found: " + resolved);
    }
    buffer = read_bin_file(resolved);
    NIMORT_LOG_TRACE(where, "[DATA LOAD] file path, {}: {}, path: {}, size: {}", what, tag, resolved, buffer.size());
  }
  const MaterializedBytes decoded = materialize_decoded(buffer.data(), buffer.size(), no_owner(), data->compression());
  return std::vector<uint8_t>(decoded.data, decoded.data + decoded.size);
}

std::shared_ptr<IContext> acquire_context(const SlotSetup& slot, const std::string& lib_name, bool is_txn) {
  const NIMORuntimeConfig& cfg = slot.config;
  if (!is_txn) {
    return getContextForBackend(backend_kind_of(cfg), lib_name, cfg.context_id, qos_of(cfg), cfg.device_id);
  }
  if (lib_name.empty()) NIMORT_THROW("SubGraphRunner - vorp.flow=txn subgraph has no lib name naming its kupabin");
  const std::vector<uint8_t> kupabin = load_data_by_tag(slot, lib_name, "kupabin");
  const std::shared_ptr<IDevice> device = acquireDevice(BackendKind::DORV, cfg.device_id);
  return DORVContextManager::instance().get_kupabin_context(lib_name, kupabin, cfg.context_id, qos_of(cfg), device);
}

bool try_register_kernel_via_elf_cache(IContext& context, const std::string& kernel_name, const std::string& lib_name,
                                       const std::vector<uint8_t>& checksum) {
  if (!has_nonzero_byte(checksum)) return false;
  if (!context.has_registered_elf(checksum)) return false;
  NIMORT_LOG_TRACE(kInitContext, "[ELF FAST HIT] checksum present and registered, kernel: {}, lib: {}", kernel_name,
                   lib_name);
  context.mark_kernel_registered(kernel_name);
  return true;
}

void init_context(const SlotSetup& slot, const std::shared_ptr<IContext>& context, const std::string& kernel_name,
                  const std::string& lib_name, const zav::ISubgraphView* subgraph) {
  if (!context) NIMORT_THROW("SubGraphRunner::init_context - no context");
  ContextConfig config;
  config["kernel_name"] = kernel_name;
  switch (backend_kind_of(slot.config)) {
    case BackendKind::QTESIM:
      init_qtesim(slot.config, *context, config, subgraph);
      return;
    case BackendKind::CPU:
      if (lib_name.empty()) {
        context->init(config);
        return;
      }
      init_from_kernel_elf(slot, *context, config, kernel_name, lib_name, true);
      return;
    case BackendKind::X86SIM:
      init_x86sim(slot, *context, config, lib_name, subgraph);
      return;
    case BackendKind::TVG:
      if (subgraph == nullptr) NIMORT_THROW("TVG init_context: missing subgraph view, cannot resolve IR path");
      populate_tvg_config(*subgraph, slot.config.root_dir, slot.config.tvg_python_options, config);
      context->init(config);
      return;
    default:
      init_from_kernel_elf(slot, *context, config, kernel_name, lib_name, false);
      return;
  }
}

std::shared_ptr<Backend> make_backend(const SlotSetup& slot, const zav::ISubgraphView& subgraph,
                                      std::shared_ptr<IContext> context, bool is_txn) {
  if (!is_txn) return createBackend(backend_kind_of(slot.config), std::move(context), nullptr);
  std::string patch_tag;
  std::string elf_tag;
  VorpTxnConfig txn = read_vorp_txn_config(subgraph, &patch_tag, &elf_tag);
  if (!patch_tag.empty()) txn.ctrl_patch_blob = load_data_by_tag(slot, patch_tag, "control-packet patch blob");
  if (txn.use_elf) {
    if (elf_tag.empty()) NIMORT_THROW("SubGraphRunner - vorp.use_elf set but vorp.elf_tag missing");
    txn.elf_blob = load_data_by_tag(slot, elf_tag, "vorp control-code ELF");
  }
  auto backend = std::make_shared<VorpTxnBackend>(std::move(context));
  backend->configure(std::move(txn));
  NIMORT_LOG_INFO("nimort::SubGraphRunner::Impl::make_backend", "SubGraphRunner using VorpTxnBackend for {}",
                  subgraph.kernelName());
  return backend;
}

}  // namespace nimort
