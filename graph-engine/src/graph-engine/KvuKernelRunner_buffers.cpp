// KvuKernelRunner: buffer objects, the tensor buffers over them, and user memory.

#include <cstdint>
#include <stdexcept>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"

using GraphEngine::internal::throw_fit;

DorvBuffer::DorvBuffer(const tarq::Tensor* tensor, const std::vector<int>& strides, const dorv::bo& parent,
                       std::size_t size, std::size_t offset)
    : wesk::TensorBuffer(tensor),
      bo_(parent, size, offset),
      data_(bo_.map()),
      size_(bo_.size()),
      strides_(strides.begin(), strides.end()) {}

DorvBuffer::~DorvBuffer() {
  strides_.clear();
  bo_ = dorv::bo();
}

std::pair<std::uint64_t, size_t> DorvBuffer::data(std::vector<int>) {
  return {reinterpret_cast<std::uint64_t>(data_), static_cast<size_t>(size_)};
}

namespace {

// The tensor's fit [ddr_addr, ddr_addr + size) in a buffer object of `available` bytes.
void check_fit(const std::string& name, std::int64_t ddr_addr, std::uint64_t size, std::uint64_t available,
               const char* condition, const char* message) {
  GraphEngine::internal::check_ddr_addr(name, ddr_addr);
  const std::int64_t end = ddr_addr + static_cast<std::int64_t>(size);
  if (static_cast<std::uint64_t>(end) > available) {
    throw_fit(condition, end, static_cast<std::int64_t>(available), message);
  }
}

bool aligned_4k(const void* pointer) { return (reinterpret_cast<std::uintptr_t>(pointer) & 0xFFF) == 0; }

}  // namespace

bool KvuKernelRunner::user_buffer_mode() const {
  return work_mode_ == "user_input_output_ptr" || work_mode_ == "user_sub_bo";
}

std::uint32_t KvuKernelRunner::memory_group(int argument_index) const {
  return static_cast<std::uint32_t>(kernels_.at(0).group_id(argument_index));
}

std::size_t KvuKernelRunner::register_size(const std::string& reg) {
  const std::int32_t size = reg_id_to_size_[reg];
  if (size < 0) KVU_THROW("reg_id_to_size gives " << reg << " the negative size " << size);
  return static_cast<std::size_t>(size);
}

dorv::bo KvuKernelRunner::allocate_dorv_bo(std::size_t size, std::uint32_t, int argument_index) {
  if (rmm_lazy_initialization_) {
    KVU_THROW_LOCATED(std::runtime_error, "RMM not enabled but rmm_lazy_initialization_ is true");
  }
  if (full_elf_flow_) return dorv::ext::bo(*device_, size);
  if (argument_index == -1) return dorv::ext::bo(hw_context_, 4, dorv::ext::bo::read_only);
  if (mem_reduce_ > 0) return dorv::ext::bo(hw_context_, size, dorv::ext::bo::read_only);
  return dorv::bo(hw_context_, size, dorv::bo::host_only, memory_group(argument_index));
}

dorv::bo KvuKernelRunner::allocate_intermediate(std::size_t size) {
  return allocate_dorv_bo(size, dorv::bo::host_only, kernel_args_.intermediate_arg);
}

std::unique_ptr<wesk::TensorBuffer> KvuKernelRunner::make_input_tensor_buffer(const tarq::Tensor* tensor) {
  const std::string name = tensor->get_name();
  if (!tensor->has_attr("reg_id") || !tensor->has_attr("ddr_addr")) {
    KVU_THROW("Input tensor missing reg_id or ddr_addr: " << name);
  }
  const PadInfo& pad = pad_infos_[name];
  KVU_LOG << "Create input tensor: subgraph name: " << subgraph_->get_name() << ", input tensor name: " << name
          << ",  shape: " << tensor->to_string() << ",  reg_id: " << tensor->get_attr<std::int32_t>("reg_id")
          << ", pad needed: " << pad.pad_needed << ",  ddr_addr: " << tensor->get_attr<std::int32_t>("ddr_addr")
          << ",  input tensor size: " << tensor->get_data_size() << ", pad offset: " << pad.pad_offset
          << ",  input_bo size: " << input_.size()
          << (padNeeded_ ? ",  pad_input_bo size: " + std::to_string(pad_input_bo_.size()) : std::string());
  const std::int32_t ddr_addr = tensor->get_attr<std::int32_t>("ddr_addr");
  if (!tensor->has_attr("stride")) KVU_THROW("Input tensor missing stride: " << name);
  const std::vector<std::int32_t> strides = GraphEngine::internal::tensor_strides(tensor);
  const std::int32_t reg_id = tensor->get_attr<std::int32_t>("reg_id");
  const std::uint64_t data_size = tensor->get_data_size();

  if (padNeeded_ && pad.pad_needed) {
    // The host writes the unpadded data here; the run pads it into its device place.
    return std::make_unique<DorvBuffer>(tensor, strides, pad_input_bo_, data_size,
                                        static_cast<std::size_t>(pad.pad_offset));
  }
  const std::size_t view_size = user_buffer_mode() ? 4 : data_size;
  if (reg_id == 2) {
    void* user = user_ptr_index_ < user_input_ptrs_.size() ? user_input_ptrs_[user_ptr_index_] : nullptr;
    // The fit is checked in the buffer object that will hold the view.
    const std::uint64_t available = user != nullptr ? register_size("REG_2") : input_.size();
    check_fit(name, ddr_addr, data_size, available, "ddr_addr + tensor->get_data_size() <= input_.size()",
              "tensor ddr_addr + size exceeds input bo size");
    if (user != nullptr) {
      input_ = dorv::bo(hw_context_, user, register_size("REG_2"), dorv::bo::host_only,
                        memory_group(kernel_args_.input_arg));
    }
    return std::make_unique<DorvBuffer>(tensor, strides, input_, view_size, static_cast<std::size_t>(ddr_addr));
  }
  if (reg_id == 3) {
    // An input that lives in the output buffer.
    check_fit(name, ddr_addr, data_size, output_.size(), "ddr_addr + tensor->get_data_size() <= output_.size()",
              "tensor ddr_addr + size exceeds output bo size");
    return std::make_unique<DorvBuffer>(tensor, strides, output_, data_size, static_cast<std::size_t>(ddr_addr));
  }
  KVU_THROW("Invalid reg id for this tensor: " << reg_id);
}

