// KvuKernelRunner: PDI partitions (their kernels, instruction streams and instruction
// slices) and the runlists built from the prepared runs.

#include <chrono>
#include <map>
#include <mutex>
#include <set>

#include "graph-engine/KvuKernelRunner.hpp"
#include "graph-engine/KvuKernelRunner_internal.hpp"
#include "graph-engine/attr_access.hpp"
#include "graph-engine/fork_locks.hpp"
#include "graph-engine/kupabin_location.hpp"

using brelan::ai::tracelogging::Trace;

namespace {

// Gathers the PDI partitions of a subgraph into kernels and instruction streams, cuts the
// instruction buffer into slices for them, and strings the prepared runs into runlists that can be
// executed by index. init_pdi_partition must have seen the partitions before
// create_pdi_instruction_slices lays their code out, and build_runlist needs those slices, since
// the i-th run takes the i-th slice and word count. Runlists live in one process-wide table behind
// a mutex, keyed by hardware context, so several runners can add runs to the same index. Each
// entry remembers its contributors so that a runner can withdraw the entries it had a part in.
constexpr std::uint64_t kPdiSlice = 0x8000;  // PDI instruction streams take 32 KiB slices

std::uint64_t round_to_slice(std::uint64_t size) { return (size + kPdiSlice - 1) / kPdiSlice * kPdiSlice; }

struct RunlistEntry {
  dorv::runlist runlist;
  bool built = false;
  // The runners whose runs the runlist refers to: the entry goes with the first of them.
  std::set<const KvuKernelRunner*> contributors;
};

using RunlistTable = std::vector<std::unique_ptr<RunlistEntry>>;

// One table per hardware context (its native handle): runs of one context never join a
// runlist of another.
struct Runlists {
  std::mutex mutex;
  std::map<const void*, RunlistTable> tables;
};

// Made while the library loads and never destroyed: its lock, held for a few steps, is held
// across a fork.
Runlists& runlists() {
  static auto& r = *new Runlists;
  return r;
}

// The initializer forces the table into existence at load time and registers its mutex for forks;
// the comma expression exists to give the constant a value.
[[maybe_unused]] const bool g_runlists_held_across_fork =
    (platform::os::hold_across_fork(runlists().mutex, GraphEngine::internal::kTablesForkLockOrder), true);

// Two cases count as missing: an index past the end, and an empty slot left by a resize or by
// erase_own_runlist_entries.
RunlistEntry& built_entry(const RunlistTable& table, std::uint32_t index) {
  if (index >= table.size() || !table[index]) {
    throw std::out_of_range("runlist index " + std::to_string(index) + " was never built");
  }
  return *table[index];
}

// Looks the context up with find, so a mere query creates no table; an unknown context is read as
// an empty table and ends in the same out_of_range. The lock covers the lookup alone, so execute
// and wait run without it. Entries sit behind unique_ptr, so a growing table does not move them.
RunlistEntry& entry_of(const dorv::hw_context& context, std::uint32_t index) {
  Runlists& r = runlists();
  std::lock_guard<std::mutex> lock(r.mutex);
  static const RunlistTable none;
  const auto table = r.tables.find(context.native_handle());
  return built_entry(table != r.tables.end() ? table->second : none, index);
}

}  // namespace

std::vector<bool> GraphEngine::runlist_slots_for_testing(const dorv::hw_context& context) {
  Runlists& r = runlists();
  std::lock_guard<std::mutex> lock(r.mutex);
  std::vector<bool> slots;
  const auto table = r.tables.find(context.native_handle());
  if (table == r.tables.end()) return slots;
  for (const auto& entry : table->second) slots.push_back(entry != nullptr);
  return slots;
}

// ---- PDI partitions

