// KvuKernelRunner: construction in its order of steps, the control-code flows, the kernel,
// and the release order.

#include "graph-engine/KvuKernelRunner.hpp"

#include <utility>

#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"
#include "graph-engine/control_code.hpp"
#include "graph-engine/dorv_context.hpp"
#include "graph-engine/kernel_creation.hpp"
#include "graph-engine/kupabin_location.hpp"

using brelan::ai::tracelogging::Trace;
using GraphEngine::internal::attrs_attr_or;
using GraphEngine::internal::attrs_flag;
using GraphEngine::internal::subgraph_attr_or;
using GraphEngine::internal::subgraph_flag;

// Leaves everything to the protected constructor and fixes the sharing mode, so both ways of
// building a runner go through the same steps.
KvuKernelRunner::KvuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs)
    : KvuKernelRunner(engine, subgraph, attrs, JobSharing::kTakeTurns) {}

// The steps depend on each other: the flow fills modules_ and kernel_args_, the kernel is made
// from them, the buffer objects follow, and the tensor buffers come after the buffer objects they
// are views of. A throw part way destroys the members already built, so no half-built runner
// remains.
KvuKernelRunner::KvuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs,
                                 JobSharing sharing)
    : KernelRunner(engine, subgraph, sharing), attrs_(attrs) {
  // Device handles; a null one counts as missing.
  const auto no_metadata = [attrs] {
    Trace("KvuKernelRunner::KvuKernelRunner throw, attrs = ") << static_cast<const void*>(attrs);
    throw std::runtime_error("KvuKernelRunner cannot access metadata from attrs.");
  };
  // A null attrs answers false for each name, so it ends in the same metadata error instead of
  // being dereferenced.
  const auto has_handle = [attrs](const char* name) { return attrs != nullptr && attrs->has_attr(name); };
  if (!has_handle("dorv_device") || !has_handle("dorv_kupabin") || !has_handle("dorv_hw_context")) no_metadata();
  device_ = attrs->get_attr<dorv::device*>("dorv_device");
  kupabin_ = attrs->get_attr<dorv::kupabin*>("dorv_kupabin");
  dorv::hw_context* context = attrs->get_attr<dorv::hw_context*>("dorv_hw_context");
  // An attribute can be present and still hold a null pointer, so the values are tested again
  // before the context is dereferenced below.
  if (device_ == nullptr || kupabin_ == nullptr || context == nullptr) no_metadata();
  hw_context_ = *context;

  // Modes.
  work_mode_ = attrs_attr_or<std::string>(attrs, "work_mode", "normal");
  KVU_LOG << "work mode: " << work_mode_;
  rmm_lazy_initialization_ = attrs_flag(attrs, "rmm_lazy_initialization");
  // Without RMM every allocation of such a runner is refused, so it could never run.
  if (rmm_lazy_initialization_) {
    KVU_THROW_LOCATED(std::runtime_error, "RMM not enabled but rmm_lazy_initialization_ is true");
  }
  // A value other than 1 counts as 0, so later code has two levels to tell apart: 2 or -1 in the
  // attribute gives 0.
  mem_reduce_ = attrs_attr_or<std::int32_t>(attrs, "mem_reduce", 0) == 1 ? 1 : 0;
  elf_flow_ = subgraph_flag(subgraph, "enable_txn_elf");
  KVU_LOG << "rmm_lazy_initialization: " << rmm_lazy_initialization_;
  KVU_LOG << "elf_flow: " << elf_flow_;
  // One of three sources is enough: the subgraph, the runner attributes or the environment
  // variable. The variable counts only when it is exactly "1"; "true" leaves the flow off.
  full_elf_flow_ = subgraph_flag(subgraph, "enable_full_elf") || attrs_flag(attrs, "enable_full_elf") ||
                   GraphEngine::get_env_or_default("ZOLT_WESK_ENABLE_FULL_ELF", "") == "1";
  KVU_LOG << "full_elf_flow: " << full_elf_flow_;

  // Must come before init_kernel, which looks up the module stored here, and before
  // create_device_buffers, which uses the argument indices set here.
  if (elf_flow_) read_flow();

  read_debug_switches();

  en_pdi_ = GraphEngine::is_pdi_enabled(subgraph, attrs);
  KVU_LOG << "en_pdi: " << en_pdi_;
  // init_kernel assigns kernels_[0] by index, so the slot has to exist first.
  kernels_.resize(1);
  init_kernel();

  // The first kernel needs no swap: outside PDI mode pdi_count_ is 1 here and the line reports 0.
  Trace("Total number of PM swaps: ") << pdi_count_ - 1 << ", graph-runner: " << static_cast<const void*>(this);
  DorvContext::GetInstance();
  setup_dump_folder();

  regid_addr_patch_ = GraphEngine::find_code_register(subgraph);
  KVU_LOG << " KVU runner regid_addr_patch_: " << regid_addr_patch_;
  load_parameters();

  // Has to run before create_device_buffers, which reads padNeeded_ to refuse padding together
  // with user memory.
  analyse_pads();
  KVU_LOG << " KVU runner pad: " << padNeeded_;

  create_device_buffers();
  layout_inputs();
  build_record_zero();
  build_superlayer_lists();
  create_instruction_buffers();

  // In user-buffer mode input_ and output_ are 4-byte placeholders at this point, too small to
  // hold tensor views, so the tensor buffers are not made here.
  if (!user_buffer_mode()) {
    input_buffers_ = make_input_buffers();
    output_buffers_ = make_output_buffers();
    // The pointer lists only borrow from the owning vectors, so they have to be rebuilt whenever
    // those vectors are replaced.
    input_buffer_ptrs_ = brelan::ai::vector_unique_ptr_get(input_buffers_);
    output_buffer_ptrs_ = brelan::ai::vector_unique_ptr_get(output_buffers_);
  }

  bypass_cpu_ = attrs_flag(attrs, "bypass_cpu");
  if (!bypass_cpu_) setup_output_depad();

  // At level 1 create_device_buffers leaves intermediate_ empty, so the runs are not prepared
  // during construction.
  if (mem_reduce_ == 0) init_run_obj_patch();
}

