#include "backend/dorv/dorv_context.h"

#include <any>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <unordered_set>

#include "backend/device_store.h"
#include "backend/dorv/dorv_device.h"
#include "backend/dorv/qte_metadata.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// What became of an ELF configuration handed to the hardware context.
enum class ConfigOutcome {
  Added,            // the hardware context took it
  AlreadyOnDevice,  // the hardware context reported its kernel as present
  NameTaken,        // refused without a device call: the kernel name is already configured
};

std::shared_ptr<DORVDevice> resolve_device(std::shared_ptr<IDevice> device) {
  if (!device) device = acquireDevice(BackendKind::DORV, 0);
  auto dorv_device = std::dynamic_pointer_cast<DORVDevice>(device);
  if (!dorv_device) {
    throw std::invalid_argument("DORVContext: device '" + device->name() + "' is not an DORV device");
  }
  return dorv_device;
}

const std::any* find_option(const ContextConfig& options, const char* key) {
  auto it = options.find(key);
  return it == options.end() ? nullptr : &it->second;
}

// The ELF bytes are accepted under the usual byte-pointer types.
const void* byte_pointer(const std::any& value) {
  if (const auto* p = std::any_cast<const uint8_t*>(&value)) return *p;
  if (const auto* p = std::any_cast<const void*>(&value)) return *p;
  if (const auto* p = std::any_cast<const char*>(&value)) return *p;
  throw std::bad_any_cast();
}

}  // namespace

struct DORVContext::Impl {
  std::string lib_name;
  QosMap qos;
  // Declared before the hardware context, so that the hardware context goes first.
  std::shared_ptr<DORVDevice> device;
  dorv::hw_context hw_context;

  std::unordered_set<std::string> kernels;
  std::unordered_set<std::vector<uint8_t>, ByteKeyHash> elf_checksums;
  // kernels, elf_checksums, qte_metadata. Short-held (an ELF read and added to the device
  // under it), a leaf: one of the library's object locks (utils/fork_locks.h).
  std::mutex& config_mutex() const { return platform::os::object_lock_of(&kernels); }
  bool external = false;
  std::vector<uint8_t> qte_metadata;

  // The four fields below; an object lock too.
  std::mutex& qos_mutex() { return platform::os::object_lock_of(&qos_first_update); }
  bool qos_first_update = true;
  bool qos_updates_enabled = true;
  uint32_t gops_total = 0;
  uint32_t latency_total = 0;
  QosMap current_qos;

  void init(const ContextConfig& options);
  void init_locked(const ContextConfig& options);
  ConfigOutcome add_config_locked(const std::string& name, const dorv::elf& elf);
  void update_qos(QosMap request);
  void push_qos_locked();
};

DORVContext::DORVContext(const std::string& lib_name, const QosMap& qos, std::shared_ptr<IDevice> device)
    : impl_(std::make_unique<Impl>()) {
  impl_->device = resolve_device(std::move(device));
  impl_->lib_name = lib_name;
  impl_->qos = qos;
  NIMORT_LOG_DEBUG("nimort::DORVContext::DORVContext", "Initializing DORVContext, lib: {}, device: {}", lib_name,
                   impl_->device->name());
  impl_->hw_context = dorv::hw_context(impl_->device->dorv_device(), qos, dorv::hw_context::shared);
  NIMORT_LOG_INFO("nimort::DORVContext::DORVContext", "DORVContext initialized, lib: {}", lib_name);
}

DORVContext::DORVContext(const std::string& lib_name, const std::vector<uint8_t>& kupabin_image, const QosMap& qos,
                         std::shared_ptr<IDevice> device)
    : impl_(std::make_unique<Impl>()) {
  impl_->device = resolve_device(std::move(device));
  impl_->lib_name = lib_name;
  impl_->qos = qos;
  if (kupabin_image.empty()) NIMORT_THROW("DORVContext: kupabin image is empty, lib: " + lib_name);
  NIMORT_LOG_DEBUG("nimort::DORVContext::DORVContext", "Initializing DORVContext from kupabin, lib: {}, size: {}",
                   lib_name, kupabin_image.size());
  dorv::device& dev = impl_->device->dorv_device();
  const dorv::kupabin container(kupabin_image);
  const dorv::uuid id = dev.register_kupabin(container);
  impl_->hw_context = dorv::hw_context(dev, id, qos);
  NIMORT_LOG_INFO("nimort::DORVContext::DORVContext", "DORVContext initialized from kupabin, lib: {}", lib_name);
}

