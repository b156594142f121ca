#pragma once

// KvuKernelRunner: runs one compiled child subgraph on the NPU through the device runtime.
// Every decision that shapes a runner is taken once, in the constructor: the control-code
// flow and with it the kernel, its argument layout and instruction buffers; the buffer
// objects of the input, output, intermediate, parameter and padded data; the inputs padded
// on the device and the outputs depadded on the host; superlayer record 0.
//
// The sources are split by area: KvuKernelRunner.cpp (construction, flows, kernel, release
// order), KvuKernelRunner_buffers.cpp (buffer objects, tensor buffers, user memory),
// KvuKernelRunner_patch.cpp (parameters, control packet, prepared runs, code register),
// KvuKernelRunner_pad.cpp (input pad and output depad set-up) and
// KvuKernelRunner_records.cpp (superlayer record 0, instruction buffers),
// KvuKernelRunner_superlayers.cpp (the superlayer records of the ELF flow and of debug
// mode), KvuKernelRunner_dump.cpp (debugging switches, buffer and tensor dumps),
// KvuKernelRunner_run.cpp (the run sequence, the device run, intermediate memory, trace
// events) and KvuKernelRunner_runlist.cpp (PDI partitions, runlists).

#include <cstddef>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dorv/dorv.h"
#include "graph-engine/kernel_runner.hpp"
#include "graph-engine/kernel_runners/utils/AlignUnalignDepadDynamic.hpp"
#include "graph-engine/kernel_runners/utils/AlignUnalignDynamic.hpp"
#include "graph-engine/kernel_runners/utils/FastPad.hpp"
#include "graph-engine/kernel_runners/utils/Profiler.hpp"
#include "tarq/attrs/attrs.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"
#include "tarq/tensor/tensor.h"
#include "wesk/runner/tensor_buffer.h"

namespace GraphEngine::internal {
// The runner's header, named by the errors that carry its path.
inline constexpr const char* kvu_runner_header = __FILE__;
}  // namespace GraphEngine::internal

// The device argument index of each buffer the kernel takes (-1: not bound).
struct KernelArgs {
  std::int32_t input_arg = 1;         // input_, register "REG_2"
  std::int32_t parameters_arg = 2;    // parameter_, register "REG_0"
  std::int32_t output_arg = 3;        // output_, register "REG_3"
  std::int32_t intermediate_arg = 4;  // intermediate_[0], register "REG_1"
  std::int32_t instructions_arg = 5;  // instruction buffer
  std::int32_t bo_mc_arg = 7;         // bo_mc_, the patched control packet

  friend bool operator==(const KernelArgs&, const KernelArgs&) = default;
};

// A tensor buffer over a view (sub-buffer) of one of the runner's buffer objects. Whatever
// the index, data() gives the view's first byte and its whole size. It never syncs: the
// runner syncs its buffer objects as a whole.
class BRELAN_EXPORT DorvBuffer : public wesk::TensorBuffer {
 public:
  // Throws the device runtime's error when [offset, offset + size) is not inside `parent`.
  DorvBuffer(const tarq::Tensor* tensor, const std::vector<int>& strides, const dorv::bo& parent, std::size_t size,
             std::size_t offset);
  ~DorvBuffer() override;

  std::pair<std::uint64_t, size_t> data(std::vector<int> idx) override;
  const dorv::bo& bo() const { return bo_; }
  const std::vector<std::int32_t>& strides() const { return strides_; }

 private:
  dorv::bo bo_;
  void* data_;
  std::uint64_t size_;
  std::vector<std::int32_t> strides_;
};

// What construction records about one input tensor for the device pad.
struct PadInfo {
  bool pad_needed = false;
  std::int64_t bytes_per_element = 0;
  dorv::bo sub_bo;                     // the padded tensor in input_ or output_
  std::int64_t pad_offset = 0;         // of the unpadded staging copy in pad_input_bo_
  GraphEngine::PadShape padded_shape;  // 4 or 5 extents, the last in bytes
  GraphEngine::PadSlices dst_slices;   // where the data lies in padded_shape
  std::vector<std::int32_t> pads;      // (before, after) per dimension of the tensor
  std::unique_ptr<Profiler> profiler;  // tag "PAD"
};

