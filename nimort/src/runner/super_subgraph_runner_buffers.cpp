// The runner's named buffers: their names, the global buffers of the archive, the
// shared-memory buffers, the dummy buffer and where a kernel argument's bytes lie.

#include <limits>
#include <stdexcept>
#include <utility>

#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/buffer_limits.h"
#include "utils/checked_access.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace nimort {

namespace super_runner {

namespace {

// Gives the runner's buffers their names and finds an argument's bytes through them. A record's
// tag becomes a name such as "input" or "ext0", and that name is the key under which init_buffers
// stores a buffer and a KernelArg looks it up. init_buffers allocates a buffer, attaches to one
// shared through the process-wide store, or, for const data, resolves just the source; external
// buffers are left to the host. The device must be set before it runs. The lookup functions turn
// step, state and iteration into an offset within a named buffer.
bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

// Shared buffers of the process with the counter that names them. The mutex of buffers guards both
// fields.
struct SharedMemoryStore {
  SharedBoStore<std::string> buffers;
  uint64_t created = 0;  // names the buffers: kind + "#" + count, over all kinds
};

SharedMemoryStore& shared_memory_store() {
  static SharedMemoryStore* store = new SharedMemoryStore();
  return *store;
}

// Made at load, its lock held across forks.
[[maybe_unused]] const bool g_shared_memory_store_ready =
    (platform::os::hold_across_fork(shared_memory_store().buffers.mutex(), kSuperStoreForkOrder), true);

// The number after "ext" when it takes the whole rest of the key.
std::optional<uint64_t> ext_key_index(const std::string& key) {
  // "ext12" gives 12, while a bare "ext" and "ext1a" give nothing.
  if (key.size() <= 3 || !starts_with(key, "ext")) return std::nullopt;
  for (size_t i = 3; i < key.size(); ++i) {
    if (key[i] < '0' || key[i] > '9') return std::nullopt;
  }
  try {
    return checked_stoull(std::string_view(key).substr(3));
  } catch (const std::out_of_range&) {
    // Digits too large for 64 bits count as no index, not as an error.
    return std::nullopt;
  }
}

}  // namespace

// Maps a record's tag to its buffer name. From 5 on, the tags count the external buffers: 5 is
// "ext0" and 7 is "ext2".
std::string kernel_arg_kind_name(int32_t tag) {
  switch (tag) {
    case 0:
      return "input";
    case 1:
      return "output";
    case 2:
      return "scratch";
    case 3:
      return "const";
    case 4:
      return "scalar";
    default:
      // Widened before the subtraction, which could overflow an int32_t for a very negative tag.
      return "ext" + std::to_string(static_cast<int64_t>(tag) - 5);
  }
}

// Accepts both spellings of an external buffer, "ext3" and the "page2_ext0" of page_ext_key. Keys
// from page_run_key such as "page:input" do not match, as they lack "_ext".
bool is_external_bo_key(const std::string& key) {
  if (key.size() >= 3 && starts_with(key, "ext")) return true;
  return key.size() >= 4 && starts_with(key, "page") && key.find("_ext") != std::string::npos;
}

// Const data is left out because it is resolved from its own source, and external buffers because
// the host supplies them.
bool is_shareable_kind(const std::string& name) { return name == "input" || name == "output" || name == "scratch"; }

// The device index keeps the buffers of two devices apart: "0:input" and "1:input" are separate
// entries.
std::string shared_memory_key(int device_index, const std::string& kind) {
  return std::to_string(device_index) + ":" + kind;
}

// Page 2 and index 0 give "page2_ext0". get_arg_bo_and_offset builds its key here too, so the
// format has to stay in step with is_external_bo_key.
std::string page_ext_key(uint64_t page, uint64_t ext_index) {
  return "page" + std::to_string(page) + "_ext" + std::to_string(ext_index);
}

// "input" in slot 1 gives "page:slot1:input", or "page:input" without the slot.
std::string page_run_key(const std::string& name, uint64_t slot, bool with_slot) {
  return with_slot ? "page:slot" + std::to_string(slot) + ":" + name : "page:" + name;
}

// Describes the input or output ports as fixed arguments, with no step. Invalid ports are skipped,
// so a position in the result can be lower than the port's number in the archive.
std::vector<KernelArg> port_kernel_args(const zav::ISuperSubgraphView& super, bool outputs) {
  std::vector<KernelArg> args;
  const uint64_t count = outputs ? super.extraBufferInfoCount() : super.bufferInfoCount();
  for (uint64_t i = 0; i < count; ++i) {
    const auto port = outputs ? super.getExtraBufferInfo(i) : super.getBufferInfo(i);
    if (!port || !port->isValid()) continue;
    args.emplace_back(0, outputs ? "output" : "input", port->offset(), port->size() == 0 ? 1 : port->size(), 0, 0);
  }
  return args;
}

// Turns an archive record into a KernelArg. Without its attributes the argument is fixed: step 0,
// state index 0. An attribute that is present goes through the checked parsers.
KernelArg make_kernel_arg(const zav::IBufferInfoView& record) {
  std::string bo_key = kernel_arg_kind_name(record.bufferTag());
  int32_t state_idx = 0;
  if (const auto text = record.getAttribute("pq.state_idx")) state_idx = checked_stoi(*text);
  uint64_t step = 0;
  if (const auto text = record.getAttribute("pq.step")) step = checked_stoull(*text);
  // A negative index in the record becomes argument 0.
  const int32_t dorv_idx = record.kernelArgIdx() < 0 ? 0 : record.kernelArgIdx();
  return KernelArg(dorv_idx, std::move(bo_key), record.offset(), record.size(), state_idx, step);
}

// Returns the shared buffer of this device and kind, making a new one if none is there or it is
// too small. With a live buffer of 100, a request for 80 reuses it and one for 200 replaces the
// store's entry; runners that hold the old buffer keep it. The caller must keep the returned
// holder for as long as it uses the buffer.
SharedBoRef acquire_shared_memory_bo(int device_index, const dorv::device& device, const std::string& kind,
                                     uint64_t size) {
  SharedMemoryStore& store = shared_memory_store();
  // Held from the lookup to the put, so two runners that start together cannot both create the
  // same buffer.
  std::lock_guard<std::mutex> lock(store.buffers.mutex());
  const std::string key = shared_memory_key(device_index, kind);
  const std::shared_ptr<TracedSharedBo> live = store.buffers.find(key);
  if (live && live->bo().size() >= size) {
    NIMORT_LOG_INFO("acquire_shared_memory_bo",
                    "[SharedMemoryBO] reuse shared {} bo, device_id={}, requested_size={}, actual_size={}, "
                    "device_addr={}",
                    kind, device_index, size, live->bo().size(), to_hex_string(live->bo().address()));
    return SharedBoRef{live->bo(), live};
  }
  const std::string name = kind + "#" + std::to_string(store.created++);
  // Allocated before the store is changed: if this throws, the old entry stays and just a number
  // in the names is lost.
  auto holder = std::make_shared<TracedSharedBo>(dorv::ext::bo(device, size), name);
  if (live) {
    NIMORT_LOG_INFO("acquire_shared_memory_bo",
                    "[SharedMemoryBO] grow shared {} bo, device_id={}, old_size={}, new_size={}", kind, device_index,
                    live->bo().size(), size);
  } else {
    NIMORT_LOG_INFO("acquire_shared_memory_bo", "[SharedMemoryBO] create shared {} bo, device_id={}, size={}", kind,
                    device_index, size);
  }
  store.buffers.put(key, holder);
  NIMORT_LOG_INFO("acquire_shared_memory_bo", "[SharedMemoryBO] shared {} bo, device_id={}, size={}, device_addr={}",
                  kind, device_index, holder->bo().size(), to_hex_string(holder->bo().address()));
  return SharedBoRef{holder->bo(), holder};
}

// Forgets the entries and starts the names again at #0. Runners that still hold a buffer are not
// affected.
void reset_shared_memory_store() {
  SharedMemoryStore& store = shared_memory_store();
  std::lock_guard<std::mutex> lock(store.buffers.mutex());
  store.buffers.clear();
  store.created = 0;
}

uint32_t checked_state_value(const std::vector<uint32_t>& state_table, int32_t state_idx) {
  if (state_idx < 0 || static_cast<uint64_t>(state_idx) >= state_table.size()) {
    const std::string text = "[SuperSubgraphRunner] Invalid state index: " + std::to_string(state_idx);
    NIMORT_LOG_ERROR("get_arg_bo_and_offset", "{}", text);
    throw std::runtime_error(text);
  }
  return state_table[static_cast<size_t>(state_idx)];
}

// Finds the bytes of one argument for a given page and iteration. An unknown buffer gives an empty
// slice and not an exception, so the caller has to check; a bad state index of a stepped argument
// throws.
ArgSlice get_arg_bo_and_offset(const KernelArg& arg, uint64_t page, uint64_t iter,
                               const std::map<std::string, dorv::bo>& bos,
                               const std::map<std::string, uint64_t>& ext_base_offsets,
                               const std::vector<uint32_t>& state_table, const std::vector<uint32_t>& iter_offsets) {
  const std::string key = arg.is_ext_buffer ? page_ext_key(page, arg.ext_buf_idx) : arg.bo_key;
  const auto found = bos.find(key);
  if (found == bos.end()) return ArgSlice{};
  uint64_t base = 0;
  if (arg.is_ext_buffer) {
    const auto it = ext_base_offsets.find(key);
    // An external buffer with no recorded base starts at 0.
    if (it != ext_base_offsets.end()) base = it->second;
  }
  uint64_t dynamic = 0;
  if (arg.step != 0) {
    const uint64_t state = checked_state_value(state_table, arg.state_idx);
    // The offsets follow the table; a shorter one is a caller's fault, not a read past it.
    const uint64_t iter_offset = vec_at(iter_offsets, static_cast<size_t>(arg.state_idx));
    NIMORT_LOG_TRACE("get_arg_bo_and_offset",
                     "iter_num: {} states[arg.state_idx]: {} paged_mha_iter_offset_vec[arg.state_idx]: {}", iter, state,
                     iter_offset);
    // Step 64, iteration 10, state 3 and iteration offset 8 give 64 * 5 = 320. The sum is 64 bits
    // wide because iter is, so two 32-bit table values cannot wrap it.
    dynamic = arg.step * (iter + state - iter_offset);
  }
  NIMORT_LOG_TRACE("get_arg_bo_and_offset", "dynamic_offset: {}", dynamic);
  const uint64_t offset = dynamic + arg.offset + base;
  const uint64_t bo_size = found->second.size();
  // Clipped to the buffer: at offset 448 of 512, a size of 256 becomes 64, and an offset at or
  // past the end gives 0. Unlike in set_run_argument, a size of 0 stays 0.
  const uint64_t size = offset >= bo_size ? 0 : std::min(arg.size, bo_size - offset);
  // Points into the caller's map, so the slice is valid while that entry exists.
  return ArgSlice{size, offset, &found->second};
}

// Walks from the named buffer through the following "ext" numbers until the offset falls inside
// one, and rewrites offset to match. With ext0 of 100 bytes and ext1 of 50, offset 120 on "ext0"
// ends at ext1 with offset 20. It returns end() when the numbers run out, by which time offset has
// been reduced.
std::map<std::string, dorv::bo>::const_iterator find_ext_bo_for_offset(const std::map<std::string, dorv::bo>& bos,
                                                                       const std::string& key, uint64_t& offset) {
  auto it = bos.find(key);
  if (it == bos.end() || offset < it->second.size()) return it;
  const std::optional<uint64_t> first = ext_key_index(key);
  // A key without a plain number has no successor, and an empty first buffer is not stepped over.
  // Both come back with the offset unchanged, which leaves the range check to the caller.
  if (!first || it->second.size() == 0) return it;
  uint64_t k = *first;
  while (it != bos.end() && it->second.size() <= offset) {
    offset -= it->second.size();
    ++k;
    it = bos.find("ext" + std::to_string(k));
  }
  return it;
}

}  // namespace super_runner