void KvuKernelRunner::init_pdi_partition(const tarq::Subgraph* child, PdiContext& context) {
  if (!GraphEngine::internal::subgraph_string_is(child, "type", "PDI")) return;
  // Set before the code is examined: a partition with empty code still counts as found, though it
  // adds no kernel, stream or word count.
  context.found = true;
  if (!child->has_attr("mc_code")) KVU_THROW("PDI subgraph missing mc_code: " << child->get_name());
  std::vector<char> code = child->get_attr<std::vector<char>>("mc_code");
  if (code.empty()) return;
  // Taken before the code is moved away below. Instructions are counted in 4-byte words, so 10000
  // bytes give 2500.
  const auto words = static_cast<std::uint32_t>(code.size() / 4);
  if (!child->has_attr("name")) KVU_THROW("PDI subgraph missing name attribute: " << child->get_name());
  const std::string key = child->get_name() + "_" + child->get_attr<std::string>("name");
  KVU_LOG << "KVU runner create pdi initialize: " << key;
  // A missing attribute and a stored null pointer both end in the throw below.
  const dorv::kernel* kernel = attrs_->has_attr(key) ? attrs_->get_attr<dorv::kernel*>(key) : nullptr;
  if (kernel == nullptr) {
    Trace("KvuKernelRunner::KvuKernelRunner throw, attrs = ") << static_cast<const void*>(attrs_);
    KVU_THROW("KvuKernelRunner cannot access kernel metadata from attrs: " << key);
  }
  ++pdi_count_;
  kernel_name_ = GraphEngine::find_kvu_kernel_name(*kupabin_);
  // PDI mode excludes the transaction-ELF flow, so every partition brings its stream.
  kernels_[0] = *kernel;
  // pdi_kernels_, mc_codes_ and mc_code_words_ grow together, so one index means the same
  // partition in all three. kernels_[0], by contrast, is overwritten each time and ends up as the
  // last partition's kernel.
  pdi_kernels_.push_back(*kernel);
  context.instruction_total += round_to_slice(code.size());
  mc_codes_.push_back(std::move(code));
  mc_code_words_.push_back(words);
}

void KvuKernelRunner::create_pdi_instruction_slices() {
  const bool shared = attrs_->has_attr("bo_sram");
  // Slices start at bo_offset when the buffer is shared, otherwise at 0.
  std::uint64_t offset = shared && attrs_->has_attr("bo_offset") ? attrs_->get_attr<std::uint64_t>("bo_offset") : 0;
  if (elf_flow_) return;
  for (const std::vector<char>& code : mc_codes_) {
    const std::uint64_t slice = round_to_slice(code.size());
    if (shared) check_fits_bo_sram(offset, slice);
    dorv::bo part(instruction_bo_, static_cast<std::size_t>(slice), static_cast<std::size_t>(offset));
    KVU_LOG << " KVU runner pdi instruction, bo address: " << part.address() << ",  bo size: " << part.size();
    // Just the code's own bytes are written, but the whole slice is synced. With streams of 40000
    // and 100 bytes from offset 0, the slices take 65536 and 32768 bytes, the second starts at
    // 65536, and the offset ends at 98304.
    part.write(code.data(), code.size(), 0);
    part.sync(dorv::host_to_device, part.size(), 0);
    instruction_bos_.push_back(std::move(part));
    offset += slice;
  }
  // Publishes the first free offset, so the next user of the shared buffer starts behind these
  // slices.
  if (shared) attrs_->set_attr("bo_offset", offset);
}

// ---- runlists

dorv::bo KvuKernelRunner::fast_pm_control_packet(std::uint32_t index) {
  // Without address patching the same control buffer serves every index.
  if (!need_addr_patch_) return bo_mc_;
  dorv::bo packet(hw_context_, shim_dma_buffer_.size(), dorv::bo::host_only,
                  static_cast<std::uint32_t>(kernels_.at(0).group_id(kernel_args_.bo_mc_arg)));
  // The host may have given this index buffers of its own: it gets its own patched packet.
  write_patched_packet(packet);
  fast_pm_control_bos_[index].push_back(packet);
  return packet;
}