// How one strided output is compacted in place after a run.
struct DepadInfo {
  dorv::bo bo;                        // the runner's input_ or output_
  std::vector<std::int32_t> shapes;   // 4 or 5 extents, the last in bytes
  std::vector<std::int32_t> strides;  // byte strides
  std::int32_t offset = 0;            // "ddr_addr" in bo
  std::unique_ptr<GraphEngine::AlignUnalignDepadDynamic> align_unalign_depad;
  std::string name;
  std::unique_ptr<Profiler> profiler;  // tag "DEPAD"
};

// One tensor of a superlayer debug record.
struct SuperlayerTensor {
  std::string fusion_memory_status;
  std::uint32_t layer_index = 0;
  std::uint32_t reg_id = 255;  // 255: the tensor has none
  std::string name;            // its dump file name
  const tarq::Tensor* tensor = nullptr;
  std::uint64_t ddr_addr = 0;
};

// The debug record of one superlayer, or (record 0) of the whole subgraph.
struct SuperlayerInfo {
  std::string name;
  std::uint64_t workload = 0;
  std::int64_t depth = 0;
  std::string detail;  // left empty by the builders
  std::uint32_t instruction_words = 0;
  dorv::bo code_bo;
  std::vector<SuperlayerTensor> inputs;
  std::vector<SuperlayerTensor> outputs;
  std::unordered_map<std::string, dorv::module> modules;
  std::shared_ptr<dorv::kernel> kernel;
};

