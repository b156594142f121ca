#include "backend/cpu/cpu_context.h"

#include <any>

#include "backend/cpu/cpu_ops_registry.h"
#include "backend/device_store.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

CpuContext::CpuContext(std::shared_ptr<IDevice> device) {
  if (!device) device = acquireDevice(BackendKind::CPU, 0);
  if (device->kind() != DeviceKind::CPU) {
    NIMORT_THROW("CpuContext: device '" + device->name() + "' is not a CPU device");
  }
  device_ = std::move(device);
}

CpuContext::~CpuContext() = default;

void CpuContext::init(const ContextConfig& options) {
  const char* const where = "nimort::CpuContext::init";
  std::string name;
  auto it = options.find("kernel_name");
  if (it != options.end()) {
    try {
      name = std::any_cast<std::string>(it->second);
    } catch (const std::bad_any_cast& e) {
      NIMORT_LOG_WARN(where, "CpuContext::init bad_any_cast kernel_name: {}", e.what());
    }
  }
  if (name.empty()) {
    NIMORT_LOG_DEBUG(where, "{}", "CpuContext::init: no kernel_name");
    return;
  }
  if (!CpuOpsRegistry::instance().contains(name)) NIMORT_THROW("CpuContext: CPU op not registered: " + name);
}

}  // namespace nimort
