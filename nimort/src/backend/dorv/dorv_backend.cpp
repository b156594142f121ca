#include "backend/dorv/dorv_backend.h"

#include <chrono>
#include <exception>

#include "backend/dorv/dorv_allocator.h"
#include "dorv/dorv.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

std::shared_ptr<IContext> checked_context(std::shared_ptr<IContext> context) {
  if (!context) NIMORT_THROW("Context must not be null");
  return context;
}

}  // namespace

std::string dorv_run_state_name(dorv::run::state state) {
  std::string name = dorv::state_name(state);
  // The device runtime names no state it does not know; its number tells what the device reported.
  if (name == "unknown") name += " (" + std::to_string(static_cast<int>(state)) + ")";
  return name;
}

struct DORVBackend::Impl {
  std::shared_ptr<IContext> context;
  std::string kernel_name;
  dorv::kernel kernel;
  dorv::run run;

  // The run, which exists only after init_kernel.
  dorv::run& ready_run() {
    if (!run) NIMORT_THROW("DORVBackend - init_kernel() not called");
    return run;
  }
};

DORVBackend::DORVBackend(std::shared_ptr<IContext> context)
    : Backend(checked_context(std::move(context)), nullptr), impl_(std::make_unique<Impl>()) {
  if (context_->device_kind() != DeviceKind::NPU) NIMORT_THROW("DORVBackend requires NPU device context");
  impl_->context = context_;
  NIMORT_LOG_DEBUG("nimort::DORVBackend::DORVBackend", "Creating DORVBackend with injected context");
  allocator_ = createAllocator(context_);
  NIMORT_LOG_INFO("nimort::DORVBackend::DORVBackend", "DORVBackend initialized with injected context");
}

DORVBackend::DORVBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator)
    : Backend(checked_context(std::move(context)), std::move(allocator)), impl_(std::make_unique<Impl>()) {
  if (!allocator_) NIMORT_THROW("Allocator must not be null");
  if (context_->device_kind() != DeviceKind::NPU) NIMORT_THROW("DORVBackend requires NPU device context");
  if (allocator_->kind() != BackendKind::DORV) {
    NIMORT_THROW("DORVBackend requires DORV allocator, got " + backend_kind_name(allocator_->kind()));
  }
  impl_->context = context_;
  NIMORT_LOG_INFO("nimort::DORVBackend::DORVBackend", "DORVBackend initialized with injected context and allocator");
}

DORVBackend::~DORVBackend() { NIMORT_LOG_TRACE("nimort::DORVBackend::~DORVBackend", "DORVBackend destroyed"); }

void DORVBackend::init_kernel(const std::string& kernel_name) {
  const char* const where = "nimort::DORVBackend::init_kernel";
  if (kernel_name.empty()) NIMORT_THROW("Kernel name must not be empty");
  NIMORT_LOG_DEBUG(where, "Initializing kernel: {}", kernel_name);
  dorv::hw_context* hw_context = impl_->context->hw_context();
  if (hw_context == nullptr) NIMORT_THROW("Context does not provide hw_context (not an DORV context?)");
  if (impl_->context->device_kind() != DeviceKind::NPU) {
    NIMORT_THROW("Device kind is not supported by DORVBackend in DORVBackend::init_kernel");
  }
  NIMORT_LOG_INFO(where, "Kernel initializing: {}", kernel_name);
  dorv::kernel kernel;
  try {
    kernel = dorv::ext::kernel(*hw_context, kernel_name);
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR(where, "Exception initializing kernel: {}", e.what());
    throw;
  } catch (...) {
    NIMORT_LOG_ERROR(where, "{}", "Unknown exception initializing kernel.");
    throw;
  }
  NIMORT_LOG_INFO(where, "Kernel initialized: {}", kernel_name);
  dorv::run run(kernel);
  impl_->kernel_name = kernel_name;
  impl_->kernel = std::move(kernel);
  impl_->run = std::move(run);
  NIMORT_LOG_INFO(where, "Kernel initialized: {}", kernel_name);
}

void DORVBackend::setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) {
  const char* const where = "nimort::DORVBackend::setup_runs";
  NIMORT_LOG_DEBUG(where, "Setting up runs with {} buffers", buffers.size());
  dorv::run& run = impl_->ready_run();
  for (size_t i = 0; i < buffers.size(); ++i) {
    const std::shared_ptr<IBuffer>& buffer = buffers[i];
    if (!buffer) continue;
    if (buffer->kind() != DeviceKind::NPU) NIMORT_THROW("All buffers must be DORV buffers for DORV backend");
    auto* bo = static_cast<dorv::bo*>(buffer->native_handle());
    if (bo == nullptr) NIMORT_THROW(format_message("Buffer at index {} does not provide native handle", i));
    if (!*bo) NIMORT_THROW(format_message("Buffer at index {} has invalid dorv::bo ", i));
    run.set_arg_at_index(buffer->info().kernel_arg_idx, *bo);
  }
  NIMORT_LOG_INFO(where, "{}", "Run configuration setup complete");
}

void DORVBackend::set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) {
  dorv::run& run = impl_->ready_run();
  if (!buffer) {
    NIMORT_THROW(format_message("set_run_arg: buffer must not be null for kernel_arg_idx={}", kernel_arg_idx));
  }
  if (buffer->kind() != DeviceKind::NPU) NIMORT_THROW("Buffer must be an DORV buffer for DORV backend");
  auto* bo = static_cast<dorv::bo*>(buffer->native_handle());
  if (bo == nullptr) {
    NIMORT_THROW(format_message("Buffer for kernel_arg_idx={} does not provide native handle", kernel_arg_idx));
  }
  if (!*bo) NIMORT_THROW(format_message("Buffer for kernel_arg_idx={} has invalid dorv::bo ", kernel_arg_idx));
  run.set_arg_at_index(kernel_arg_idx, *bo);
  NIMORT_LOG_DEBUG("nimort::DORVBackend::set_run_arg", "Re-bound single kernel arg: kernel_arg_idx={}",
                   kernel_arg_idx);
}

void DORVBackend::execute() {
  const char* const where = "nimort::DORVBackend::execute";
  dorv::run& run = impl_->ready_run();
  const std::string& name = impl_->kernel_name;
  NIMORT_LOG_DEBUG(where, "Executing DORV kernel: {}", name);
  try {
    run.start();
    const dorv::run::state state = run.wait2(std::chrono::milliseconds(0));
    // A run that ends in any other state did not produce its outputs.
    if (state != dorv::run::state::completed) {
      NIMORT_THROW(format_message("DORV kernel '{}' ended in state {}", name, dorv_run_state_name(state)));
    }
  } catch (const std::exception& e) {
    NIMORT_LOG_ERROR(where, "Exception executing kernel: {}", e.what());
    throw;
  } catch (...) {
    NIMORT_LOG_ERROR(where, "{}", "Unknown exception executing kernel.");
    throw;
  }
  NIMORT_LOG_DEBUG(where, "Kernel execution complete: {}", name);
}

}  // namespace nimort