namespace GraphEngine {

// What every patched address field adds to a buffer's device address.
inline constexpr std::uint64_t kControlPacketAddressBias = 0x80000000ull;

// Refuses a control packet (its `byte_size` / 4 little-endian words at `packet`) when an
// operation's header or data words run past its words: std::runtime_error naming the
// operation's word index and the packet's word count. With `padded_operations` each
// operation starts at a multiple of 8 words.
BRELAN_EXPORT void check_control_packet(const void* packet, std::size_t byte_size, bool padded_operations);

// Adds the base of each address field's buffer type (0 input, 1 parameters, 2 output,
// 3 intermediate; other types add nothing) to the fields of the shim DMA buffer
// descriptors' address registers (0x1D008 + 32 k, k < 16), clearing the low two bits and
// keeping the upper 16 bits of the high word. The packet must be the unpatched one (the
// type bits are overwritten). Checks the packet first (check_control_packet) and changes
// nothing when it is refused. Returns 0.
BRELAN_EXPORT int patch_control_packet(std::uint64_t input_base, std::uint64_t parameter_base,
                                       std::uint64_t output_base, std::uint64_t intermediate_base, std::uint32_t* words,
                                       std::uint32_t byte_size, bool padded_operations);

// The register whose context type is "CODE": in "reg_id_to_context_type_v2" when the
// subgraph has it, else in "reg_id_to_context_type"; the smallest such key, or "".
BRELAN_EXPORT std::string find_code_register(const tarq::Subgraph* subgraph);

// How an input lies on the device: padded when its element count per item of the first
// dimension is below strides[0] (strides count elements); pads (before, after) per
// dimension, the after of dimension j >= 1 being strides[j-1] / strides[j] - shape[j]. A
// tensor without dimensions is not padded. Throws naming the tensor for fewer strides
// than dimensions, a first dimension of 0 or a stride of 0.
struct InputPad {
  bool padded = false;
  std::vector<std::int32_t> pads;
};
BRELAN_EXPORT InputPad input_pad(const std::string& name, const std::vector<int>& shape,
                                 const std::vector<std::int32_t>& strides);

// An output's layout for the depad: extended in front to 4 dimensions (extents of 1, strides
// of strides[0] x shape[0]) and in bytes (the last extent and every stride but the last
// times `bytes_per_element`). None for a tensor without dimensions: there is nothing to
// compact. Throws naming the tensor for no strides, a rank above 5, or figures beyond 32
// bits.
struct DepadLayout {
  std::vector<std::int32_t> shapes;
  std::vector<std::int32_t> strides;
};
BRELAN_EXPORT std::optional<DepadLayout> depad_layout(const std::string& name, const std::vector<int>& shape,
                                                      std::vector<std::int32_t> strides,
                                                      std::int64_t bytes_per_element);
// The dense row-major layout of 4 or 5 dimensions with a batch of 1 (strides[0] is not
// compared): nothing to compact.
BRELAN_EXPORT bool is_dense_layout(const DepadLayout& layout);
// Bytes a layout may touch from its first byte: up to its highest byte, and the image of
// strides[0] x shapes[0] bytes that the depad's vector loads stay inside. 0 for an empty
// layout, none for negative values or lists of different lengths.
BRELAN_EXPORT std::optional<std::int64_t> layout_extent(const std::vector<std::int32_t>& shapes,
                                                        const std::vector<std::int32_t>& strides);

// The text with every "/" and ":" replaced by "_", and ".bin" appended.
BRELAN_EXPORT std::string to_dump_file_name(const std::string& name);

// The file name of a tensor dump: the record's name with "/" replaced by "_" and its
// parenthesised groups removed (a group at the start, or right after a leading
// "subgraph_", keeps its content without the brackets).
BRELAN_EXPORT std::string strip_dump_name_groups(const std::string& name);

// The standard decimal text-to-int conversion with the library texts the tools expect:
// std::invalid_argument "invalid stoi argument", std::out_of_range "stoi argument out of
// range".
BRELAN_EXPORT int parse_stoi(const std::string& text);

// The layout conversions of tensor dumps. Each checks first that every byte it reads lies
// inside [src, src + src_size) and every byte it writes inside [dst, dst + dst_size); when
// that does not hold it changes nothing and returns false.
//
// "HCgWC8" to dense NHWC: shape N, H, W, C; strides s0..s4 in elements (batch, row,
// channel group, column, channel within the group); `groups` channel groups of
// `group_width` channels; `element_bytes` per element.
BRELAN_EXPORT bool unpack_hcgwc8(const void* src, std::size_t src_size, void* dst, std::size_t dst_size,
                                 const std::vector<int>& shape, const std::vector<std::int32_t>& stride, int groups,
                                 int group_width, int element_bytes);
// The "ddr_layout" regrouping: byte strides s0, s1, s2 and N batches; each s1-byte block is
// a table of 8-byte units written column by column.
BRELAN_EXPORT bool regroup_ddr_layout(const void* src, std::size_t src_size, void* dst, std::size_t dst_size,
                                      std::int64_t batches, const std::vector<std::int32_t>& stride);
// Compacts rows of `shape` lying at element strides `stride` (the last dimension dense)
// into dense order; `src` and `dst` may be the same buffer.
BRELAN_EXPORT bool depad_rows(const void* src, std::size_t src_size, void* dst, std::size_t dst_size,
                              const std::vector<int>& shape, const std::vector<std::int32_t>& stride,
                              std::int64_t element_bytes);

// The trace events of NPU executions: "kvu-runner" (which subgraph or superlayer goes to
// the NPU) and "kvu-controller" (state 1 when an execution starts, 0 when it has ended).
// Nothing while tracing is off or the class is unknown.
BRELAN_EXPORT void emit_runner_event(const char* class_name, const std::string& subgraph, int batch,
                                     std::uint64_t workload, std::uint64_t depth);
BRELAN_EXPORT void emit_controller_event(const char* class_name, int state, int device_core_idx, int hwconuter);

// Debug lines (DEBUG_GRAPH_RUNNER) with the process's working set, pagefile usage and
// peak working set in KB, after "<label>: " when the label is not empty; a WARNING
// "Failed to get memory size" when the figures cannot be read.
BRELAN_EXPORT void log_process_memory(const std::string& label);

// The slots of the runlist table of a hardware context: true where an entry exists
// (a test seam).
BRELAN_EXPORT std::vector<bool> runlist_slots_for_testing(const dorv::hw_context& context);

}  // namespace GraphEngine

struct KvuKernelRunnerPeer;