DORVContext::DORVContext(dorv::hw_context hw_context) : impl_(std::make_unique<Impl>()) {
  impl_->device = std::make_shared<DORVDevice>(hw_context.get_device());
  impl_->hw_context = std::move(hw_context);
  impl_->external = true;
  NIMORT_LOG_INFO("nimort::DORVContext::DORVContext", "DORVContext initialized from external hw_context");
}

DORVContext::~DORVContext() {
  if (impl_->external) {
    NIMORT_LOG_TRACE("nimort::DORVContext::~DORVContext", "DORVContext destroyed (external)");
  } else {
    NIMORT_LOG_TRACE("nimort::DORVContext::~DORVContext", "DORVContext destroyed (internal, lib: {})",
                     impl_->lib_name);
  }
}

void DORVContext::init(const ContextConfig& options) { impl_->init(options); }

void* DORVContext::device_handle() const { return impl_->device->native_device(); }

std::shared_ptr<IDevice> DORVContext::device() const { return impl_->device; }

dorv::hw_context* DORVContext::hw_context() const { return &impl_->hw_context; }

bool DORVContext::has_registered_elf(const std::vector<uint8_t>& checksum) const {
  std::lock_guard<std::mutex> lock(impl_->config_mutex());
  return !checksum.empty() && impl_->elf_checksums.count(checksum) != 0;
}

void DORVContext::mark_kernel_registered(const std::string& kernel_name) {
  std::lock_guard<std::mutex> lock(impl_->config_mutex());
  impl_->kernels.insert(kernel_name);
}

bool DORVContext::is_external() const { return impl_->external; }

void DORVContext::update_qos(const QosMap& qos) { impl_->update_qos(qos); }

void DORVContext::Impl::init(const ContextConfig& options) {
  // Held for the device calls too, so that runners sharing the context add an ELF once.
  std::lock_guard<std::mutex> lock(config_mutex());
  try {
    init_locked(options);
  } catch (const std::bad_any_cast& e) {
    NIMORT_LOG_ERROR("nimort::DORVContext::init", "Type cast in DORVContext::init failed: {}", e.what());
  }
}

void DORVContext::Impl::init_locked(const ContextConfig& options) {
  const char* const where = "nimort::DORVContext::init";
  const std::any* name_value = find_option(options, "kernel_name");
  if (name_value == nullptr) {
    NIMORT_LOG_DEBUG(where, "No kernel_name found in DORVContext::init config");
    return;
  }
  const std::string name = std::any_cast<std::string>(*name_value);
  std::vector<uint8_t> checksum;
  if (const std::any* value = find_option(options, "kernel_checksum")) {
    checksum = std::any_cast<std::vector<uint8_t>>(*value);
  }
  if (!checksum.empty() && elf_checksums.count(checksum) != 0) {
    NIMORT_LOG_DEBUG(where, "[ELF HIT] precomputed checksum, kernel: {}", name);
    kernels.insert(name);
    return;
  }

  // The ELF's key is recorded only when its configuration is known to be on the hardware
  // context: after a refusal for a taken kernel name it is not, and a later kernel
  // with this ELF must add it.
  const auto record = [&](ConfigOutcome outcome, std::vector<uint8_t> key) {
    if (outcome != ConfigOutcome::NameTaken) elf_checksums.insert(std::move(key));
  };

  const std::any* data_value = find_option(options, "kernel_data");
  const std::any* size_value = find_option(options, "kernel_data_size");
  if (data_value != nullptr && size_value != nullptr) {
    const void* data = byte_pointer(*data_value);
    const uint64_t size = std::any_cast<uint64_t>(*size_value);
    std::vector<uint8_t> key = checksum.empty() ? content_checksum(data, size) : checksum;
    if (elf_checksums.count(key) != 0) {
      NIMORT_LOG_DEBUG(where, "[ELF HIT] inline {} bytes, kernel: {}", size, name);
      kernels.insert(name);
      return;
    }
    NIMORT_LOG_DEBUG(where, "[ELF MISS] inline {} bytes ({} KB), kernel: {}", size, size / 1024, name);
    const dorv::elf elf(data, static_cast<size_t>(size));
    record(add_config_locked(name, elf), std::move(key));
    return;
  }

  if (const std::any* path_value = find_option(options, "kernel_path")) {
    const std::string path = std::any_cast<std::string>(*path_value);
    std::vector<uint8_t> key = checksum.empty() ? content_checksum(path.data(), path.size()) : checksum;
    if (elf_checksums.count(key) != 0) {
      NIMORT_LOG_DEBUG(where, "[ELF HIT] file, kernel: {}, path: {}", name, path);
      kernels.insert(name);
      return;
    }
    NIMORT_LOG_DEBUG(where, "[ELF MISS] file, kernel: {}, path: {}", name, path);
    const dorv::elf elf(path);
    record(add_config_locked(name, elf), std::move(key));
    return;
  }
  NIMORT_LOG_DEBUG(where, "No kernel_path or kernel_data found in DORVContext::init config");
}