std::unique_ptr<wesk::TensorBuffer> KvuKernelRunner::make_output_tensor_buffer(const tarq::Tensor* tensor) {
  const std::string name = tensor->get_name();
  if (!tensor->has_attr("reg_id") || !tensor->has_attr("ddr_addr") || !tensor->has_attr("stride")) {
    KVU_THROW("Output tensor missing reg_id, ddr_addr, or stride: " << name);
  }
  KVU_LOG << "Create output tensor: subgraph name: " << subgraph_->get_name() << ", output tensor name: " << name
          << ",  shape: " << tensor->to_string() << ",  reg_id: " << tensor->get_attr<std::int32_t>("reg_id")
          << ",  ddr_addr: " << tensor->get_attr<std::int32_t>("ddr_addr")
          << ",  output tensor size: " << tensor->get_data_size() << ",  output_bo size: " << output_.size();
  const std::int32_t ddr_addr = tensor->get_attr<std::int32_t>("ddr_addr");
  const std::vector<std::int32_t> strides = GraphEngine::internal::tensor_strides(tensor);
  const std::uint64_t data_size = tensor->get_data_size();
  void* user = user_ptr_index_ < user_output_ptrs_.size() ? user_output_ptrs_[user_ptr_index_] : nullptr;
  const std::uint64_t available = user != nullptr ? register_size("REG_3") : output_.size();
  check_fit(name, ddr_addr, data_size, available, "ddr_addr + tensor->get_data_size() <= output_.size()",
            "tensor ddr_addr + size exceeds output bo size");
  if (user != nullptr) {
    output_ =
        dorv::bo(hw_context_, user, register_size("REG_3"), dorv::bo::host_only, memory_group(kernel_args_.output_arg));
  }
  const std::size_t view_size = user_buffer_mode() ? 4 : data_size;
  ++user_ptr_index_;
  // Every output lives in output_, whatever its register id says.
  return std::make_unique<DorvBuffer>(tensor, strides, output_, view_size, static_cast<std::size_t>(ddr_addr));
}

namespace {

const char* const kChange = "a change of the buffers of this KVU kernel runner";

}  // namespace

