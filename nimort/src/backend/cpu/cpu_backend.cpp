#include "backend/cpu/cpu_backend.h"

#include <cstring>

#include "backend/cpu/cpu_allocator.h"
#include "backend/cpu/cpu_context.h"
#include "backend/cpu/cpu_ops_registry.h"
#include "utils/buffer_limits.h"
#include "utils/errors.h"

namespace nimort {

namespace {

std::shared_ptr<IContext> checked_cpu_context(std::shared_ptr<IContext> context) {
  if (!std::dynamic_pointer_cast<CpuContext>(context)) NIMORT_THROW("CpuBackend requires CpuContext");
  return context;
}

}  // namespace

struct CpuBackend::Impl {
  CpuOpFn op = nullptr;
  std::vector<void*> arg_ptrs;
  std::vector<uint64_t> arg_sizes;
  std::string kernel_name;

  void bind(int32_t index, const IBuffer& buffer) {
    arg_ptrs[static_cast<size_t>(index)] = buffer.native_handle();
    arg_sizes[static_cast<size_t>(index)] = buffer.size();
  }
};

CpuBackend::CpuBackend(std::shared_ptr<IContext> context)
    : Backend(checked_cpu_context(std::move(context)), nullptr), impl_(std::make_unique<Impl>()) {
  allocator_ = std::make_shared<CpuAllocator>(context_);
}

CpuBackend::CpuBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator)
    : Backend(checked_cpu_context(std::move(context)), std::move(allocator)), impl_(std::make_unique<Impl>()) {
  if (!allocator_) NIMORT_THROW("Allocator must not be null");
  if (allocator_->kind() != BackendKind::CPU) {
    NIMORT_THROW("CpuBackend requires CPU allocator, got " + backend_kind_name(allocator_->kind()));
  }
}

CpuBackend::~CpuBackend() = default;

void CpuBackend::init_kernel(const std::string& kernel_name) {
  // Looked up before anything is stored: a name without op must not pair with the old op,
  // which would then run without its argument checks.
  const CpuOpFn op = CpuOpsRegistry::instance().find(kernel_name);
  impl_->kernel_name = kernel_name;
  impl_->op = op;
}

void CpuBackend::setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) {
  int32_t largest = -1;
  for (const auto& buffer : buffers) {
    if (!buffer) continue;
    const int32_t index = buffer->info().kernel_arg_idx;
    if (index < 0) {
      NIMORT_THROW(format_message("CpuBackend::setup_runs: kernel_arg_idx must be non-negative, got {}", index));
    }
    // The tables below hold an entry for every index up to the largest.
    check_archive_kernel_arg("CpuBackend::setup_runs", buffer->info().tag, index);
    if (index > largest) largest = index;
  }
  const auto count = static_cast<size_t>(largest + 1);
  impl_->arg_ptrs.assign(count, nullptr);
  impl_->arg_sizes.assign(count, 0);
  for (const auto& buffer : buffers) {
    if (!buffer) continue;
    const int32_t index = buffer->info().kernel_arg_idx;
    if (buffer->kind() != DeviceKind::CPU) NIMORT_THROW("All buffers must be CPU buffers for CpuBackend");
    if (buffer->native_handle() == nullptr) {
      NIMORT_THROW(format_message("CPU buffer missing data pointer at arg {}", index));
    }
    impl_->bind(index, *buffer);
  }
}

void CpuBackend::set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) {
  if (!buffer) {
    NIMORT_THROW(format_message("set_run_arg: buffer must not be null for kernel_arg_idx={}", kernel_arg_idx));
  }
  if (buffer->kind() != DeviceKind::CPU) NIMORT_THROW("Buffer must be a CPU buffer for CpuBackend");
  if (buffer->native_handle() == nullptr) {
    NIMORT_THROW(format_message("Buffer for kernel_arg_idx={} does not provide native handle", kernel_arg_idx));
  }
  if (kernel_arg_idx < 0) {
    NIMORT_THROW(format_message("set_run_arg: kernel_arg_idx must be non-negative, got {}", kernel_arg_idx));
  }
  int32_t tag = 0;
  {
    // A buffer the host binds may be bound into another runner at the same time.
    std::lock_guard<std::mutex> lock(buffer->record_lock());
    tag = buffer->info().tag;
  }
  check_archive_kernel_arg("CpuBackend::set_run_arg", tag, kernel_arg_idx);
  const auto index = static_cast<size_t>(kernel_arg_idx);
  if (index >= impl_->arg_ptrs.size()) {
    impl_->arg_ptrs.resize(index + 1, nullptr);
    impl_->arg_sizes.resize(index + 1, 0);
  }
  impl_->bind(kernel_arg_idx, *buffer);
}

void CpuBackend::execute() {
  if (impl_->op == nullptr) NIMORT_THROW("CPU kernel not initialized");
  const uint64_t count = impl_->arg_ptrs.size();
  if (impl_->kernel_name == "add_bf16") {
    validate_add_bf16_args(impl_->arg_ptrs.data(), impl_->arg_sizes.data(), count);
  }
  impl_->op(impl_->arg_ptrs.data(), count);
}

void validate_add_bf16_args(void* const* ptrs, const uint64_t* sizes, uint64_t count) {
  if (count < 4 || ptrs == nullptr || sizes == nullptr) {
    NIMORT_THROW("add_bf16: expected at least 4 kernel args with sizes");
  }
  for (int i = 0; i < 4; ++i) {
    if (ptrs[i] == nullptr) NIMORT_THROW("add_bf16: null kernel argument (in0, in1, out, count)");
  }
  if (sizes[3] < 4) NIMORT_THROW("add_bf16: params buffer smaller than uint32_t count");
  uint32_t elements;
  std::memcpy(&elements, ptrs[3], sizeof elements);
  const uint64_t need = 2 * uint64_t{elements};
  if (sizes[0] < need || sizes[1] < need || sizes[2] < need) {
    NIMORT_THROW(format_message("add_bf16: element count {} does not fit in tensor buffers (need {} bytes each)",
                                elements, need));
  }
}

}  // namespace nimort