// The control-code flow of a transaction-ELF subgraph: X1, or X2 with the transaction ELF
// ("txn_elf", indices shifted by 3) or the plain ELF ("elf").
void KvuKernelRunner::read_flow() {
  const tarq::Subgraph* sg = subgraph_;
  const std::string version = subgraph_attr_or<std::string>(sg, "mc_version", "");
  const bool has_mc_code = sg->has_attr("mc_code");
  const auto no_flow = [] {
    KVU_THROW("KvuKernelRunner cannot access elf from attrs: mc_code_elf(X1) or ctrl_elf(X2)");
  };

  // "mc_code_elf" decides before the version does: a subgraph that has it takes X1 even when
  // "mc_version" is "elf" or "txn_elf". X1 leaves kernel_args_ at its defaults.
  if (sg->has_attr("mc_code_elf") || version == "txn_elf_x1") {
    // With version "txn_elf_x1" and both attributes present, "mc_code" is the one used.
    if (version == "txn_elf_x1" && has_mc_code) {
      KVU_LOG << "KVU runner create elf flow with X1 using mc_code";
      ctrl_code_ = sg->get_attr<std::vector<char>>("mc_code");
    } else {
      if (!sg->has_attr("mc_code_elf")) no_flow();
      KVU_LOG << "KVU runner create elf flow with X1 using mc_code_elf";
      ctrl_code_ = sg->get_attr<std::vector<char>>("mc_code_elf");
    }
    KVU_LOG << "KVU runner create elf flow with X1";
    elf_flow_kind_ = 0;
  } else if (has_mc_code && (version == "txn_elf" || version == "elf")) {
    const bool transaction = version == "txn_elf";
    ctrl_code_ = GraphEngine::internal::inflate_unless_elf(sg->get_attr<std::vector<char>>("mc_code"));
    if (!sg->has_attr("reg_id_to_dorv_id"))
      KVU_THROW("KvuKernelRunner cannot access kernel args from attrs: kernel_args");
    const auto ids = sg->get_attr<std::map<std::string, std::int32_t>>("reg_id_to_dorv_id");
    // All four registers are checked before kernel_args_ is touched, so the at() in the lambda
    // below cannot miss and a refusal leaves the indices unchanged.
    for (const char* reg : {"REG_2", "REG_0", "REG_3", "REG_1"}) {
      if (ids.count(reg) == 0) KVU_THROW("KvuKernelRunner cannot access dorv_id from attrs: kernel_args");
    }
    // The transaction ELF counts its buffer arguments after three fixed ones.
    const auto index = [&](const char* reg) {
      // With "txn_elf" an id of 1 becomes 4, while with "elf" it stays 1. A negative id means the
      // buffer is not bound and is kept as it is, since shifting -1 would turn it into the valid
      // index 2.
      const std::int32_t id = ids.at(reg);
      return transaction && id >= 0 ? id + 3 : id;
    };
    kernel_args_.input_arg = index("REG_2");
    kernel_args_.parameters_arg = index("REG_0");
    kernel_args_.output_arg = index("REG_3");
    kernel_args_.intermediate_arg = index("REG_1");
    // These two indices are the same for both X2 forms and are not shifted; they replace the
    // defaults 5 and 7.
    kernel_args_.instructions_arg = 6;
    kernel_args_.bo_mc_arg = 0;
    elf_flow_kind_ = 1;
    KVU_LOG << (transaction ? "KVU runner create elf flow with X2_nuv1.6" : "KVU runner create elf flow with X2");
    KVU_LOG << "KVU runner create initialize with kernel args: input_arg: " << kernel_args_.input_arg
            << ", parameters_arg: " << kernel_args_.parameters_arg << ", output_arg: " << kernel_args_.output_arg
            << ", intermediate_arg: " << kernel_args_.intermediate_arg
            << ", instructions_arg: " << kernel_args_.instructions_arg << ", bo_mc_arg: " << kernel_args_.bo_mc_arg;
  } else {
    no_flow();
  }

  // The runner keeps only the module; the ELF bytes are given back.
  if (!full_elf_flow_) {
    // The key is the subgraph's name, and init_kernel looks the module up under the same name.
    modules_[sg->get_name()] = dorv::module(GraphEngine::internal::elf_from_bytes(ctrl_code_));
    // Swapping with an empty vector frees the storage, which clear() would keep. In the full ELF
    // flow the bytes stay in ctrl_code_ and no module is stored.
    std::vector<char>().swap(ctrl_code_);
  }
}