std::vector<std::unique_ptr<wesk::TensorBuffer>> KvuKernelRunner::create_inputs() {
  const JobTurn turn(job_turn(), kChange);
  return make_input_buffers();
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> KvuKernelRunner::create_outputs() {
  const JobTurn turn(job_turn(), kChange);
  return make_output_buffers();
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> KvuKernelRunner::make_input_buffers() {
  std::vector<std::unique_ptr<wesk::TensorBuffer>> buffers;
  user_ptr_index_ = 0;
  for (const tarq::Tensor* tensor : input_tensors_) buffers.push_back(make_input_tensor_buffer(tensor));
  return buffers;
}

std::vector<std::unique_ptr<wesk::TensorBuffer>> KvuKernelRunner::make_output_buffers() {
  std::vector<std::unique_ptr<wesk::TensorBuffer>> buffers;
  user_ptr_index_ = 0;
  for (const tarq::Tensor* tensor : output_tensors_) buffers.push_back(make_output_tensor_buffer(tensor));
  return buffers;
}

void KvuKernelRunner::adopt_user_ptrs(const std::vector<void*>& ptrs, bool inputs) {
  std::vector<void*>& stored = inputs ? user_input_ptrs_ : user_output_ptrs_;
  dorv::bo& buffer = inputs ? input_ : output_;
  std::vector<void*> previous_ptrs = std::exchange(stored, ptrs);
  const dorv::bo previous_buffer = buffer;
  try {
    auto made = inputs ? make_input_buffers() : make_output_buffers();
    (inputs ? input_buffers_ : output_buffers_) = std::move(made);
  } catch (...) {
    stored = std::move(previous_ptrs);
    buffer = previous_buffer;
    throw;
  }
  (inputs ? input_buffer_ptrs_ : output_buffer_ptrs_) =
      brelan::ai::vector_unique_ptr_get(inputs ? input_buffers_ : output_buffers_);
}

void KvuKernelRunner::set_input_ptrs(const std::vector<void*>& ptrs) {
  const JobTurn turn(job_turn(), kChange);
  if (ptrs.empty()) {
    user_input_ptrs_.clear();
    return;
  }
  if (!aligned_4k(ptrs[0])) throw std::runtime_error("User input pointer is not 4K aligned.");
  if (padNeeded_) throw std::runtime_error("Zero copy is not supported when padding is required.");
  // Only the first pointer is ever used: every input view lies in one user buffer.
  if (ptrs.size() >= 2) throw std::runtime_error("Zero copy mutilpul input is not supported.");
  adopt_user_ptrs(ptrs, true);
}

void KvuKernelRunner::set_output_ptrs(const std::vector<void*>& ptrs) {
  const JobTurn turn(job_turn(), kChange);
  if (ptrs.empty()) {
    user_output_ptrs_.clear();
    return;
  }
  if (!aligned_4k(ptrs[0])) throw std::runtime_error("User output pointer is not 4K aligned.");
  adopt_user_ptrs(ptrs, false);
  // The device addresses of output_ (and perhaps input_) changed.
  if (need_addr_patch_) repatch_control_packet();
}

std::uint32_t KvuKernelRunner::get_input_buffer_size() { return static_cast<std::uint32_t>(reg_id_to_size_["REG_2"]); }

std::uint32_t KvuKernelRunner::get_output_buffer_size() { return static_cast<std::uint32_t>(reg_id_to_size_["REG_3"]); }

namespace {

// The buffer object over the first host pointer; fast-PM runners keep every one (each
// runlist index may bind its own), others only the last.
dorv::bo* keep_user_bo(bool fast_pm, dorv::bo made, dorv::bo& last, std::vector<std::unique_ptr<dorv::bo>>& all) {
  if (fast_pm) {
    all.push_back(std::make_unique<dorv::bo>(std::move(made)));
    return all.back().get();
  }
  last = std::move(made);
  return &last;
}

dorv::bo* keep_sub_bo(bool fast_pm, dorv::bo made, dorv::bo& member, std::vector<std::unique_ptr<dorv::bo>>& all) {
  member = made;
  if (!fast_pm) return &member;
  all.push_back(std::make_unique<dorv::bo>(std::move(made)));
  return all.back().get();
}

}  // namespace

dorv::bo* KvuKernelRunner::create_input_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) {
  const JobTurn turn(job_turn(), kChange);
  if (ptrs.empty() || sizes.empty()) throw std::invalid_argument("Input pointers or sizes are empty.");
  dorv::bo made(hw_context_, ptrs[0], sizes[0], dorv::bo::host_only, memory_group(kernel_args_.input_arg));
  return keep_user_bo(fast_pm_mode(), std::move(made), user_input_bo_, user_input_bos_);
}

dorv::bo* KvuKernelRunner::create_output_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) {
  const JobTurn turn(job_turn(), kChange);
  if (ptrs.empty() || sizes.empty()) throw std::invalid_argument("Output pointers or sizes are empty.");
  dorv::bo made(hw_context_, ptrs[0], sizes[0], dorv::bo::host_only, memory_group(kernel_args_.output_arg));
  return keep_user_bo(fast_pm_mode(), std::move(made), user_output_bo_, user_output_bos_);
}

dorv::bo* KvuKernelRunner::create_input_sub_bo(dorv::bo* parent, size_t size, size_t offset) {
  const JobTurn turn(job_turn(), kChange);
  if (parent == nullptr) throw std::invalid_argument("Input parent BO is null.");
  return keep_sub_bo(fast_pm_mode(), dorv::bo(*parent, size, offset), input_, user_input_sub_bos_);
}

dorv::bo* KvuKernelRunner::create_output_sub_bo(dorv::bo* parent, size_t size, size_t offset) {
  const JobTurn turn(job_turn(), kChange);
  if (parent == nullptr) throw std::invalid_argument("Output parent BO is null.");
  dorv::bo* made = keep_sub_bo(fast_pm_mode(), dorv::bo(*parent, size, offset), output_, user_output_sub_bos_);
  repatch_control_packet();
  return made;
}

void KvuKernelRunner::sync_bos(dorv::bo* first, dorv::bo* second) {
  if (first == nullptr || (!fast_pm_mode() && second == nullptr)) {
    throw std::invalid_argument("sync_input_bo: a buffer object is null.");
  }
  first->sync(dorv::host_to_device, first->size(), 0);
  if (!fast_pm_mode()) second->sync(dorv::device_to_host, second->size(), 0);
}

void KvuKernelRunner::sync_bo_from_device(dorv::bo* bo) {
  if (bo == nullptr) throw std::invalid_argument("sync_output_bo: the buffer object is null.");
  bo->sync(dorv::device_to_host, bo->size(), 0);
}