ConfigOutcome DORVContext::Impl::add_config_locked(const std::string& name, const dorv::elf& elf) {
  const char* const where = "nimort::DORVContext::add_config_locked";
  if (kernels.count(name) != 0) {
    NIMORT_LOG_WARN(where, "Kernel already registered: {}", name);
    return ConfigOutcome::NameTaken;
  }
  NIMORT_LOG_DEBUG(where, "Adding kernel config: {}", name);
  if (qte_metadata.empty()) qte_metadata = qte_metadata::extract_from_elf(elf);
  try {
    hw_context.add_config(elf);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    NIMORT_LOG_DEBUG(where, "add_config exception: {}", text);
    if (text.find("kernel already exists") == std::string::npos) throw;
    NIMORT_LOG_INFO(where, "Kernel already exists in hw_context: {}", name);
    kernels.insert(name);
    return ConfigOutcome::AlreadyOnDevice;
  }
  kernels.insert(name);
  NIMORT_LOG_INFO(where, "Kernel config added: {}", name);
  return ConfigOutcome::Added;
}

void DORVContext::Impl::update_qos(QosMap request) {
  std::lock_guard<std::mutex> lock(qos_mutex());
  request.erase("is_preemptible");
  current_qos = request;
  const auto value_of = [&](const char* key) -> const uint32_t* {
    auto it = request.find(key);
    return it == request.end() ? nullptr : &it->second;
  };
  if (qos_first_update) {
    // The first request is the baseline the totals start from; nothing is pushed.
    gops_total = value_of("gops") ? *value_of("gops") : 0;
    latency_total = value_of("latency") ? *value_of("latency") : 0;
    qos_first_update = false;
    return;
  }
  if (const uint32_t* gops = value_of("gops")) current_qos["gops"] = gops_total += *gops;
  if (const uint32_t* latency = value_of("latency")) current_qos["latency"] = latency_total += *latency;
  if (qos_updates_enabled && !current_qos.empty()) push_qos_locked();
}

namespace {

// Pushes the map; the error text of a refusal, or nothing when the device took it.
std::optional<std::string> try_update_qos(dorv::hw_context& hw_context, const QosMap& qos) {
  try {
    hw_context.update_qos(qos);
    return std::nullopt;
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    return std::string("unknown error");
  }
}

}  // namespace

void DORVContext::Impl::push_qos_locked() {
  std::optional<std::string> refusal = try_update_qos(hw_context, current_qos);
  if (refusal && refusal->find("perf_pref") != std::string::npos) {
    // The device cannot take "perf_pref": once more without it.
    current_qos.erase("perf_pref");
    if (current_qos.empty()) return;
    refusal = try_update_qos(hw_context, current_qos);
  }
  if (refusal) {
    NIMORT_LOG_WARN("nimort::DORVContext::update_qos", "DORVContext::update_qos ignored: {}", *refusal);
    qos_updates_enabled = false;
  }
}

}  // namespace nimort