class BRELAN_EXPORT KvuKernelRunner : public KernelRunner {
 public:
  // Builds the runner or throws; nothing built so far survives a failure. Needs the runner
  // attributes "dorv_device", "dorv_kupabin", "dorv_hw_context" and (outside PDI mode)
  // "dorv_kernel", as default initialization leaves them. "rmm_lazy_initialization" true
  // is refused: this system has no RMM, so such a runner could never run.
  // Its jobs take turns (host_runner.hpp).
  KvuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs);
  ~KvuKernelRunner() override;

  std::vector<wesk::TensorBuffer*> get_inputs() override { return input_buffer_ptrs_; }
  std::vector<wesk::TensorBuffer*> get_outputs() override { return output_buffer_ptrs_; }
  int set_run_attrs(std::unique_ptr<tarq::Attrs>&) override { return 0; }

  // Zero copy of host memory. Input: only the first pointer is used, and it must be 4 KiB
  // aligned; two or more pointers, or any while inputs are padded, are refused. Output:
  // one pointer per output tensor, the first 4 KiB aligned; the control packet follows.
  // Checks come before anything is stored, and a refused or failed call leaves the runner
  // as it was. An empty list clears the user pointers. The host memory must hold the
  // register's whole size ("reg_id_to_size" of "REG_2" / "REG_3"): the buffer object over
  // it is made that large.
  void set_input_ptrs(const std::vector<void*>& ptrs) override;
  void set_output_ptrs(const std::vector<void*>& ptrs) override;
  // "reg_id_to_size" of "REG_2" / "REG_3" (0 when absent).
  std::uint32_t get_input_buffer_size() override;
  std::uint32_t get_output_buffer_size() override;
  // A buffer object over the first pointer with the first size, made in the runner's own
  // hardware context; input_ / output_ stay as they are. Fast-PM runners keep every one
  // made, others only the last. Empty lists: std::invalid_argument.
  dorv::bo* create_input_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) override;
  dorv::bo* create_output_bo(const std::vector<void*>& ptrs, std::vector<size_t> sizes) override;
  // input_ / output_ become a view of `parent`; a null parent: std::invalid_argument. The
  // output form rewrites the control packet.
  dorv::bo* create_input_sub_bo(dorv::bo* parent, size_t size, size_t offset) override;
  dorv::bo* create_output_sub_bo(dorv::bo* parent, size_t size, size_t offset) override;
  // The first buffer object to the device and (outside fast PM) the second from it.
  void sync_bos(dorv::bo* first, dorv::bo* second) override;
  void sync_bo_from_device(dorv::bo* bo) override;

  // One job, holding the runner's turn (a job of its own runner started inside it is
  // refused). A job cut off where its thread is not in this process any more (a forked
  // child) leaves device runs that never end and, at level 1, an intermediate buffer half
  // made: the next job makes them anew.
  void run(const Buffers& inputs, const Buffers& outputs) override;
  // One tensor buffer per input (output) tensor, each a view of the runner's buffer
  // objects; with user pointers set, input_ / output_ are made over them first.
  std::vector<std::unique_ptr<wesk::TensorBuffer>> create_inputs() override;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> create_outputs() override;
  std::string get_kernel_name() override { return "KVU_1x4"; }

  // Runlists: one table per hardware context, shared by the runners of that context. A
  // runner adds its prepared runs to the entry `index` of its own context; fast PM builds
  // an index again with the short instruction streams. Executing, submitting or waiting on
  // an index never built for the context: std::out_of_range. clear_runlists empties the
  // caller's context's table; a destroyed runner's entries are erased.
  void build_runlist(void* arg0, void* arg1, std::uint32_t index) override;
  void execute_runlist(std::uint32_t index) override;
  void clear_runlists() override;
  void submit_runlist(std::uint32_t index) override;
  void wait_runlist(std::uint32_t index) override;

 protected:
  friend struct KvuKernelRunnerPeer;

  // For runners built on this one whose own jobs may overlap (a run that reads nothing the
  // runner writes).
  KvuKernelRunner(Engine* engine, const tarq::Subgraph* subgraph, tarq::Attrs* attrs, JobSharing sharing);

  // ---- buffers and tensors (KvuKernelRunner_buffers.cpp)
  // A new buffer object for kernel argument `argument_index` (-1: a 4-byte placeholder);
  // `flags` is not consulted (host-only where flags apply).
  dorv::bo allocate_dorv_bo(std::size_t size, std::uint32_t flags, int argument_index);
  dorv::bo allocate_intermediate(std::size_t size);
  std::unique_ptr<wesk::TensorBuffer> make_input_tensor_buffer(const tarq::Tensor* tensor);
  std::unique_ptr<wesk::TensorBuffer> make_output_tensor_buffer(const tarq::Tensor* tensor);
  // create_inputs / create_outputs for a caller that holds the turn or builds the runner.
  std::vector<std::unique_ptr<wesk::TensorBuffer>> make_input_buffers();
  std::vector<std::unique_ptr<wesk::TensorBuffer>> make_output_buffers();
  // Stores the user pointers and makes the input (output) tensor buffers over them; a
  // failure puts the pointers and input_ (output_) back as they were.
  void adopt_user_ptrs(const std::vector<void*>& ptrs, bool inputs);
  bool user_buffer_mode() const;
  bool fast_pm_mode() const { return has_fast_pm_mc_code_offset_; }
  std::uint32_t memory_group(int argument_index) const;
  // The byte size of a register in "reg_id_to_size"; an absent key is entered as 0.
  std::size_t register_size(const std::string& reg);

  // ---- parameters, control packet, prepared runs (KvuKernelRunner_patch.cpp)
  void load_parameters();
  void repatch_control_packet();
  void init_run_obj_patch();
  // The packet lives in bo_mc_ only when bo_mc_ was made for it.
  bool packet_in_bo_mc() const;
  bool padded_operations() const;
  // Writes the unpatched packet into `packet` (bo_mc_, or a runlist index's own), patches
  // it for the current buffers and syncs it to the device.
  void write_patched_packet(dorv::bo& packet);

  // ---- pad and depad (KvuKernelRunner_pad.cpp)
  void analyse_pads();
  void layout_inputs();
  void setup_output_depad();
  // Compacts the record's tensor in place in its buffer object's host view.
  void apply_depad(const DepadInfo& record) const;

  // ---- records and instruction buffers (KvuKernelRunner_records.cpp)
  void build_record_zero();
  void create_instruction_buffers();
  // Refuses, naming "bo_sram", a piece [offset, offset + size) that does not fit in it.
  void check_fits_bo_sram(std::uint64_t offset, std::uint64_t size) const;

  // ---- run sequence (KvuKernelRunner_run.cpp)
  // Executes one prepared run and waits for it. A failure goes to the run-failure
  // handler; when that returns, std::runtime_error "KVU run failed: ...".
  void device_run(dorv::run& run, dorv::bo& instructions, std::int32_t instruction_words,
                  const std::string& layer_name);
  void run_pdi(std::size_t pdi);
  // Stops the process (the fatal "KVU timeout: " line) or returns, by ENABLE_ML_DEBUG and
  // ZOLT_DISABLE_ML_DEBUG_HANG.
  void handle_run_failure(const std::exception& error, const std::string& layer_name);
  // Level 1: a new intermediate buffer when there is none; a failed allocation leaves none.
  void allocate_run_intermediate();
  void dynamic_memory_deallocation();
  // Whether `address` lies in the host memory of one of the runner's buffer objects (a
  // view such as create_inputs / create_outputs make).
  bool owns_host_memory(std::uint64_t address) const;
  // Unpadded inputs that are not views go to their "ddr_addr"; outputs that are not views
  // receive the dense results.
  void copy_inputs_in(const Buffers& inputs);
  void copy_outputs_out(const Buffers& outputs);
  // The phases of one job, under the turn.
  void run_phases(const Buffers& inputs, const Buffers& outputs);
  // Makes anew what a job cut off half way leaves: the prepared runs, level 1's
  // intermediate buffer.
  void renew_after_lost_job();

  // ---- PDI partitions and runlists (KvuKernelRunner_runlist.cpp)
  struct PdiContext {
    bool found = false;
    std::uint64_t instruction_total = 0;
  };
  void init_pdi_partition(const tarq::Subgraph* child, PdiContext& context);
  // The 32 KiB-rounded slices of instruction_bo_, one per partition.
  void create_pdi_instruction_slices();
  // The control packet of a fast-PM runlist index: its own copy patched for the current
  // buffers, or bo_mc_.
  dorv::bo fast_pm_control_packet(std::uint32_t index);
  void erase_own_runlist_entries() noexcept;

  // ---- dumps (KvuKernelRunner_dump.cpp)
  void read_debug_switches();
  void setup_dump_folder();
  void dump_input_buffer();
  void dump_intermediate_buffer();
  void dump_output_buffer();
  // The whole-buffer image of `bo` in the dump folder's `file`; `what` names it in the log.
  void dump_whole_buffer(const dorv::bo* bo, const char* file, const char* what);
  void dump_superlayer_tensor(SuperlayerTensor record, int kind);
  // The buffer object of a register id (1 intermediate, 2 input, 3 output), or none.
  const dorv::bo* buffer_of_register(std::uint32_t reg_id) const;
  // Depads the tensor's data in the dump buffer in place (or from src to dst, both of
  // `size` bytes); warns and leaves the bytes for a first extent other than 1.
  void depad(const tarq::Tensor* tensor, const void* src, void* dst, std::size_t size);

  // ---- superlayer records (KvuKernelRunner_superlayers.cpp)
  void build_superlayer_lists();
  void build_elf_superlayers(std::uint64_t start_offset);
  void build_op_fallback_records();
  void build_debug_superlayers(std::uint64_t start_offset);
  void add_superlayer_info(int pdi, const tarq::Subgraph* kvu_subgraph, const tarq::Subgraph* superlayer,
                           dorv::hw_context& hw_context, dorv::kernel& kernel, int sram_offset, int input_base,
                           int output_base);

  // ---- construction steps (KvuKernelRunner.cpp)
  void read_flow();
  void init_kernel();
  void create_device_buffers();

  tarq::Attrs* attrs_ = nullptr;
  // The device objects of the runner's attributes; the registry owns the first two. The
  // runner keeps its own handle of its hardware context: buffer objects over host memory
  // and control packets are made in it.
  dorv::device* device_ = nullptr;
  dorv::kupabin* kupabin_ = nullptr;
  dorv::hw_context hw_context_;

  std::string work_mode_ = "normal";
  bool rmm_lazy_initialization_ = false;
  std::int32_t mem_reduce_ = 0;
  bool elf_flow_ = false;
  bool full_elf_flow_ = false;
  std::int32_t elf_flow_kind_ = 0;  // 0: X1, 1: X2 (with elf_flow_)
  KernelArgs kernel_args_;
  std::vector<char> ctrl_code_;
  std::map<std::string, dorv::module> modules_;
  std::string kernel_name_;
  std::vector<dorv::kernel> kernels_;
  std::vector<dorv::kernel> pdi_kernels_;
  std::int32_t pdi_count_ = 0;
  bool en_pdi_ = false;
  std::vector<std::vector<char>> mc_codes_;
  std::vector<std::uint32_t> mc_code_words_;
  std::uint64_t instruction_total_ = 0;  // bytes of all instruction streams
  std::uint64_t fast_pm_mc_code_offset_ = 0;
  bool has_fast_pm_mc_code_offset_ = false;
  dorv::bo instruction_bo_;
  std::vector<dorv::bo> instruction_bos_;
  std::vector<dorv::bo> fast_pm_instruction_bos_;
  std::vector<dorv::run> runs_;
  // Fast PM: per runlist index, the runs made for it and its patched control packets.
  std::vector<std::vector<dorv::run>> fast_pm_runs_;
  std::vector<std::vector<dorv::bo>> fast_pm_control_bos_;
  std::string regid_addr_patch_;
  std::vector<char> shim_dma_buffer_;
  bool need_addr_patch_ = false;
  dorv::bo parameter_;
  dorv::bo bo_mc_;
  std::int32_t num_args_ = 0;
  std::map<std::string, std::int32_t> reg_id_to_size_;
  dorv::bo input_;
  dorv::bo output_;
  std::vector<dorv::bo> intermediate_;
  std::int32_t intermediate_size_ = 0;
  bool padNeeded_ = false;
  std::map<std::string, PadInfo> pad_infos_;
  std::int64_t pad_total_size_ = 0;
  dorv::bo pad_input_bo_;
  std::map<std::string, std::unique_ptr<GraphEngine::AlignUnalignDynamic>> align_unalign_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> input_buffers_;
  std::vector<std::unique_ptr<wesk::TensorBuffer>> output_buffers_;
  std::vector<wesk::TensorBuffer*> input_buffer_ptrs_;
  std::vector<wesk::TensorBuffer*> output_buffer_ptrs_;
  bool bypass_cpu_ = false;
  std::vector<DepadInfo> depad_infos_;
  std::vector<std::unique_ptr<Profiler>> kernel_profilers_;
  // Debugging switches and the dump folder (root joined with dump_name_).
  bool debug_mode_ = false;
  bool dump_mode_ = false;
  bool dump_bo_mode_ = false;
  std::string dump_name_;
  std::filesystem::path dump_folder_;
  bool enable_ddr_memory_planner_ = true;
  std::vector<std::vector<SuperlayerInfo>> dbg_layers_;

  // User memory (zero copy) and buffer objects made over host memory.
  std::vector<void*> user_input_ptrs_;
  std::vector<void*> user_output_ptrs_;
  dorv::bo user_input_bo_;
  dorv::bo user_output_bo_;
  std::vector<std::unique_ptr<dorv::bo>> user_input_bos_;
  std::vector<std::unique_ptr<dorv::bo>> user_output_bos_;
  std::vector<std::unique_ptr<dorv::bo>> user_input_sub_bos_;
  std::vector<std::unique_ptr<dorv::bo>> user_output_sub_bos_;
  // Index of the next user pointer while tensor buffers are made.
  std::size_t user_ptr_index_ = 0;
  // Whether a job is under way (read and written under the turn). Found set when a job
  // takes the turn: the last job's thread is gone (a forked child).
  bool job_under_way_ = false;
};