using super_runner::KernelArg;

// Derives the two flags from the name, so callers need not compare strings: "ext4" sets
// is_ext_buffer with index 4, and "scalar" marks an argument that has no buffer.
SuperSubgraphRunner::KernelArg::KernelArg(int dorv_idx_in, std::string bo_key_in, uint64_t offset_in, uint64_t size_in,
                                          int state_idx_in, uint64_t step_in)
    : dorv_idx(dorv_idx_in),
      bo_key(std::move(bo_key_in)),
      offset(offset_in),
      size(size_in),
      state_idx(state_idx_in),
      step(step_in) {
  if (bo_key.size() > 2 && bo_key.rfind("ext", 0) == 0) {
    is_ext_buffer = true;
    ext_buf_idx = checked_stoull(std::string_view(bo_key).substr(3));
  }
  is_scalar = bo_key == "scalar";
}

void SuperSubgraphRunner::init_buffers() {
  NIMORT_LOG_INFO("init_buffers", "{}", "initializing global buffers");
  // Cleared ahead of the early return, so that an archive without records does not keep the const
  // source of an earlier init().
  const_bo_.reset();
  const_loaded_ = false;
  const_generation_ = 0;
  const_generation_changed_ = false;
  const uint64_t count = zav_->bufferInfoCount();
  if (count == 0) return;
  for (uint64_t i = 0; i < count; ++i) {
    const auto record = zav_->getBufferInfo(i);
    if (!record || !record->isValid()) continue;
    const std::string name = super_runner::kernel_arg_kind_name(record->bufferTag());
    // A record of size 0 still gets a buffer of one byte, so its name can be looked up. The const
    // branch below passes on the record's own size instead.
    const uint64_t size = record->size() == 0 ? 1 : record->size();
    if (name.rfind("ext", 0) == 0) {
      // External buffers come from the host.
      NIMORT_LOG_DEBUG("init_buffers", "skip external bo allocation: {}", name);
      continue;
    }
    if (name == "const") {
      // Only the source is resolved here; the buffer is acquired when first needed.
      const_bo_ = std::make_unique<super_runner::ConstBoSource>(
          super_runner::resolve_const_source(*zav_, *record, record->size(), root_dir, archive_bytes_));
      const_base_key_ = const_bo_->hash;
      if (!const_bo_->inline_bytes.empty()) {
        NIMORT_LOG_INFO("init_buffers", "resolved inline const data from ZAV, size={}", const_bo_->size);
      } else if (const_bo_->optional_empty) {
        NIMORT_LOG_INFO("init_buffers", "{}", "resolved optional empty const buffer");
      } else {
        NIMORT_LOG_INFO("init_buffers", "resolved const file/provider source: {}", const_bo_->file_name);
      }
      continue;
    }
    // Nothing of the archive's data fills these buffers.
    check_archive_buffer_size("'" + name + "'", size);
    if (shared_memory_enabled_ && super_runner::is_shareable_kind(name)) {
      super_runner::SharedBoRef ref = super_runner::acquire_shared_memory_bo(device_index_, device_, name, size);
      bos_[name] = ref.bo;
      // Keeping the holder ties the shared buffer to this runner, and the entry makes
      // release_buffers_traced report a detach and not a free.
      shared_bos_[name] = std::move(ref.holder);
      super_runner::emit_buffer_event(BOTraceKind::ExternalBind, this, name, bos_.at(name).size(), NIMORT_TRACE_SITE);
      NIMORT_LOG_DEBUG("init_buffers", "using shared {} buffer, size={}", name, size);
      continue;
    }
    bos_[name] = dorv::ext::bo(device_, size);
    super_runner::emit_buffer_event(BOTraceKind::Allocate, this, name, bos_.at(name).size(), NIMORT_TRACE_SITE);
    NIMORT_LOG_DEBUG("init_buffers", "allocated {} buffer, size={}", name, size);
  }
}

// Grows the dummy buffer and never shrinks it: after a request for 400, one for 100 changes
// nothing.
void SuperSubgraphRunner::ensure_dummy_bo(uint64_t size) {
  if (dummy_bo_.size() >= size) return;
  // Sized by kernel argument records of the archive.
  check_archive_buffer_size("'dummy'", size);
  // Allocated before the old buffer is given up, so a failure leaves the old one in use and no
  // event sent.
  dorv::bo grown(static_cast<void*>(device_), size, dorv::bo::host_only, 0);
  if (dummy_bo_.size() != 0) super_runner::emit_buffer_event(BOTraceKind::Free, this, "dummy", 0, NIMORT_TRACE_SITE);
  dummy_bo_ = std::move(grown);
  super_runner::emit_buffer_event(BOTraceKind::Allocate, this, "dummy", dummy_bo_.size(), NIMORT_TRACE_SITE);
}

// Returns the address of the map's own entry, which stays valid while other buffers are added but
// not after release_buffers_traced clears the map. Scalars give null because they have no buffer.
dorv::bo* SuperSubgraphRunner::resolve_arg_bo(const KernelArg& arg) {
  if (arg.is_scalar) return nullptr;
  return &map_at(bos_, arg.bo_key);
}

}  // namespace nimort
