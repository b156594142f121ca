/*
 * Turns the buffer records of a subgraph into device buffers, returned in record order. For each
 * record allocate_buffers tries a bound external buffer, then one the caller already has, then one
 * published in the session store, and then makes a new one from the record's source; records with
 * a parent wait until the roots exist and are then cut out of their parents. Contents come from
 * inline bytes, the host's reader or disk files, and are mapped, copied by ranges or written by
 * producer functions. Buffers are shared by tag through the session store and by content through
 * the buffer manager. A shared buffer's record is read and replaced under its record lock.
 */
#include "runner/subgraph_buffer_allocator.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <mutex>
#include <utility>

#include "concurrency/task_group.h"
#include "runner/session_buffer_store.h"
#include "runner/zav_conversion_impl.h"
#include "utils/archive_path.h"
#include "utils/buffer_limits.h"
#include "utils/env.h"
#include "utils/errors.h"
#include "utils/hash.h"
#include "utils/logger.h"

namespace nimort {

namespace {

constexpr const char* kWhere = "nimort::SubgraphBufferAllocator";
// Used for logging how far an address lies past a 4096-byte boundary: address 0x5010 gives offset
// 16.
constexpr uint64_t kPage = 4096;

// The records of buffers that runners share may be read and replaced by several
// allocators at once; each buffer's record (and its list of children) is guarded by its
// record lock (IBuffer::record_lock).

// A buffer shared by content or by tag may be in use by other slots, which read its
// record without the lock: an equal record is left as it is. The caller holds the
// buffer's record lock.
void update_record_locked(IBuffer& buffer, const BufferInfo& info) {
  if (buffer.info() == info) return;
  buffer.set_info(info);
}

// For callers that do not hold the buffer's record lock; code that already holds it uses
// update_record_locked instead.
void set_record(IBuffer& buffer, const BufferInfo& info) { buffer.update_info(info); }

// Returns a copy taken under the lock, so the caller can go on reading it while another allocator
// replaces the record.
BufferInfo record_of(const IBuffer& buffer) {
  std::lock_guard<std::mutex> lock(buffer.record_lock());
  return buffer.info();
}

const char* hit_or_miss(bool miss) { return miss ? "MISS" : "HIT"; }

// Every source of an MMapFile buffer must hold the whole buffer before a buffer is made
// over it.
void check_mmap_source(const std::string& data_tag, uint64_t have, uint64_t need) {
  // Only a short source is refused: 4096 bytes for a need of 4000 pass, 3000 do not.
  if (have < need) {
    NIMORT_THROW(format_message("MMapFile data '{}' holds {} bytes, the buffer needs {}", data_tag, have, need));
  }
}

// A declared checksum is only a claim: a cached buffer found under it must hold the bytes
// this record supplies.
void check_cache_identity(ContentOutcome outcome, const BufferInfo& info, const char* label) {
  // A mismatch is an error only when the record carries a checksum with a nonzero byte, for only
  // then was identity claimed.
  if (outcome == ContentOutcome::Mismatch && has_nonzero_byte(info.checksum)) {
    NIMORT_THROW(format_message("{} buffer for tag {} differs from the cached buffer with the same checksum", label,
                                info.tag));
  }
}

// Release action of a host mapping wrapped by a buffer: the buffer holds the host's reader
// (and so the mapping) until it lets the mapping go.
struct HostMappingRelease {
  // The deleter's call operator is const but has to let the reader go, hence mutable. The pointer
  // it receives is ignored, because the mapping belongs to the reader and there is nothing to free
  // here.
  mutable std::shared_ptr<MetaIOReader> reader;
  void operator()(uint8_t*) const { reader.reset(); }
};

// For bytes whose lifetime something else takes care of: the deleter does nothing, so the memory
// must outlive every use of the pointer.
MmapPtr no_owner() { return MmapPtr(nullptr, [](uint8_t*) {}); }

// A data file on disk as it was opened: the file itself (every name of it, hard links
// included, gives one identity), its bytes mapped privately and their count. An empty
// file has no bytes and no mapping.
struct DataFile {
  // Set only when the mapping succeeded. An empty file keeps the default value, so size has to be
  // tested before this is used as a key.
  platform::os::FileId id;
  MmapPtr bytes = no_owner();
  uint64_t size = 0;
};

// Failures name the file and the cause as this system gives them.
DataFile open_data_file(const std::string& path) {
  using Step = platform::os::FileMapError::Step;
  platform::os::FileMapError error;
  platform::os::FileMap map = platform::os::FileMap::open_copy_on_write(path, &error);
  DataFile file;
  if (map.valid()) {
    // Identity and size are read first, because the map is moved into the pointer's owner two
    // lines below.
    file.id = map.id();
    file.size = map.size();
    file.bytes = file_mapping_ptr(std::move(map));
    return file;
  }
  switch (error.step) {
    // An empty file is a result, not an error: it comes back with size 0, and the callers decide
    // whether no bytes will do.
    case Step::Empty: return file;
    case Step::None:
    case Step::Open:
      NIMORT_THROW(format_message("Cannot map data file '{}': open failed: {}", path, last_error_text(error.code)));
    case Step::Size:
      NIMORT_THROW(format_message("Cannot map data file '{}': fstat failed: {}", path, last_error_text(error.code)));
    case Step::Mapping: NIMORT_THROW(format_message("Cannot map data file '{}': not a regular file", path));
    case Step::View:
      NIMORT_THROW(format_message("Cannot map data file '{}': mmap failed: {}", path, last_error_text(error.code)));
  }
  // Reached only if the step holds a value that no case names; each path out of the function then
  // either returns a file or throws.
  NIMORT_THROW(format_message("Cannot map data file '{}'", path));
}

using WgtFormatV1Fn = int32_t (*)(void*, void*, void*, void*, void*);

// Matches the five pointer parameters of WgtFormatV1Fn. The region table, the slots of a job and
// the check on the producer's argument count all rest on it.
constexpr size_t kWgtFormatV1Slots = 5;

// The regions each slot of a WgtFormatV1 call accepts, by region code (Null, Value, Copy,
// Reserve, Zero).
constexpr bool kSlotRegions[kWgtFormatV1Slots][5] = {
    {false, true, false, false, false},
    {true, true, false, false, false},
    {false, true, true, false, false},
    {true, true, true, false, false},
    {false, false, true, true, true},
};

// One prepared producer call. Its slots point into the destination buffer, into resolved sources
// or into its own copies. Adding to a deque does not move the elements already there, so slots
// that point into earlier copies stay valid.
struct ProducerJob {
  std::string name;
  WgtFormatV1Fn function = nullptr;
  void* slots[kWgtFormatV1Slots] = {};
  std::deque<std::vector<uint8_t>> copies;  // private copies of Value sources
};

// A producer reports success with 0; any other result becomes an exception that carries the job's
// name. This may run on a worker thread, so it touches nothing but its own job.
void run_job(const ProducerJob& job) {
  const int32_t result = job.function(job.slots[0], job.slots[1], job.slots[2], job.slots[3], job.slots[4]);
  if (result != 0) NIMORT_THROW(format_message("BufferProducer '{}' returned {}", job.name, result));
}

// Destination [start, start + size) of a producer slot: not empty, not written before.
void record_destination(const std::string& label, uint64_t start, uint64_t size, WrittenRanges& written) {
  // After [0, 16), a destination [16, 32) is accepted because the end is exclusive, while [8, 24)
  // is refused and the message names [0, 16). The range is recorded only once both checks have
  // passed, and the caller must have checked it against the buffer's size.
  if (size == 0) NIMORT_THROW(label + " destination size must be > 0");
  if (const std::optional<WrittenRanges::Range> met = written.first_overlap(start, start + size)) {
    NIMORT_THROW(format_message("{} destination overlaps previously written range [{}, {})", label, met->start,
                                met->end));
  }
  written.add(start, start + size);
}

// True when [offset, offset + size) lies inside `total` bytes.
bool fits(uint64_t offset, uint64_t size, uint64_t total) { return offset <= total && size <= total - offset; }

std::string record_name(const BufferInfo& info) {
  return format_message("tag={} (kernel_arg_idx={})", info.tag, info.kernel_arg_idx);
}

// Bytes of data that the copy ranges read from sources that hold them, each byte counted
// once however many ranges and records read it: the union of the intervals they read, in
// memory. Every source is resolved once and held while this counts, so a byte of data has
// one address (inline bytes that records share included): only data the archive holds
// justifies a buffer past the bound.
uint64_t range_data_bytes(const std::vector<CopyRange>& ranges, const RangeSources& resolved) {
  // Reads of [100, 150), [120, 180) and [200, 210) count as 50, then 30, then 10, so 90 bytes in
  // all, not 120.
  std::vector<std::pair<uintptr_t, uintptr_t>> read;
  for (size_t i = 0; i < ranges.size() && i < resolved.size(); ++i) {
    const CopyRange& range = ranges[i];
    const ResolvedRangeData* source = resolved[i];
    // Ranges that are missing a source or lie outside it are passed over in silence here;
    // apply_copy_ranges reports them when the buffer is filled.
    if (source == nullptr || source->data == nullptr || range.size == 0 ||
        !fits(range.src_offset, range.size, source->size)) {
      continue;
    }
    const uintptr_t begin = reinterpret_cast<uintptr_t>(source->data) + static_cast<uintptr_t>(range.src_offset);
    read.emplace_back(begin, begin + static_cast<uintptr_t>(range.size));
  }
  // The sweep below moves `covered` only forward, so it needs the intervals in order of their
  // start.
  std::sort(read.begin(), read.end());
  uint64_t total = 0;
  uintptr_t covered = 0;  // end of the bytes counted so far
  for (const auto& [begin, end] : read) {
    const uintptr_t from = std::max(begin, covered);
    // An interval that lies wholly inside bytes already counted has its end at or before `from`
    // and adds nothing.
    if (end > from) total += end - from;
    covered = std::max(covered, end);
  }
  return total;
}

// The record's inline bytes as a source of `sources`: decoded once for records whose
// inline bytes are the same (one storage, or equal bytes with the same decompression and
// declared size, which bounds what they decode to). A kind's bytes are hashed only once it
// has a second source.
const ResolvedRangeData& resolve_inline(ResolvedSources& sources, const zav::IDataInfoView& data,
                                        const std::string& mechanism) {
  const uint8_t* encoded = data.inlineData();
  const uint64_t size = data.inlineSize();
  // The declared size matters only for compressed bytes. Raw bytes use 0, so equal raw records
  // share one result whatever size they declare.
  const int64_t declared = mechanism.empty() ? 0 : data.sourceSize();
  ResolvedSources::InlineSources& kind = sources.inline_bytes[{mechanism, declared, size}];
  // Records that point at the same storage are settled by the pointer, without hashing.
  if (const auto known = kind.by_storage.find(encoded); known != kind.by_storage.end()) return *known->second;
  const auto hash_of = [size](const uint8_t* bytes) { return fnv1a_64(bytes, static_cast<size_t>(size)); };
  std::optional<uint64_t> hash;
  if (!kind.by_storage.empty()) {
    // A hash table that is still empty while a storage is known means exactly one source has been
    // seen, whose hash was put off. It is computed now, so that the new bytes have something to be
    // compared with.
    if (kind.by_hash.empty()) {
      const auto& [lone, bytes] = *kind.by_storage.begin();
      kind.by_hash.emplace(hash_of(lone), std::make_pair(lone, bytes));
    }
    hash = hash_of(encoded);
    for (auto [it, last] = kind.by_hash.equal_range(*hash); it != last; ++it) {
      const auto& [stored, bytes] = it->second;
      // Equal hashes do not prove equal bytes, so the bytes decide. Comparing `size` bytes is
      // right for both sides because the size is part of the kind. Another storage with the same
      // contents is noted, so its next lookup takes the pointer path.
      if (std::memcmp(stored, encoded, static_cast<size_t>(size)) == 0) {
        kind.by_storage.emplace(encoded, bytes);
        return *bytes;
      }
    }
  }
  // The lookup tables keep pointers to this element, so `held` must keep its elements in place
  // while more sources are added.
  const ResolvedRangeData& bytes = sources.held.emplace_back(materialize_inline_data(data));
  kind.by_storage.emplace(encoded, &bytes);
  if (hash) kind.by_hash.emplace(*hash, std::make_pair(encoded, &bytes));
  return bytes;
}

// check_archive_buffer_size for a record. The bound is tried first: only a record past it
// needs its name formatted and its ranges' data counted.
void check_record_size(const BufferInfo& info) {
  if (info.size <= max_archive_buffer_bytes()) return;
  check_archive_buffer_size(record_name(info), info.size);
}

// For buffers filled by ranges, the distinct bytes read go along to the check: 1000 ranges that
// read the same 4096 bytes count as 4096, not 4096000.
void check_record_size(const BufferInfo& info, const std::vector<CopyRange>& ranges, const RangeSources& resolved) {
  if (info.size <= max_archive_buffer_bytes()) return;
  check_archive_buffer_size(record_name(info), info.size, range_data_bytes(ranges, resolved));
}

}  // namespace

// Gives the overlapping range that was written first, not the one with the lowest start. If [50,
// 60) was written before [0, 10), a query for [5, 55) meets both and returns [50, 60). The query
// must not be empty.
std::optional<WrittenRanges::Range> WrittenRanges::first_overlap(uint64_t start, uint64_t end) const {
  std::optional<Range> first;
  const auto take = [&](const auto& entry) {
    const auto& [begin, rest] = entry;
    if (!first || rest.second < first->order) first = Range{begin, rest.first, rest.second};
  };
  // Written ranges share no byte: only the last one starting at or before `start` can
  // reach into [start, end); the others it meets start inside it.
  auto it = by_start_.upper_bound(start);
  // upper_bound skips a range that begins exactly at `start`, so that one is found here as the
  // predecessor as well. A predecessor ending at `start` only touches the query and is not taken.
  if (it != by_start_.begin() && std::prev(it)->second.first > start) take(*std::prev(it));
  for (; it != by_start_.end() && it->first < end; ++it) take(*it);
  return first;
}

// The order is taken from size() before the insertion, so the first range gets 0. An entry with a
// start already present would be dropped by emplace, so callers must ask first_overlap before
// adding.
void WrittenRanges::add(uint64_t start, uint64_t end) { by_start_.emplace(start, std::make_pair(end, size())); }

// Each hash seeds the next, so all three fields take part in the result, as they must to tell
// kinds apart.
size_t ResolvedSources::InlineKindHash::operator()(const InlineKind& kind) const {
  uint64_t hash = fnv1a_64(kind.mechanism.data(), kind.mechanism.size());
  hash = fnv1a_64(&kind.declared, sizeof kind.declared, hash);
  return static_cast<size_t>(fnv1a_64(&kind.size, sizeof kind.size, hash));
}

// The state of one allocate_buffers call, handed from step to step. `result` follows the record
// order, while `by_tag` lets a child find a parent that was made, bound or kept in this same call
// before the session store is asked.
struct SubgraphBufferAllocator::Call {
  uint64_t session = 0;
  const ExternalBindings* external = nullptr;
  ArgToBufferIndex* arg_map = nullptr;
  int32_t slot = 0;
  std::vector<std::shared_ptr<IBuffer>> result;
  std::unordered_map<int32_t, std::shared_ptr<IBuffer>> by_tag;