// The runner's kernel and its instruction stream (outside PDI mode).
void KvuKernelRunner::init_kernel() {
  // PDI mode returns from this block, so the "dorv_kernel" attribute is not required there.
  if (en_pdi_) {
    // PDI partitions: each child of type "PDI" brings its kernel and instruction stream.
    PdiContext context;
    // One context goes through all the children, gathering whether a partition was found and the
    // instruction total.
    for (const tarq::Subgraph* child : subgraph_->children_topological_sort()) init_pdi_partition(child, context);
    if (!context.found) KVU_THROW("Couldn't find PDI subgraph that contains mc_code ");
    instruction_total_ = context.instruction_total;
    return;
  }
  // Presence is required in each of the three flows below, but only the full ELF flow reads the
  // value.
  if (!attrs_->has_attr("dorv_kernel")) {
    Trace("KvuKernelRunner::KvuKernelRunner throw, attrs = ") << static_cast<const void*>(attrs_);
    KVU_THROW("KvuKernelRunner cannot access kernel metadata from attrs: dorv_kernel or dorv_elf_kernel");
  }
  kernel_name_ = full_elf_flow_ ? "KVU" : GraphEngine::find_kvu_kernel_name(*kupabin_);
  KVU_LOG << "KVU runner create initialize";
  dorv::kernel kernel;
  if (!elf_flow_) {
    std::vector<char> code = GraphEngine::internal::required_subgraph_attr<std::vector<char>>(subgraph_, "mc_code");
    if (subgraph_->has_attr("fast_pm_mc_code_offset")) {
      // The attribute's presence, not its value, turns fast PM on, so an offset of 0 still counts.
      fast_pm_mc_code_offset_ = subgraph_->get_attr<std::uint64_t>("fast_pm_mc_code_offset");
      has_fast_pm_mc_code_offset_ = true;
    }
    instruction_total_ = code.size();
    // The size is taken before the move below empties the vector. It is kept in 4-byte words, so
    // 4096 bytes give 1024, while instruction_total_ stays in bytes.
    mc_code_words_.push_back(static_cast<std::uint32_t>(code.size() / 4));
    mc_codes_.push_back(std::move(code));
    kernel = dorv::kernel(hw_context_, kernel_name_);
  } else if (full_elf_flow_) {
    const dorv::kernel* given = attrs_->get_attr<dorv::kernel*>("dorv_kernel");
    if (given == nullptr) {
      KVU_THROW("KvuKernelRunner cannot access kernel metadata from attrs: dorv_kernel or dorv_elf_kernel");
    }
    kernel = *given;
  } else {
    kernel = dorv::ext::kernel(hw_context_, modules_.at(subgraph_->get_name()), kernel_name_);
  }
  kernels_[0] = kernel;
  pdi_kernels_.push_back(kernel);
  ++pdi_count_;
}

