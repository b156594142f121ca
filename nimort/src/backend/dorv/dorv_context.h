#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/interfaces.h"
#include "dorv/dorv.h"

namespace nimort {

// The context of backend kind DORV: one hardware context on one NPU, where control-code
// ELF configurations are added once per kernel name and once per ELF content.
class DORVContext final : public IContext {
 public:
  // A plain hardware context on the device (access mode shared). An empty device is the
  // shared DORV device 0; a device of another kind is refused with
  // std::invalid_argument.
  DORVContext(const std::string& lib_name, const QosMap& qos, std::shared_ptr<IDevice> device);
  // The kupabin container is registered on the device first and the hardware context is
  // made for its uuid.
  DORVContext(const std::string& lib_name, const std::vector<uint8_t>& kupabin_image, const QosMap& qos,
              std::shared_ptr<IDevice> device);
  // Over a hardware context the host made; its device gets the id DORVDevice::kExternalId.
  explicit DORVContext(dorv::hw_context hw_context);
  ~DORVContext() override;

  DeviceKind device_kind() const override { return DeviceKind::NPU; }
  // Reads "kernel_name" (text), "kernel_checksum" (bytes), "kernel_data" (a pointer to
  // constant bytes) with "kernel_data_size" (uint64), or "kernel_path" (text), and adds
  // the kernel's ELF unless that ELF is already here.
  void init(const ContextConfig& options) override;
  // The dorv::device.
  void* device_handle() const override;
  std::shared_ptr<IDevice> device() const override;
  dorv::hw_context* hw_context() const override;
  bool has_registered_elf(const std::vector<uint8_t>& checksum) const override;
  void mark_kernel_registered(const std::string& kernel_name) override;
  bool is_external() const override;
  // The first request after construction is the baseline and is not pushed; later ones
  // add their "gops" and "latency" to running totals. "is_preemptible" is never pushed.
  // A refused update is logged and switches pushing off for good; nothing is thrown.
  void update_qos(const QosMap& qos) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace nimort