  // Published buffers are looked up by session, tag and slot together, so runners must agree on
  // all three to share one.
  TagKey key(int32_t tag) const { return session_tag_key(session, tag, slot); }
  // If two records carry one tag, both keep their place in the result, but children find the
  // buffer that was placed last.
  void place(uint64_t index, int32_t tag, const std::shared_ptr<IBuffer>& buffer) {
    result[index] = buffer;
    by_tag[tag] = buffer;
  }
};

SubgraphBufferAllocator::SubgraphBufferAllocator(const zav::IZAVView* view, BufferManager& buffer_manager,
                                                 std::string root_dir, MetaIOAPI* io, int32_t slot_index,
                                                 concurrency::IExecutor* executor)
    : view_(view),
      buffer_manager_(buffer_manager),
      root_dir_(std::move(root_dir)),
      io_(io),
      slot_index_(slot_index),
      executor_(executor),
      formatter_libs_(std::make_unique<FormatterLibCache>()) {}

// The formatter libraries are dropped before the host's readers, and by hand, so the order does
// not depend on how the members are declared.
SubgraphBufferAllocator::~SubgraphBufferAllocator() {
  formatter_libs_.reset();
  io_readers_.clear();
}

// No view, no such tag and an invalid record all give null, so callers need a single test.
std::unique_ptr<zav::IDataInfoView> SubgraphBufferAllocator::find_data(const std::string& tag) const {
  if (!view_) return nullptr;
  std::unique_ptr<zav::IDataInfoView> data = view_->findDataInfo(tag);
  if (!data || !data->isValid()) return nullptr;
  return data;
}

std::vector<std::shared_ptr<IBuffer>> SubgraphBufferAllocator::allocate_buffers(
    const zav::ISubgraphView& subgraph, uint64_t session_id, const ExternalBindings* external,
    ArgToBufferIndex* arg_map, const std::vector<std::shared_ptr<IBuffer>>* existing) {
  // Walks the records once for roots and leaves children for a second step. An invalid record is
  // skipped, and its place keeps whatever `existing` gave it or stays null.
  const uint64_t count = subgraph.bufferInfoCount();
  Call call;
  call.session = session_id;
  call.external = external;
  call.arg_map = arg_map;
  call.slot = slot_index_;
  call.result.assign(count, nullptr);
  if (existing) {
    // The two lists may differ in length: with 5 records and 3 existing buffers, places 0 to 2 are
    // filled in and 3 and 4 start out null; surplus existing buffers are ignored.
    const uint64_t kept = std::min<uint64_t>(count, existing->size());
    for (uint64_t i = 0; i < kept; ++i) call.result[i] = (*existing)[i];
  }
  if (arg_map) arg_map->clear();

  std::vector<std::pair<uint64_t, BufferInfo>> deferred;
  for (uint64_t i = 0; i < count; ++i) {
    const std::unique_ptr<zav::IBufferInfoView> record = subgraph.getBufferInfo(i);
    if (!record || !record->isValid()) continue;
    BufferInfo info = to_buffer_info(*record);
    // Noted before any path can leave the loop body, so each valid record is in the map, children
    // included. When an argument index repeats, the last record wins.
    if (arg_map) (*arg_map)[info.kernel_arg_idx] = i;
    // Tried first, so a binding wins over an existing buffer and also over the parent of a
    // sub-buffer record.
    if (try_bind_external_buffer(call, i, info)) continue;
    if (call.result[i]) {
      // A kept buffer is used without touching its record, but its tag must be known so that
      // children in this call can find it as their parent.
      call.by_tag[info.tag] = call.result[i];
      continue;
    }
    if (info.has_parent()) {
      // A parent may stand later in the list than its child, so children wait until all roots have
      // been handled.
      deferred.emplace_back(i, std::move(info));
      continue;
    }
    if (!try_reuse_tagged_buffer(call, i, info)) allocate_and_store_root_buffer(call, i, info);
  }
  resolve_children(call, deferred);
  return std::move(call.result);
}

// Returns false when the argument has no binding. A binding without a buffer is a reservation, for
// which memory of the record's size is allocated; a binding with a buffer is used as it is,
// without a copy.
bool SubgraphBufferAllocator::try_bind_external_buffer(Call& call, uint64_t index, const BufferInfo& info) {
  if (!call.external) return false;
  const int32_t k = info.kernel_arg_idx;
  const auto it = call.external->find(k);
  if (it == call.external->end()) return false;
  const char* suffix = info.has_parent() ? " (overrides sub-buffer)" : "";
  std::shared_ptr<IBuffer> buffer = it->second.buffer;
  if (buffer) {
    // A larger buffer is fine: 8192 bytes serve a record of 4096, but not the other way round.
    if (buffer->size() < info.size) {
      NIMORT_THROW(format_message("External buffer too small for kernel_arg_idx={}: buffer size={}, required={}", k,
                                  buffer->size(), info.size));
    }
    NIMORT_LOG_TRACE(kWhere, "Reused external buffer (zero-copy): arg_idx={}, tag={}, size={}{}", k, info.tag,
                     info.size, suffix);
  } else {
    // Nothing but the record itself asks for this size, so the bound is checked before memory is
    // taken.
    check_record_size(info);
    buffer = buffer_manager_.allocator()->allocate(info.size, info.access);
    if (!buffer) NIMORT_THROW(format_message("Failed to allocate external buffer for kernel_arg_idx={}", k));
    NIMORT_LOG_TRACE(kWhere, "Allocated external buffer placeholder (reserved): arg_idx={}, tag={}, size={}{}", k,
                     info.tag, info.size, suffix);
  }
  set_record(*buffer, info);
  // Registers the tag too, so children of this record are cut out of the external buffer.
  call.place(index, info.tag, buffer);
  if (call.arg_map) (*call.arg_map)[k] = index;
  return true;
}

void SubgraphBufferAllocator::adopt_tagged_buffer(Call& call, uint64_t index, const BufferInfo& info,
                                                  const std::shared_ptr<IBuffer>& found, bool sub_buffer) {
  {
    // The checks and the update happen under one hold of the lock, so no other allocator can
    // replace the record between the comparison and the write. The inner block ends the hold
    // before the buffer is placed and logged.
    std::lock_guard<std::mutex> lock(found->record_lock());
    const BufferInfo& existing = found->info();
    // The published buffer cannot grow, so a later record may ask for as much or less: 1024 out of
    // 4096 is accepted, 8192 is refused.
    if (found->size() < info.size) {
      if (sub_buffer) {
        NIMORT_THROW(format_message(
            "Tagged sub-buffer reuse: requested size ({}) exceeds existing buffer size ({}) for tag={}, "
            "parent_tag={}, session={}",
            info.size, found->size(), info.tag, info.parent_tag, call.session));
      }
      NIMORT_THROW(format_message(
          "Tagged buffer reuse: requested size ({}) exceeds existing buffer size ({}) for tag={}, session={}",
          info.size, found->size(), info.tag, call.session));
    }
    // One tag means one set of contents. If the records disagree on how the buffer is filled,
    // sharing it would hand one of them the other's data, so both records are put in the error.
    if (!same_initialization(existing, info)) {
      const std::string records = " (existing: {" + to_string(existing) + "}, requested: {" + to_string(info) + "})";
      if (sub_buffer) {
        NIMORT_THROW(format_message("Tagged sub-buffer reuse: initialization method mismatch for tag={}, "
                                    "parent_tag={}, session={}",
                                    info.tag, info.parent_tag, call.session) +
                     records);
      }
      NIMORT_THROW(format_message("Tagged buffer reuse: initialization method mismatch for tag={}, session={}",
                                  info.tag, call.session) +
                   records);
    }
    update_record_locked(*found, info);
  }
  call.place(index, info.tag, found);
  if (sub_buffer) {
    NIMORT_LOG_TRACE(kWhere, "Reused sub-buffer: tag={}, parent_tag={}, session={}", info.tag, info.parent_tag,
                     call.session);
  } else {
    NIMORT_LOG_TRACE(kWhere, "Reused shared buffer: tag={}, arg_idx={}, size={}, session={}", info.tag,
                     info.kernel_arg_idx, info.size, call.session);
  }
}

// Returns true when the record was settled with a published buffer. A false result means the
// caller must allocate, not that something failed.
bool SubgraphBufferAllocator::try_reuse_tagged_buffer(Call& call, uint64_t index, const BufferInfo& info) {
  const bool read_only = info.access == BufferAccess::ReadOnly;
  // Other read-only records are shared by content instead.
  if (read_only && info.source_type != SrcType::ProduceBuffer) return false;
  const std::shared_ptr<IBuffer> found = session_buffer_store().find(call.key(info.tag));
  if (!found) return false;
  // A writable buffer is not handed to a read-only record. The caller then allocates a new one,
  // and allocate_and_store_root_buffer finds the published buffer under the same key and throws.
  if (read_only && record_of(*found).access != BufferAccess::ReadOnly) return false;
  adopt_tagged_buffer(call, index, info, found, false);
  return true;
}

// Makes the buffer, gives it its record, and only then publishes it, so others that find it by tag
// see a complete record.
void SubgraphBufferAllocator::allocate_and_store_root_buffer(Call& call, uint64_t index, const BufferInfo& info) {
  const std::shared_ptr<IBuffer> buffer = allocate_buffer(info);
  if (!buffer) NIMORT_THROW(format_message("Failed to allocate root buffer at index {}", index));
  set_record(*buffer, info);
  call.place(index, info.tag, buffer);
  const TagKey key = call.key(info.tag);
  SessionBufferStore& store = session_buffer_store();
  if (info.access == BufferAccess::ReadOnly) {
    // Equal read-only contents can come back from the buffer manager as the same object, so
    // finding this very buffer under the tag is an ordinary repeat. A different live object means
    // that one tag names two contents.
    const std::shared_ptr<IBuffer> live = store.find(key);
    if (live && live != buffer) {
      NIMORT_THROW(format_message("ReadOnly buffer tag={} used more than once with different content in session={}",
                                  info.tag, call.session));
    }
    store.store(key, buffer);
  } else {
    // Another runner of the session and slot may have published the tag meanwhile: its
    // buffer is the one both use.
    const std::shared_ptr<IBuffer> winner = store.find_or_store(key, buffer);
    // If another runner got there first, the new buffer is given up. The winner goes through the
    // same checks as any reused buffer, and adopting it overwrites the place set above.
    if (winner != buffer) {
      adopt_tagged_buffer(call, index, info, winner, false);
      return;
    }
  }
  NIMORT_LOG_TRACE(kWhere, "Allocated root buffer: tag={}, arg_idx={}, size={}, source_type={}, session={}", info.tag,
                   info.kernel_arg_idx, info.size, to_string(info.source_type), call.session);
}

// CopyData and ProduceBuffer check their size before they allocate, and MMapFile requires its
// source to hold at least the record's size, so the bound is tested here only for the remaining
// kinds.
std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_buffer(const BufferInfo& info) {
  switch (info.source_type) {
    case SrcType::MMapFile: return allocate_mmap_buffer(info);
    case SrcType::CopyData: return allocate_copydata_buffer(info);
    case SrcType::ProduceBuffer: return allocate_produce_buffer(info);
    default:
      // Nothing of the archive's data fills these: only the bound justifies their size.
      check_record_size(info);
      return buffer_manager_.allocate(info);
  }
}

// Repeats passes over the children until all have a parent. If C hangs on B and B on root A, and C
// is listed first, pass one skips C and makes B, and pass two makes C. Each pass must settle at
// least one child or the function throws, so it cannot loop forever.
void SubgraphBufferAllocator::resolve_children(Call& call, std::vector<std::pair<uint64_t, BufferInfo>>& deferred) {
  std::vector<bool> resolved(deferred.size(), false);
  size_t left = deferred.size();
  while (left != 0) {
    size_t this_pass = 0;
    for (size_t k = 0; k < deferred.size(); ++k) {
      if (resolved[k]) continue;
      const auto& [index, info] = deferred[k];
      std::shared_ptr<IBuffer> parent;
      // A parent from this call goes first; the session store is asked only for parents that
      // another call of the same session and slot has published.
      const auto it = call.by_tag.find(info.parent_tag);
      if (it != call.by_tag.end()) {
        parent = it->second;
      } else {
        parent = session_buffer_store().find(call.key(info.parent_tag));
      }
      if (!parent) continue;
      resolve_one_child(call, index, info, parent);
      resolved[k] = true;
      ++this_pass;
      --left;
    }
    // No progress with children left means a missing parent or a cycle, such as two records naming
    // each other. The first one still open is named in the error.
    if (left != 0 && this_pass == 0) {
      for (size_t k = 0; k < deferred.size(); ++k) {
        if (resolved[k]) continue;
        NIMORT_THROW(format_message(
            "Parent buffer (tag={}) not found for child at index {} in session {}; possible circular dependency or "
            "missing parent",
            deferred[k].second.parent_tag, deferred[k].first, call.session));
      }
    }
  }
}

void SubgraphBufferAllocator::resolve_one_child(Call& call, uint64_t index, const BufferInfo& info,
                                                const std::shared_ptr<IBuffer>& parent) {
  const bool read_only = info.access == BufferAccess::ReadOnly;
  // A writable window would let a kernel change contents that others share as read-only. The
  // reverse, a read-only child of a writable parent, is allowed.
  if (record_of(*parent).access == BufferAccess::ReadOnly && !read_only) {
    NIMORT_THROW(format_message("ReadOnly parent (tag={}) cannot have ReadWrite child (tag={}) at index {}",
                                info.parent_tag, info.tag, index));
  }
  const uint64_t parent_size = parent->size();
  // In a parent of 4096 bytes, offset 3072 with size 1024 just fits, while size 1025 does not.
  if (!fits(info.offset, info.size, parent_size)) {
    NIMORT_THROW(format_message(
        "Child sub-buffer exceeds parent: child tag={}, offset={}, size={}, parent tag={}, parent size={}", info.tag,
        info.offset, info.size, info.parent_tag, parent_size));
  }
  SessionBufferStore& store = session_buffer_store();
  const TagKey key = call.key(info.tag);
  // Writable windows are looked up by tag before anything is made. Read-only ones are made first
  // and then compared with what the tag already names, as for roots.
  if (!read_only) {
    if (const std::shared_ptr<IBuffer> found = store.find(key)) {
      adopt_tagged_buffer(call, index, info, found, true);
      return;
    }
  }
  const std::shared_ptr<IBuffer> child = buffer_manager_.allocate_sub(parent, info);
  if (!child) NIMORT_THROW(format_message("Failed to allocate sub-buffer at index {}", index));
  set_record(*child, info);
  // A window does not hold its parent; the parent holds its windows.
  child->parent = parent;
  if (!read_only) {
    // The store is given the parent's key as well as the child's. A window that loses here returns
    // before it is added to the parent's children, so the parent does not keep a window nobody
    // uses.
    const std::shared_ptr<IBuffer> winner = store.find_or_store_child(key, child, call.key(info.parent_tag));
    if (winner != child) {
      adopt_tagged_buffer(call, index, info, winner, true);
      return;
    }
  } else {
    // Getting the same object again is a harmless repeat; another live object under this tag means
    // different contents and is refused.
    const std::shared_ptr<IBuffer> live = store.find(key);
    if (live && live != child) {
      NIMORT_THROW(format_message("ReadOnly sub-buffer tag={} used more than once with different content in session={}",
                                  info.tag, call.session));
    }
    store.store(key, child);
  }
  {
    // The list of children belongs to what the parent's record lock guards, because several
    // allocators may be adding windows to a shared parent at once.
    std::lock_guard<std::mutex> lock(parent->record_lock());
    parent->children.push_back(child);
  }
  call.place(index, info.tag, child);
  NIMORT_LOG_TRACE(kWhere, "Allocated sub-buffer: tag={}, parent_tag={}, offset={}, size={}, session={}", info.tag,
                   info.parent_tag, info.offset, info.size, call.session);
}

// ---- Sources ----

std::shared_ptr<IBuffer> SubgraphBufferAllocator::copy_buffer(const uint8_t* data, uint64_t size,
                                                              BufferAccess access) {
  // A failed allocation is passed on as null and not thrown, so the callers can choose another way
  // or report it.
  std::shared_ptr<IBuffer> buffer = buffer_manager_.allocator()->allocate(size, access);
  if (!buffer) return buffer;
  // Not published and without a record yet: the mutable view is open.
  if (size != 0) std::memcpy(buffer->data(), data, static_cast<size_t>(size));
  // Must follow the copy: the bytes were written through the host's view, and the device is to see
  // the finished contents.
  buffer->sync_to_device();
  return buffer;
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::cached_copy(const uint8_t* data, uint64_t size,
                                                              const BufferInfo& info, bool& miss) {
  // The manager looks for a buffer with the same contents and calls the factory when it needs a
  // new one. `miss` is only ever set to true, so the caller must pass it in as false.
  ContentOutcome outcome = ContentOutcome::Miss;
  std::shared_ptr<IBuffer> buffer = buffer_manager_.allocate_with_factory(
      data, size, info,
      [&] {
        miss = true;
        return copy_buffer(data, size, info.access);
      },
      &outcome);
  check_cache_identity(outcome, info, "MMapFile");
  return buffer;
}

// Takes the record by value because its checksum may be filled in below. Compressed data takes a
// path of its own, since a mapping of the file would hold encoded bytes; otherwise the host is
// tried before the disk.
std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_mmap_buffer(BufferInfo info) {
  if (info.data_ranges.size() != 1) NIMORT_THROW("MMapFile buffer must have exactly one data range");
  const std::string data_tag = info.data_ranges[0].dataTag;
  if (data_tag.empty()) NIMORT_THROW("MMapFile buffer must have a non-empty dataTag");
  const std::unique_ptr<zav::IDataInfoView> data = find_data(data_tag);
  if (!data) NIMORT_THROW("Failed to find valid data info for tag: " + data_tag);
  // The record's own checksum goes first; without one the data's checksum is taken over, so the
  // cache lookup and the identity check both see it.
  if (!has_nonzero_byte(info.checksum)) info.checksum = data->checksum();
  const std::string file = data->filename();
  if (file.empty()) NIMORT_THROW("Data info has empty filename for tag: " + data_tag);
  const std::string mechanism = data->compression();
  if (!mechanism.empty()) return allocate_compressed_mmap_buffer(info, data_tag, file, mechanism);
  if (io_) {
    // Null alone would be ambiguous, so `done` says whether the host path settled the matter.
    // While it is false the disk is tried.
    bool done = false;
    std::shared_ptr<IBuffer> buffer = allocate_host_mmap_buffer(info, data_tag, file, done);
    if (done) return buffer;
  }
  return allocate_disk_mmap_buffer(info, data_tag, file);
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_compressed_mmap_buffer(const BufferInfo& info,
                                                                                  const std::string& data_tag,
                                                                                  const std::string& file,
                                                                                  const std::string& mechanism) {
  // The host is asked first; if it does not have the file or gives no bytes, the file is read from
  // the archive's directory.
  std::vector<uint8_t> encoded;
  if (io_) {
    if (const std::unique_ptr<MetaIOReader> reader = io_->open_read(file)) {
      encoded = read_whole(*reader, reader->size());
    }
  }
  if (encoded.empty()) encoded = read_bin_file(resolve_archive_file(file, root_dir_));
  const uint64_t encoded_size = encoded.size();
  // The encoded bytes need no owner here, because the vector is declared earlier and so outlives
  // the decoded result, whose bytes are copied before the function returns.
  const MaterializedBytes decoded = materialize_decoded(encoded.data(), encoded_size, no_owner(), mechanism);
  // The need is measured against the decoded size: 1000 encoded bytes that decode to 4096 satisfy
  // a record of 4096.
  check_mmap_source(data_tag, decoded.size, info.size);
  bool miss = false;
  std::shared_ptr<IBuffer> buffer = cached_copy(decoded.data, decoded.size, info, miss);
  NIMORT_LOG_DEBUG(kWhere,
                   "[CACHE {}] decompressed mmap buffer, file: {}, mechanism: {}, encoded: {} bytes, decoded: {} bytes",
                   hit_or_miss(miss), file, mechanism, encoded_size, decoded.size);
  return buffer;
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_host_mmap_buffer(const BufferInfo& info,
                                                                            const std::string& data_tag,
                                                                            const std::string& file, bool& done) {
  // The host is asked for the file by the name the archive stores.
  const std::shared_ptr<MetaIOReader> reader = io_->open_read(file);
  // Returning with `done` still false sends the caller on to the disk.
  if (!reader) {
    NIMORT_LOG_DEBUG(kWhere, "[MMAP FAIL] io_api open_read failed, file: {}, trying disk mmap", file);
    return nullptr;
  }
  const uint64_t size = reader->size();
  const auto* mapped = static_cast<const uint8_t*>(reader->mmap());
  const std::string access = to_string(info.access);
  std::shared_ptr<IBuffer> buffer;
  ContentOutcome outcome = ContentOutcome::Miss;
  if (mapped != nullptr) {
    check_mmap_source(data_tag, size, info.size);
    NIMORT_LOG_TRACE(kWhere, "allocate_mmap_buffer: {} ({}, io_api mmap)", file, access);
    bool miss = false;
    bool wrapped = false;
    buffer = buffer_manager_.allocate_with_factory(
        mapped, size, info,
        [&]() -> std::shared_ptr<IBuffer> {
          miss = true;
          // Only read-only contents alias the host's mapping: anything a kernel or a
          // transform may write gets bytes of its own.
          if (info.access == BufferAccess::ReadOnly) {
            // The release action holds its own share of the reader. If the allocator refuses the
            // mapping, letting that share go does not close the reader, and the copy below can
            // still read the mapped bytes.
            MmapPtr mapping(const_cast<uint8_t*>(mapped), HostMappingRelease{reader});
            if (std::shared_ptr<IBuffer> wrap = buffer_manager_.allocator()->allocate(size, std::move(mapping))) {
              wrapped = true;
              return wrap;
            }
            const auto address = reinterpret_cast<uintptr_t>(mapped);
            NIMORT_LOG_DEBUG(kWhere, "[NOT 4K ALIGNED] io_api mmap, file: {}, ptr={}, offset={}, size={}", file,
                             to_hex_string(address), address % kPage, size);
          }
          // Writable contents, and mappings the allocator would not wrap, end up in memory of
          // their own.
          return copy_buffer(mapped, size, info.access);
        },
        &outcome);
    check_cache_identity(outcome, info, "MMapFile");
    if (buffer) {
      // Only a newly wrapped mapping needs its reader kept here. A cache hit or a copy does not
      // use this reader's mapping. The first reader stored for a tag stays.
      if (wrapped) io_readers_.emplace(data_tag, reader);
      NIMORT_LOG_DEBUG(kWhere, "[CACHE {}] mmap buffer, file: {}, size: {}", hit_or_miss(miss), file, size);
      done = true;
      return buffer;
    }
  }
  NIMORT_LOG_DEBUG(kWhere, "[MMAP FAIL] io_api mmap() returned null, file: {}, using io_api sequential_read fallback",
                   file);
  // Taken when the host gives no mapping or no buffer came of it. The same reader then supplies
  // the whole file as bytes.
  const std::vector<uint8_t> bytes = read_whole(*reader, size);
  check_mmap_source(data_tag, size, info.size);
  NIMORT_LOG_TRACE(kWhere, "allocate_mmap_buffer: {} ({}, io_api sequential_read)", file, access);
  bool miss = false;
  buffer = cached_copy(bytes.data(), size, info, miss);
  // `done` stays false, so the caller still tries the disk.
  if (!buffer) return nullptr;
  NIMORT_LOG_DEBUG(kWhere, "[CACHE {}] io_api seq_read buffer, file: {}, size: {}", hit_or_miss(miss), file, size);
  done = true;
  return buffer;
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_disk_mmap_buffer(const BufferInfo& info,
                                                                            const std::string& data_tag,
                                                                            const std::string& file) {
  const std::string path = resolve_archive_file(file, root_dir_);
  DataFile mapped = open_data_file(path);
  const uint64_t size = mapped.size;
  check_mmap_source(data_tag, size, info.size);
  NIMORT_LOG_TRACE(kWhere, "allocate_mmap_buffer: {} ({}, disk mmap)", path, to_string(info.access));
  // Noted now because the mapping is moved into the allocate call, and the message after a refusal
  // still needs the address.
  const auto address = reinterpret_cast<uintptr_t>(mapped.bytes.get());
  ContentOutcome outcome = ContentOutcome::Miss;
  std::shared_ptr<IBuffer> buffer;
  // An empty file leaves nothing to map: its buffer is a copy of no bytes.
  if (size != 0) {
    // Offers the mapping itself to the manager, which avoids a copy. A null result means it was
    // not accepted, and the copy below takes over.
    buffer = buffer_manager_.allocate(info, std::move(mapped.bytes), &outcome);
    check_cache_identity(outcome, info, "MMapFile");
    if (buffer) {
      NIMORT_LOG_DEBUG(kWhere, "[CACHE HIT] disk mmap buffer, file: {}, size: {}", path, size);
      return buffer;
    }
    NIMORT_LOG_DEBUG(kWhere, "[NOT 4K ALIGNED] disk mmap, file: {}, ptr={}, offset={}, size={}, falling back to copy",
                     path, to_hex_string(address), address % kPage, size);
    // The refused mapping went with the call; the copy reads a new one.
    mapped = open_data_file(path);
    // The file was opened a second time and may have changed since, so its size is checked again.
    check_mmap_source(data_tag, mapped.size, info.size);
  }
  bool miss = false;
  // An empty file gets this far only for a record of size 0, as the size check above refuses it
  // for any other.
  buffer = cached_copy(mapped.bytes.get(), mapped.size, info, miss);
  NIMORT_LOG_DEBUG(kWhere, "[CACHE {}] disk copy buffer, file: {}, size: {}", hit_or_miss(miss), path, mapped.size);
  return buffer;
}

// Remembers results by tag in front of resolve_range_data. The reference points into `sources`, so
// it must not be used after that object is gone. A null record makes the inner call look the tag
// up itself.
const ResolvedRangeData& SubgraphBufferAllocator::resolve_once(ResolvedSources& sources, const std::string& data_tag,
                                                               const zav::IDataInfoView* record) {
  if (const auto it = sources.by_tag.find(data_tag); it != sources.by_tag.end()) return *it->second;
  const ResolvedRangeData& bytes = resolve_range_data(sources, data_tag, record);
  sources.by_tag.emplace(data_tag, &bytes);
  return bytes;
}

// Looks for bytes in a fixed order: inline data, then the host's reader, then the disk. Different
// tags can lead to the same bytes, so each stage has its own table and a source is read and
// decoded once.
const ResolvedRangeData& SubgraphBufferAllocator::resolve_range_data(ResolvedSources& sources,
                                                                     const std::string& data_tag,
                                                                     const zav::IDataInfoView* record) {
  std::unique_ptr<zav::IDataInfoView> found;
  if (record == nullptr) {
    found = find_data(data_tag);
    if (!found) NIMORT_THROW("Failed to find valid data info for tag: " + data_tag);
    // `found` owns the record that was looked up and keeps it alive while `record` points to it.
    record = found.get();
  }
  const std::string mechanism = record->compression();
  if (record->inlineData() != nullptr && record->inlineSize() != 0) {
    const ResolvedRangeData& inline_bytes = resolve_inline(sources, *record, mechanism);
    // Inline data that comes out empty does not settle the tag; the filename is tried next.
    if (inline_bytes.data != nullptr && inline_bytes.size != 0) return inline_bytes;
  }
  const std::string file = record->filename();
  if (file.empty()) NIMORT_THROW("Data info has neither inline data nor filename for tag: " + data_tag);
  if (!io_) return resolve_disk_file(sources, mechanism, resolve_archive_file(file, root_dir_));
  // The host is given the stored name: one name is one file to it.
  const ResolvedSources::NamedFile host{mechanism, file};
  // The decompression is part of the key, since one file read in two ways gives two different
  // results.
  if (const auto it = sources.host_files.find(host); it != sources.host_files.end()) return *it->second;
  if (const std::shared_ptr<MetaIOReader> reader = io_->open_read(file)) {
    const uint64_t size = reader->size();
    MaterializedBytes read;
    if (const void* mapped = reader->mmap()) {
      NIMORT_LOG_TRACE(kWhere, "CopyData: using mmap from IO API for {} ({} bytes)", file, size);
      auto* start = static_cast<uint8_t*>(const_cast<void*>(mapped));
      read.data = start;
      read.size = size;
      // The owner holds the reader, so the mapping lasts as long as the resolved bytes need it.
      read.owner = MmapPtr(start, HostMappingRelease{reader});
    } else {
      NIMORT_LOG_DEBUG(kWhere,
                       "[MMAP FAIL] CopyData: io_api mmap() returned null, file: {}, size: {}, using io_api "
                       "sequential_read fallback",
                       file, size);
      read = wrap_decoded(read_whole(*reader, size));
      NIMORT_LOG_TRACE(kWhere, "CopyData: io_api sequential_read {} ({} bytes)", file, size);
    }
    // Raw or compressed, the bytes pass through the same call, and their owner goes with them so
    // that they can stay in place if they are used undecoded.
    const ResolvedRangeData& bytes =
        sources.held.emplace_back(materialize_decoded(read.data, read.size, std::move(read.owner), mechanism));
    sources.host_files.emplace(host, &bytes);
    return bytes;
  }
  NIMORT_LOG_DEBUG(kWhere, "[MMAP FAIL] CopyData: io_api open_read failed, file: {}, falling back to disk mmap",
                   file);
  const ResolvedRangeData& bytes = resolve_disk_file(sources, mechanism, resolve_archive_file(file, root_dir_));
  // The result is also stored under the host's name, so another tag with this file does not ask
  // the host again after it has failed to open it.
  sources.host_files.emplace(host, &bytes);
  return bytes;
}

const ResolvedRangeData& SubgraphBufferAllocator::resolve_disk_file(ResolvedSources& sources,
                                                                    const std::string& mechanism,
                                                                    const std::string& path) {
  const ResolvedSources::NamedFile named{mechanism, path};
  // Looks twice: by path, which saves opening the file, and after opening by the file's identity,
  // which catches two paths to one file.
  if (const auto it = sources.disk_paths.find(named); it != sources.disk_paths.end()) return *it->second;
  DataFile file = open_data_file(path);
  // Names the path does not spell out (hard links) may lead to a file already read.
  const ResolvedSources::DiskFile disk{mechanism, file.id};
  // An empty file has no identity set, so two of them must not be taken for the same file; they
  // are remembered by path alone.
  if (file.size != 0) {
    if (const auto it = sources.disk_files.find(disk); it != sources.disk_files.end()) {
      sources.disk_paths.emplace(named, it->second);
      return *it->second;
    }
  }
  NIMORT_LOG_TRACE(kWhere, "CopyData: mmap'd {} from disk ({} bytes)", path, file.size);
  // Read ahead of the call below, where the owner is moved in the same argument list and the order
  // of evaluation is not fixed.
  const uint8_t* start = file.bytes.get();
  const ResolvedRangeData& bytes =
      sources.held.emplace_back(materialize_decoded(start, file.size, std::move(file.bytes), mechanism));
  sources.disk_paths.emplace(named, &bytes);
  if (file.size != 0) sources.disk_files.emplace(disk, &bytes);
  return bytes;
}

// Works in two modes. With `dst` it copies each range; with a null `dst` and an `expected` pointer
// it compares the same ranges and writes nothing, returning false if any byte differs. Both modes
// make the same checks and throw on the first bad range, so ranges before it may already have been
// copied.
bool apply_copy_ranges(uint8_t* dst, uint64_t dst_size, const std::vector<CopyRange>& ranges,
                       const RangeSources& resolved, WrittenRanges& written, const std::string& label,
                       const uint8_t* expected) {
  NIMORT_LOG_TRACE(kWhere, "{} buffer: processing {} copy ranges", label, ranges.size());
  bool same = dst != nullptr || expected != nullptr;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const CopyRange& range = ranges[i];
    // Sources are matched to ranges by index, so the two lists must be in the same order; a list
    // that is too short counts as a missing source.
    const ResolvedRangeData* source = i < resolved.size() ? resolved[i] : nullptr;
    if (range.dataTag.empty()) NIMORT_THROW(format_message("{} range {} has empty dataTag", label, i));
    // An empty source is a source: the ranges over it meet its bounds.
    if (source == nullptr) NIMORT_THROW("Failed to get resolved source data for tag: " + range.dataTag);
    if (range.size == 0) {
      NIMORT_THROW(format_message(
          "{} range {} (dataTag: {}) has zero size. Size must be explicitly specified in CopyRange.", label, i,
          range.dataTag));
    }
    if (!fits(range.src_offset, range.size, source->size)) {
      NIMORT_THROW(format_message("Copy range {} exceeds source data bounds: src_offset={}, size={}, src_data_size={}",
                                  i, range.src_offset, range.size, source->size));
    }
    if (!fits(range.dst_offset, range.size, dst_size)) {
      NIMORT_THROW(format_message(
          "Copy range {} exceeds destination buffer bounds: dst_offset={}, size={}, buffer_size={}", i,
          range.dst_offset, range.size, dst_size));
    }
    // The bounds check above has shown that this sum is at most the destination size, so it cannot
    // wrap around.
    const uint64_t end = range.dst_offset + range.size;
    // With ranges [0, 64) and [32, 96) the error says that range 1 overlaps range 0. The number is
    // the order of writing, which equals the range's index because the callers start with an empty
    // `written`.
    if (const std::optional<WrittenRanges::Range> met = written.first_overlap(range.dst_offset, end)) {
      NIMORT_THROW(format_message("Copy range {} overlaps with range {}. New range: [{}, {}), Previous range: [{}, {})",
                                  i, met->order, range.dst_offset, end, met->start, met->end));
    }
    written.add(range.dst_offset, end);
    const uint8_t* from = source->data + range.src_offset;
    const auto count = static_cast<size_t>(range.size);
    if (dst != nullptr) {
      std::memcpy(dst + range.dst_offset, from, count);
    } else if (expected != nullptr && std::memcmp(expected + range.dst_offset, from, count) != 0) {
      // The loop goes on after a difference, so the remaining ranges still get their checks.
      same = false;
    }
    NIMORT_LOG_TRACE(kWhere, "{} range {}: tag={}, src_offset={}, dst_offset={}, size={}", label, i, range.dataTag,
                     range.src_offset, range.dst_offset, range.size);
  }
  return same;
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_copydata_buffer(const BufferInfo& info) {
  const std::vector<CopyRange>& ranges = info.data_ranges;
  const bool read_only = info.access == BufferAccess::ReadOnly;
  // For read-only records the cache key is built in range order from checksums. Once a range
  // without a declared checksum is met, contents are hashed from there on: with D1 declared, none,
  // and D3 declared, the key is D1, H2, D3, H3, where H stands for a computed hash.
  std::vector<uint8_t> key;
  bool content_hashed = false;
  const uint8_t* first_data = nullptr;
  uint64_t first_size = 0;
  // Each source is resolved, and its content hashed, once however many ranges and records
  // read it.
  ResolvedSources sources;
  // Looked up by the address of the resolved bytes, so two tags that lead to the same source are
  // hashed once.
  std::unordered_map<const ResolvedRangeData*, std::vector<uint8_t>> content_checksums;
  RangeSources resolved;
  resolved.reserve(ranges.size());
  for (const CopyRange& range : ranges) {
    const std::unique_ptr<zav::IDataInfoView> data = find_data(range.dataTag);
    if (!data) {
      // The copy step reports it.
      resolved.push_back(nullptr);
      continue;
    }
    if (read_only) {
      const std::vector<uint8_t> declared = data->checksum();
      if (has_nonzero_byte(declared)) {
        key.insert(key.end(), declared.begin(), declared.end());
      } else {
        content_hashed = true;
      }
    }
    const ResolvedRangeData& bytes = resolve_once(sources, range.dataTag, data.get());
    if (bytes.data != nullptr && bytes.size != 0) {
      // The first source that has bytes is remembered; it stands for the contents when there is no
      // checksum key.
      if (first_data == nullptr) {
        first_data = bytes.data;
        first_size = bytes.size;
      }
      if (read_only && content_hashed) {
        auto hashed = content_checksums.find(&bytes);
        if (hashed == content_checksums.end()) {
          hashed = content_checksums.emplace(&bytes, content_checksum(bytes.data, bytes.size)).first;
        }
        key.insert(key.end(), hashed->second.begin(), hashed->second.end());
      }
    }
    resolved.push_back(&bytes);
  }

  bool miss = false;
  // Remembers what the factory built, so that a buffer from the cache can be told apart from one
  // made in this call.
  std::shared_ptr<IBuffer> made;
  const BufferManager::BufferFactory factory = [&] {
    miss = true;
    made = build_copydata_buffer(info, ranges, resolved);
    return made;
  };
  std::shared_ptr<IBuffer> buffer;
  // Without source bytes and without a key there is nothing to look up, so the buffer is built
  // directly and any bad range is reported there.
  if (first_data == nullptr && key.empty()) {
    buffer = factory();
  } else if (key.empty()) {
    // This is the way of writable records: a read-only record with bytes has put a declared or a
    // computed checksum into the key.
    buffer = buffer_manager_.allocate_with_factory(first_data, first_size, info, factory);
  } else {
    buffer = buffer_manager_.allocate_with_checksum(key, info, factory);
  }
  if (buffer && buffer != made) {
    // Made by someone else for this key, which may rest on declared checksums: it must
    // hold what this record's ranges supply.
    WrittenRanges written;
    // as_const picks the const overload of data(), because a buffer from the cache may be in use
    // elsewhere and is only read here.
    const auto* held = static_cast<const uint8_t*>(std::as_const(*buffer).data());
    // A null destination turns the copy into a comparison. Only bytes covered by the ranges are
    // compared; gaps between them are not looked at.
    if (!apply_copy_ranges(nullptr, buffer->size(), ranges, resolved, written, "CopyData", held)) {
      NIMORT_THROW(format_message("CopyData buffer for tag {} differs from the cached buffer with the same checksum",
                                  info.tag));
    }
  }
  NIMORT_LOG_DEBUG(kWhere, "[CACHE {}] copydata buffer, tag: {}, size: {}, ranges: {}", hit_or_miss(miss),
                   ranges.empty() ? std::string() : ranges[0].dataTag, info.size, ranges.size());
  return buffer;
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::build_copydata_buffer(
    const BufferInfo& info, const std::vector<CopyRange>& ranges, const RangeSources& resolved) {
  // Comes before the allocation, so an oversized record fails without taking memory. The sources
  // are already resolved, which allows the bytes the ranges really read to be weighed against the
  // size.
  check_record_size(info, ranges, resolved);
  std::shared_ptr<IBuffer> buffer = buffer_manager_.allocator()->allocate(info.size, info.access);
  if (!buffer) NIMORT_THROW("Failed to allocate buffer for CopyData");
  auto* dst = static_cast<uint8_t*>(buffer->data());
  if (dst == nullptr) NIMORT_THROW("Buffer data pointer is null");
  WrittenRanges written;
  // The result can be ignored here: when writing there is nothing to compare, and errors are
  // thrown.
  apply_copy_ranges(dst, info.size, ranges, resolved, written, "CopyData");
  buffer->sync_to_device();
  return buffer;
}

// Called before memory is allocated and again by fill_produce_buffer, which therefore does not
// depend on its caller having checked.
void SubgraphBufferAllocator::check_produce_record(const BufferInfo& info) const {
  if (!view_) NIMORT_THROW("ProduceBuffer allocation requires a ZAV view");
  if (info.producers.empty()) NIMORT_THROW("SrcType::ProduceBuffer requires at least one BufferProducer");
}

std::shared_ptr<IBuffer> SubgraphBufferAllocator::allocate_produce_buffer(const BufferInfo& info) {
  check_produce_record(info);
  // Its ranges and producers are checked against their data only when they fill it.
  check_record_size(info);
  std::shared_ptr<IBuffer> buffer = buffer_manager_.allocator()->allocate(info.size, info.access);
  if (!buffer) NIMORT_THROW("Failed to allocate buffer for ProduceBuffer");
  // The copies and all producers have finished when this returns, so the sync that follows sends
  // complete contents to the device.
  fill_produce_buffer(info, *buffer);
  buffer->sync_to_device();
  return buffer;
}

void SubgraphBufferAllocator::fill_produce_buffer(const BufferInfo& info, IBuffer& buffer) {
  check_produce_record(info);
  auto* dst = static_cast<uint8_t*>(buffer.data());
  if (dst == nullptr) NIMORT_THROW("ProduceBuffer data pointer is null");
  // The buffer's real size sets the bounds, not the size in the record.
  const uint64_t size = buffer.size();
  WrittenRanges written;
  // The copy ranges and the producers resolve each source once; the jobs point into these bytes.
  ResolvedSources sources;
  if (!info.data_ranges.empty()) {
    RangeSources resolved;
    resolved.reserve(info.data_ranges.size());
    // A tag that cannot be found throws at this point, unlike in the CopyData path, where a null
    // source is passed on to the copy step.
    for (const CopyRange& range : info.data_ranges) resolved.push_back(&resolve_once(sources, range.dataTag));
    apply_copy_ranges(dst, size, info.data_ranges, resolved, written, "ProduceBuffer");
  }
  // `written` already holds the copied ranges, so a producer cannot claim a destination that
  // overlaps one of them.
  run_producers(dst, size, info.producers, written, sources);
}

// Works in two phases. The first resolves libraries and arguments, checks each argument and
// applies the Copy and Zero regions; the second calls the functions. A bad argument in the last
// producer thus stops all of them from running.
void SubgraphBufferAllocator::run_producers(uint8_t* dst, uint64_t size, const std::vector<BufferProducer>& producers,
                                            WrittenRanges& written, ResolvedSources& sources) {
  // Every job is prepared, and so every check made, before the first producer runs.
  std::deque<ProducerJob> jobs;
  for (const BufferProducer& producer : producers) {
    // The deque keeps earlier jobs in place while later ones are added, and each job owns copies
    // its slots point to.
    ProducerJob& job = jobs.emplace_back();
    job.name = producer.name.empty() ? producer.symbol : producer.name;
    if (producer.abi != FormatAbi::WgtFormatV1) NIMORT_THROW("Unsupported FormatAbi for producer '" + job.name + "'");
    // Must come before the slot loop, which indexes the arguments up to this number.
    if (producer.args.size() != kWgtFormatV1Slots) {
      NIMORT_THROW(format_message("Producer '{}' WgtFormatV1 expects {} args, got {}", job.name, kWgtFormatV1Slots,
                                  producer.args.size()));
    }
    if (producer.lib.empty()) NIMORT_THROW("Producer '" + job.name + "' has an empty lib DataInfo tag");
    const std::unique_ptr<zav::IDataInfoView> lib = find_data(producer.lib);
    if (!lib) NIMORT_THROW("Failed to find formatter library DataInfo tag: " + producer.lib);
    std::string lib_path;
    const uint8_t* lib_bytes = nullptr;
    uint64_t lib_size = 0;
    const bool has_inline = lib->inlineData() != nullptr && lib->inlineSize() != 0;
    // A plain file is loaded by its path. A library that is inline or compressed is turned into
    // bytes first, so either the path or the bytes are passed on. Inline data wins when a filename
    // is present too.
    if (!lib->filename().empty() && lib->compression().empty() && !has_inline) {
      lib_path = resolve_archive_file(lib->filename(), root_dir_);
    } else {
      const ResolvedRangeData& bytes = resolve_once(sources, producer.lib, lib.get());
      lib_bytes = bytes.data;
      lib_size = bytes.size;
    }
    // The cast fits only the WgtFormatV1 signature, which is why the format was checked before.
    job.function = reinterpret_cast<WgtFormatV1Fn>(formatter_libs_->resolve_producer(
        producer.lib, producer.symbol, static_cast<int32_t>(producer.abi_version), lib_path, lib_bytes, lib_size));

    for (size_t slot = 0; slot < kWgtFormatV1Slots; ++slot) {
      const CopyRange& arg = producer.args[slot];
      const std::string label = job.name + "." + (arg.name.empty() ? "arg" + std::to_string(slot) : arg.name);
      const auto region = static_cast<uint8_t>(arg.region);
      // The first test keeps the table index in range. Slot 0, for example, accepts only Value,
      // while slot 4 takes Copy, Reserve or Zero.
      if (region > 4 || !kSlotRegions[slot][region]) {
        NIMORT_THROW(format_message("{} has illegal RegionMode {} for WgtFormatV1 slot {}", label,
                                    region > 4 ? std::string("Null") : to_string(arg.region), slot));
      }
      switch (arg.region) {
        case RegionMode::Null: job.slots[slot] = nullptr; break;
        case RegionMode::Reserve:
        case RegionMode::Zero:
          // Both regions give the producer a window of the destination. Zero clears it beforehand,
          // while Reserve leaves its bytes as they are. A size of 0 is refused when the range is
          // recorded.
          if (!fits(arg.dst_offset, arg.size, size)) NIMORT_THROW(label + " destination exceeds buffer size");
          record_destination(label, arg.dst_offset, arg.size, written);
          if (arg.region == RegionMode::Zero) std::memset(dst + arg.dst_offset, 0, static_cast<size_t>(arg.size));
          job.slots[slot] = dst + arg.dst_offset;
          break;
        case RegionMode::Value:
        case RegionMode::Copy: {
          if (arg.dataTag.empty()) NIMORT_THROW(label + " reads a source and needs a dataTag");
          const ResolvedRangeData& from = resolve_once(sources, arg.dataTag);
          if (from.data == nullptr || from.size == 0) NIMORT_THROW(label + " failed to materialize tag " + arg.dataTag);
          if (arg.src_offset > from.size) NIMORT_THROW(label + " src_offset exceeds source size");
          // A size of 0 means the rest of the source: offset 40 in 100 bytes gives 60. At offset
          // 100 nothing is left, and the next check refuses it.
          const uint64_t count = arg.size != 0 ? arg.size : from.size - arg.src_offset;
          if (count == 0) NIMORT_THROW(label + " resolved to zero size");
          // The offset was checked against the source size above, so this subtraction cannot go
          // below zero.
          if (count > from.size - arg.src_offset) NIMORT_THROW(label + " exceeds source bounds");
          const uint8_t* bytes = from.data + arg.src_offset;
          if (arg.region == RegionMode::Copy) {
            // Tested with `count`, not with the argument's own size, which may be 0 when the rest
            // of the source is meant.
            if (!fits(arg.dst_offset, count, size)) NIMORT_THROW(label + " copy destination exceeds buffer size");
            record_destination(label, arg.dst_offset, count, written);
            std::memcpy(dst + arg.dst_offset, bytes, static_cast<size_t>(count));
            job.slots[slot] = dst + arg.dst_offset;
          } else if (slot >= 2) {
            // From slot 2 on, a Value argument is a private copy, so a producer that writes to it
            // does not change a source that other jobs and slots share.
            job.slots[slot] = job.copies.emplace_back(bytes, bytes + count).data();
          } else {
            // Slots 0 and 1 point straight at the source and must end in a zero byte: "abc" needs
            // a count of 4 to include it. count is at least 1 here, so the index is valid.
            if (bytes[count - 1] != 0) NIMORT_THROW(label + " Param blob must include a trailing NUL");
            job.slots[slot] = const_cast<uint8_t*>(bytes);
          }
          break;
        }
      }
    }
  }

  // Handing jobs to the executor pays only with workers and more than one job. Their destinations
  // were shown not to overlap, which is what allows the jobs to run at the same time and in any
  // order.
  if (executor_ != nullptr && executor_->worker_count() > 0 && jobs.size() > 1) {
    concurrency::TaskGroup group(executor_);
    // Each task refers to its job in the deque, so the wait below must finish before `jobs` and
    // the resolved sources go away.
    for (const ProducerJob& job : jobs) group.run([&job] { run_job(job); });
    group.wait();
  } else {
    for (const ProducerJob& job : jobs) run_job(job);
  }
}

}  // namespace nimort