// Register sizes, then the input, intermediate and output buffer objects.
void KvuKernelRunner::create_device_buffers() {
  if (!subgraph_->has_attr("reg_id_to_size")) KVU_THROW("KvuKernelRunner cannot access reg_id_to_size from subgraph");
  reg_id_to_size_ = subgraph_->get_attr<std::map<std::string, std::int32_t>>("reg_id_to_size");

  if (user_buffer_mode()) {
    // The placeholder made below has no room for padded data, so this combination is refused
    // before a buffer is allocated.
    if (padNeeded_) throw std::runtime_error("Pad is not supported in user_input_output_ptr or user_sub_bo mode");
    input_ = dorv::ext::bo(hw_context_, 4, dorv::ext::bo::read_only);
  } else if (full_elf_flow_) {
    input_ = dorv::ext::bo(*device_, register_size("REG_2"), dorv::ext::bo::read_only);
  } else {
    input_ = dorv::ext::bo(hw_context_, register_size("REG_2"), dorv::ext::bo::read_only);
  }
  KVU_LOG << " KVU runner input size: " << reg_id_to_size_["REG_2"] << " " << input_.size();

  intermediate_size_ = reg_id_to_size_.count("REG_1") != 0 ? reg_id_to_size_.at("REG_1") : 0;
  // A missing, zero or negative size becomes 0x100000 bytes, which is 1 MiB.
  if (intermediate_size_ < 1) intermediate_size_ = 0x100000;
  // Comes after the default so that the flag wins: such a subgraph gets 4 bytes even when "REG_1"
  // names a larger size.
  if (subgraph_flag(subgraph_, "workspace_buffer_not_required")) intermediate_size_ = 4;
  KVU_LOG << " KVU runner intermediate size: " << intermediate_size_;
  // At level 1 only the size is recorded here; the buffer itself is made for a run.
  if (mem_reduce_ == 0) {
    if (intermediate_.empty()) {
      intermediate_.resize(1);
      KVU_LOG << " KVU runner allocate intermediate buffer, inter_arg: " << kernel_args_.intermediate_arg;
    }
    intermediate_[0] = allocate_intermediate(static_cast<std::size_t>(intermediate_size_));
  }

  KVU_LOG << " KVU runner create output buffer";
  if (user_buffer_mode()) {
    output_ = dorv::bo(hw_context_, 4, dorv::bo::host_only, memory_group(kernel_args_.output_arg));
  } else if (full_elf_flow_) {
    output_ = dorv::ext::bo(*device_, register_size("REG_3"));
  } else {
    output_ = dorv::bo(hw_context_, register_size("REG_3"), dorv::bo::host_only, memory_group(kernel_args_.output_arg));
  }
  KVU_LOG << " KVU runner output buffer address: " << output_.address();
}

KvuKernelRunner::~KvuKernelRunner() {
  // Stays first, because everything below takes away objects that a job works with.
  end_jobs();
  Trace("KvuKernelRunner::~KvuKernelRunner");
  // Runlists that refer to this runner's runs go first.
  erase_own_runlist_entries();
  // The fast-PM runs go before the control packets that were made for them.
  fast_pm_runs_.clear();
  fast_pm_control_bos_.clear();
  // Views before the buffer objects they lie in: profilers, pad and depad objects, the
  // user-memory buffers, the tensor buffers, then the runner's own buffer objects.
  kernel_profilers_.clear();
  align_unalign_.clear();
  depad_infos_.clear();
  user_output_sub_bos_.clear();
  user_input_sub_bos_.clear();
  user_output_bos_.clear();
  user_input_bos_.clear();
  user_output_bo_ = dorv::bo();
  user_input_bo_ = dorv::bo();
  reg_id_to_size_.clear();
  user_output_ptrs_.clear();
  user_input_ptrs_.clear();
  dbg_layers_.clear();
  // The borrowed pointers go before the tensor buffers they point to, so they never dangle.
  output_buffer_ptrs_.clear();
  input_buffer_ptrs_.clear();
  output_buffers_.clear();
  input_buffers_.clear();

  // Each record can hold a sub-buffer of input_ or output_, so the records are dropped before
  // those two are reset.
  pad_infos_.clear();
  pad_input_bo_ = dorv::bo();
  modules_.clear();
  mc_code_words_.clear();
  // Needed explicitly: members are destroyed in reverse order of declaration, and input_, output_
  // and parameter_ are declared after runs_, so without this line they would go before the runs.
  runs_.clear();
  mc_codes_.clear();
  fast_pm_instruction_bos_.clear();
  instruction_bos_.clear();
  ctrl_code_.clear();
  output_ = dorv::bo();
  input_ = dorv::bo();
  intermediate_.clear();
  bo_mc_ = dorv::bo();
  parameter_ = dorv::bo();
  // Members not reset here go after the body, in reverse order of declaration, so kernels_ is
  // destroyed before hw_context_.
  instruction_bo_ = dorv::bo();
}