void KvuKernelRunner::build_runlist(void*, void*, std::uint32_t index) {
  if (GraphEngine::ZOLT_DORV_CU_DRY_RUN != 0) return;
  KVU_LOG << "runlist index = " << index;
  Runlists& r = runlists();
  std::lock_guard<std::mutex> lock(r.mutex);
  RunlistTable& table = r.tables[hw_context_.native_handle()];
  // Indexes may arrive in any order: building index 3 first makes four slots, of which 0 to 2 stay
  // null until they are built.
  if (table.size() <= index) table.resize(static_cast<std::size_t>(index) + 1);
  if (!table[index]) {
    table[index] = std::make_unique<RunlistEntry>();
    table[index]->runlist = dorv::runlist(hw_context_);
  }
  RunlistEntry& entry = *table[index];
  // Must be read before the loops below, which set entry.built with the first run they add.
  const bool first_tile = !entry.built;
  const dorv::bo& intermediate = intermediate_.at(0);
  const auto log_addresses = [&] {
    KVU_LOG << " KVU runner kernel run, input: " << input_.address() << ",  out: " << output_.address()
            << ",  parameter: " << parameter_.address() << ",  inter: " << intermediate.address();
  };
  const auto bind_buffers = [&](dorv::run& run) {
    run.set_arg_at_index(0, std::uint32_t{1});
    run.set_arg_at_index(1, input_);
    run.set_arg_at_index(2, parameter_);
    run.set_arg_at_index(3, output_);
    run.set_arg_at_index(4, intermediate);
  };

  if (!fast_pm_mode()) {
    for (std::size_t i = 0; i < runs_.size(); ++i) {
      log_addresses();
      bind_buffers(runs_[i]);
      KVU_LOG << "runlist construction index=" << index << " first_tile=" << (first_tile ? 1 : 0)
              << " instructions=full words=" << mc_code_words_[i] << " pdi=" << i;
      runs_[i].set_arg_at_index(5, instruction_bos_.at(i));
      runs_[i].set_arg_at_index(6, mc_code_words_.at(i));
      runs_[i].set_arg_at_index(7, bo_mc_);
      entry.runlist.add(runs_[i]);
      entry.built = true;
      entry.contributors.insert(this);
    }
    return;
  }

  // The first build of an index uses the full instructions; later builds append runs with the
  // short ones to the same runlist. This too has to be sampled before the loop, or the second
  // partition of a first build would already get the short form.
  const bool short_form = entry.built;
  if (fast_pm_runs_.size() <= index) {
    fast_pm_runs_.resize(static_cast<std::size_t>(index) + 1);
    fast_pm_control_bos_.resize(static_cast<std::size_t>(index) + 1);
  }
  const dorv::bo packet = fast_pm_control_packet(index);
  for (std::size_t i = 0; i < runs_.size(); ++i) {
    log_addresses();
    // A fresh run for each build keeps the arguments of runs added earlier to this runlist
    // unchanged.
    dorv::run run(pdi_kernels_.at(i));
    bind_buffers(run);
    // The short form drops the leading part of the stream: 1000 words with an offset of 400 bytes
    // leave 900.
    const std::uint32_t words =
        mc_code_words_.at(i) - (short_form ? static_cast<std::uint32_t>(fast_pm_mc_code_offset_ / 4) : 0);
    KVU_LOG << "runlist construction index=" << index << " first_tile=" << (first_tile ? 1 : 0)
            << " instructions=" << (short_form ? "short" : "full") << " words=" << words << " pdi=" << i;
    run.set_arg_at_index(5, short_form ? fast_pm_instruction_bos_.at(i) : instruction_bos_.at(i));
    run.set_arg_at_index(6, words);
    run.set_arg_at_index(7, packet);
    entry.runlist.add(run);
    entry.built = true;
    entry.contributors.insert(this);
    // Kept by index until clear_runlists, beside the control packets made for the same index.
    fast_pm_runs_[index].push_back(std::move(run));
  }
}

void KvuKernelRunner::execute_runlist(std::uint32_t index) {
  if (fast_pm_mode()) {
    submit_runlist(index);
    wait_runlist(index);
    return;
  }
  KVU_LOG << "runlist index = " << index;
  RunlistEntry& entry = entry_of(hw_context_, index);
  entry.runlist.execute();
  entry.runlist.wait(std::chrono::milliseconds(0));
}

// Submitting and waiting are separate here so that the caller can work in between; execute_runlist
// does both in one call.
void KvuKernelRunner::submit_runlist(std::uint32_t index) {
  if (!fast_pm_mode()) throw std::logic_error("submit_runlist requires fast_pm_mc_code_offset");
  KVU_LOG << "submit runlist index = " << index;
  entry_of(hw_context_, index).runlist.execute();
}

void KvuKernelRunner::wait_runlist(std::uint32_t index) {
  if (!fast_pm_mode()) throw std::logic_error("wait_runlist requires fast_pm_mc_code_offset");
  KVU_LOG << "wait runlist index = " << index;
  entry_of(hw_context_, index).runlist.wait(std::chrono::milliseconds(0));
}

void KvuKernelRunner::clear_runlists() {
  KVU_LOG << "clear runlist";
  {
    Runlists& r = runlists();
    std::lock_guard<std::mutex> lock(r.mutex);
    // Drops the context's whole table, including entries other runners contributed to. The
    // runlists go before the runs and packets they were built from.
    r.tables.erase(hw_context_.native_handle());
  }
  fast_pm_runs_.clear();
  fast_pm_control_bos_.clear();
}

void KvuKernelRunner::erase_own_runlist_entries() noexcept {
  Runlists& r = runlists();
  std::lock_guard<std::mutex> lock(r.mutex);
  for (auto& [context, table] : r.tables) {
    for (std::unique_ptr<RunlistEntry>& entry : table) {
      // The slot is emptied, not removed, so the other indexes keep their meaning. All contexts
      // are searched, and an entry shared with other runners goes as well.
      if (entry && entry->contributors.count(this) != 0) entry.reset();
    }
  }
}
