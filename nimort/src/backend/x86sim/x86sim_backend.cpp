/*
 * Keeps a table of buffers by kernel argument index and turns it, at each execution, into the
 * pointer and size arrays of one call into the simulator library. setup_runs replaces the table
 * and set_run_arg changes one entry. execute looks up the indices the context lists for inputs and
 * outputs, so the context must be initialised and those entries filled before it runs. The entry
 * point, index lists and weights are read from the context again on every run.
 */
#include "backend/x86sim/x86sim_backend.h"

#include "backend/x86sim/x86sim_allocator.h"
#include "backend/x86sim/x86sim_context.h"
#include "utils/buffer_limits.h"
#include "utils/errors.h"
#include "utils/logger.h"

namespace nimort {

namespace {

// An empty pointer fails the cast too, so null is refused with the same text. The check runs in
// the constructors' initialiser lists, which is why they can later use an unchecked static cast.
std::shared_ptr<IContext> checked_x86sim_context(std::shared_ptr<IContext> context) {
  if (!std::dynamic_pointer_cast<X86simContext>(context)) NIMORT_THROW("X86simBackend requires X86simContext");
  return context;
}

// Data pointers and sizes of the buffers at the indices, in order.
struct ArgList {
  // The two vectors grow together: ptrs[i] and sizes[i] describe the same buffer.
  std::vector<void*> ptrs;
  std::vector<int32_t> sizes;
};

}  // namespace

struct X86simBackend::Impl {
  std::shared_ptr<X86simContext> context;
  std::string kernel_name;
  std::vector<std::shared_ptr<IBuffer>> slots;

  void assign_slot(int32_t index, const std::shared_ptr<IBuffer>& buffer) {
    if (index < 0) NIMORT_THROW(format_message("assign_slot: kernel_arg_idx must be non-negative, got {}", index));
    // The slots hold an entry for every index up to the largest.
    check_archive_kernel_arg("X86simBackend", buffer->info().tag, index);
    const auto at = static_cast<size_t>(index);
    // Binding index 5 into an empty table makes six slots and leaves 0 to 4 empty. An empty slot
    // is an error only when execute asks for its index. Binding an index again replaces the
    // earlier buffer.
    if (at >= slots.size()) slots.resize(at + 1);
    slots[at] = buffer;
  }

  ArgList collect(const std::vector<int32_t>& indices, const char* role) const {
    ArgList list;
    for (const int32_t index : indices) {
      if (index < 0 || static_cast<size_t>(index) >= slots.size() || !slots[static_cast<size_t>(index)]) {
        NIMORT_THROW(format_message("X86simBackend::execute: missing {} buffer at kernel_arg_idx={}", role, index));
      }
      IBuffer& buffer = *slots[static_cast<size_t>(index)];
      const uint64_t size = buffer.size();
      if (size > kX86simMaxSizeArgument) {
        NIMORT_THROW(format_message(
            "X86simBackend::execute: buffer at kernel_arg_idx={} is {} bytes, above the 32-bit size argument", index,
            size));
      }
      list.ptrs.push_back(buffer.data());
      // The cast loses nothing, since larger sizes were refused above.
      list.sizes.push_back(static_cast<int32_t>(size));
    }
    return list;
  }

  void execute();
};

X86simBackend::X86simBackend(std::shared_ptr<IContext> context)
    : Backend(checked_x86sim_context(std::move(context)), nullptr), impl_(std::make_unique<Impl>()) {
  impl_->context = std::static_pointer_cast<X86simContext>(context_);
  // Made in the body because it needs the checked context; the base class was given a null
  // allocator until here.
  allocator_ = std::make_shared<X86simAllocator>(context_);
}

X86simBackend::X86simBackend(std::shared_ptr<IContext> context, std::shared_ptr<IAlloc> allocator)
    : Backend(checked_x86sim_context(std::move(context)), std::move(allocator)), impl_(std::make_unique<Impl>()) {
  if (!allocator_) NIMORT_THROW("Allocator must not be null");
  impl_->context = std::static_pointer_cast<X86simContext>(context_);
}

X86simBackend::~X86simBackend() = default;

void X86simBackend::init_kernel(const std::string& kernel_name) { impl_->kernel_name = kernel_name; }

void X86simBackend::setup_runs(const std::vector<std::shared_ptr<IBuffer>>& buffers) {
  impl_->slots.clear();
  for (const auto& buffer : buffers) {
    if (buffer) impl_->assign_slot(buffer->info().kernel_arg_idx, buffer);
  }
}

void X86simBackend::set_run_arg(int32_t kernel_arg_idx, const std::shared_ptr<IBuffer>& buffer) {
  if (!buffer) {
    NIMORT_THROW(format_message("set_run_arg: buffer must not be null for kernel_arg_idx={}", kernel_arg_idx));
  }
  impl_->assign_slot(kernel_arg_idx, buffer);
}

void X86simBackend::execute() { impl_->execute(); }

void X86simBackend::Impl::execute() {
  const char* const where = "nimort::X86simBackend::execute";
  const RunX86simFn run = context->run_x86sim_fn();
  if (run == nullptr) NIMORT_THROW("X86simBackend::execute: context not initialized (run_x86sim symbol missing)");
  const std::vector<uint8_t>& weights = context->weights();
  const bool has_weights = !weights.empty();
  NIMORT_LOG_DEBUG(where, "X86simBackend::execute: kernel={} ifm_count={} ofm_count={} wts_count={}", kernel_name,
                   context->ifm_arg_idxs().size(), context->ofm_arg_idxs().size(), has_weights ? 1 : 0);
  // Both lists must outlive the call below, which is given pointers into their vectors.
  ArgList ifm = collect(context->ifm_arg_idxs(), "ifm");
  ArgList ofm = collect(context->ofm_arg_idxs(), "ofm");
  // The context keeps weights within the 32-bit size argument.
  void* wts_ptr = has_weights ? const_cast<uint8_t*>(weights.data()) : nullptr;
  // The simulator expects arrays of weight pointers and sizes; the addresses of these two locals
  // serve as arrays of length one.
  int32_t wts_size = static_cast<int32_t>(weights.size());
  const int32_t rc = run(ifm.ptrs.data(), static_cast<int32_t>(ifm.ptrs.size()), ifm.sizes.data(),
                         has_weights ? &wts_ptr : nullptr, has_weights ? 1 : 0, has_weights ? &wts_size : nullptr,
                         ofm.ptrs.data(), static_cast<int32_t>(ofm.ptrs.size()), ofm.sizes.data(), nullptr, 0, nullptr);
  NIMORT_LOG_DEBUG(where, "X86simBackend::execute: run_x86sim returned rc={}", rc);
  if (rc != 0) NIMORT_THROW(format_message("X86simBackend::execute: run_x86sim failed (rc={})", rc));
}

}  // namespace nimort
