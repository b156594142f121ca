#pragma once

// The buffers of one runner slot, made from the buffer records of its subgraph: buffers
// the host supplied, buffers other runners of the session published under the same tag,
// new root buffers filled from their sources (mapped files, copy ranges, weight-formatter
// producers) and windows into parent buffers.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "backend/buffer_info.h"
#include "backend/buffer_manager.h"
#include "backend/interfaces.h"
#include "concurrency/executor.h"
#include "platform/os/file_map.h"
#include "utils/formatter_lib.h"
#include "utils/meta_io.h"
#include "zav/materialize.h"
#include "zav/views.h"

namespace nimort {

// A host-supplied buffer of a kernel argument: reserved (no data, size 0, no buffer),
// bound to a runtime buffer (its address, size and the buffer), or bound to host memory
// (the pointer, the size and the backend's wrapper of it).
struct ExternalBinding {
  void* data = nullptr;
  uint64_t size = 0;
  std::shared_ptr<IBuffer> buffer;
};

// Kernel argument index to its external binding.
using ExternalBindings = std::unordered_map<int32_t, ExternalBinding>;
// Kernel argument index to buffer index.
using ArgToBufferIndex = std::unordered_map<int32_t, uint64_t>;

// Destination byte ranges [start, end) already written in one buffer, numbered in the
// order they were written. They never share a byte: a range is added only once
// `first_overlap` found none, so the ranges a new one meets lie side by side in start
// order and each look-up costs the logarithm of the count.
class WrittenRanges {
 public:
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    size_t order = 0;  // 0 for the first range written
  };
  // The earliest written range that shares a byte with [start, end), if any.
  std::optional<Range> first_overlap(uint64_t start, uint64_t end) const;
  // [start, end), not empty, sharing no byte with a written range.
  void add(uint64_t start, uint64_t end);
  size_t size() const { return by_start_.size(); }

 private:
  std::map<uint64_t, std::pair<uint64_t, size_t>> by_start_;  // start: (end, order)
};

// The bytes of one data record with whatever keeps them valid: nothing for bytes of the
// archive, the host reader for a host mapping, the array of a host read, the file
// mapping of a disk map, the decoded copy after decompression. An empty file gives an
// empty source: no bytes, none to keep.
using ResolvedRangeData = MaterializedBytes;

// The data sources that fill one buffer, each resolved once and held until the buffer is
// made: every range and producer slot over one source reads the same bytes, however many
// records name it. A source is a file with its decompression (a file the host serves is
// known by the name it is given; a file on disk by the file itself, so that every name of
// it, hard links included, is one source), or inline bytes (the same bytes with the same
// decompression and declared size).
struct ResolvedSources {
  // Inline bytes of one kind: decompression, declared size, byte count.
  struct InlineKind {
    std::string mechanism;
    int64_t declared = 0;
    uint64_t size = 0;
    bool operator==(const InlineKind&) const = default;
  };
  struct InlineKindHash {
    size_t operator()(const InlineKind& kind) const;
  };
  // The sources of one kind, by the storage of their encoded bytes and, once the kind has
  // a second source, by the hash of those bytes (equal hashes compared byte by byte).
  struct InlineSources {
    std::unordered_map<const uint8_t*, const ResolvedRangeData*> by_storage;
    std::unordered_multimap<uint64_t, std::pair<const uint8_t*, const ResolvedRangeData*>> by_hash;
  };
  // (decompression, name) of a host file or canonical path of a disk file.
  using NamedFile = std::pair<std::string, std::string>;
  using DiskFile = std::pair<std::string, platform::os::FileId>;

  std::deque<ResolvedRangeData> held;
  std::unordered_map<std::string, const ResolvedRangeData*> by_tag;
  std::map<NamedFile, const ResolvedRangeData*> host_files;
  // Paths already opened, so that a path is opened once; the file itself decides.
  std::map<NamedFile, const ResolvedRangeData*> disk_paths;
  std::map<DiskFile, const ResolvedRangeData*> disk_files;
  std::unordered_map<InlineKind, InlineSources, InlineKindHash> inline_bytes;
};

// The resolved bytes of each copy range, in range order (null: no valid data record).
using RangeSources = std::vector<const ResolvedRangeData*>;

// One slot's allocator. Used by one thread at a time; the session store it publishes in
// is process-wide. Everything it borrows outlives it; the buffers it makes may outlive
// it (a buffer that wraps a host mapping owns the host's reader).
class SubgraphBufferAllocator {
 public:
  SubgraphBufferAllocator(const zav::IZAVView* view, BufferManager& buffer_manager, std::string root_dir,
                          MetaIOAPI* io, int32_t slot_index, concurrency::IExecutor* executor);
  ~SubgraphBufferAllocator();
  SubgraphBufferAllocator(const SubgraphBufferAllocator&) = delete;
  SubgraphBufferAllocator& operator=(const SubgraphBufferAllocator&) = delete;

  // One buffer per buffer index of the subgraph's records. `existing` entries that are
  // present are kept as they are; `arg_map` is cleared and refilled. Fails as a whole on
  // the first fault.
  std::vector<std::shared_ptr<IBuffer>> allocate_buffers(const zav::ISubgraphView& subgraph, uint64_t session_id,
                                                         const ExternalBindings* external, ArgToBufferIndex* arg_map,
                                                         const std::vector<std::shared_ptr<IBuffer>>* existing);

  // The root buffer of one record by its source type, not published.
  std::shared_ptr<IBuffer> allocate_buffer(const BufferInfo& info);

  // Writes the copy ranges, then runs the producers, of a ProduceBuffer record into the
  // buffer (not synced).
  void fill_produce_buffer(const BufferInfo& info, IBuffer& buffer);

 private:
  struct Call;

  bool try_bind_external_buffer(Call& call, uint64_t index, const BufferInfo& info);
  bool try_reuse_tagged_buffer(Call& call, uint64_t index, const BufferInfo& info);
  void allocate_and_store_root_buffer(Call& call, uint64_t index, const BufferInfo& info);
  void resolve_children(Call& call, std::vector<std::pair<uint64_t, BufferInfo>>& deferred);
  void resolve_one_child(Call& call, uint64_t index, const BufferInfo& info, const std::shared_ptr<IBuffer>& parent);
  // Checks a buffer published under the record's tag against the record and takes it.
  void adopt_tagged_buffer(Call& call, uint64_t index, const BufferInfo& info, const std::shared_ptr<IBuffer>& found,
                           bool sub_buffer);

  // Sources.
  std::shared_ptr<IBuffer> allocate_mmap_buffer(BufferInfo info);
  std::shared_ptr<IBuffer> allocate_compressed_mmap_buffer(const BufferInfo& info, const std::string& data_tag,
                                                           const std::string& file, const std::string& mechanism);
  std::shared_ptr<IBuffer> allocate_host_mmap_buffer(const BufferInfo& info, const std::string& data_tag,
                                                     const std::string& file, bool& done);
  std::shared_ptr<IBuffer> allocate_disk_mmap_buffer(const BufferInfo& info, const std::string& data_tag,
                                                     const std::string& file);
  // The source of the tag's data record in `sources`, resolved on its first use; `record`
  // is the tag's valid data record when the caller has found it already.
  const ResolvedRangeData& resolve_once(ResolvedSources& sources, const std::string& data_tag,
                                        const zav::IDataInfoView* record = nullptr);
  const ResolvedRangeData& resolve_range_data(ResolvedSources& sources, const std::string& data_tag,
                                              const zav::IDataInfoView* record);
  const ResolvedRangeData& resolve_disk_file(ResolvedSources& sources, const std::string& mechanism,
                                             const std::string& path);
  std::shared_ptr<IBuffer> allocate_copydata_buffer(const BufferInfo& info);
  std::shared_ptr<IBuffer> build_copydata_buffer(const BufferInfo& info, const std::vector<CopyRange>& ranges,
                                                 const RangeSources& resolved);
  std::shared_ptr<IBuffer> allocate_produce_buffer(const BufferInfo& info);
  void check_produce_record(const BufferInfo& info) const;
  void run_producers(uint8_t* dst, uint64_t size, const std::vector<BufferProducer>& producers,
                     WrittenRanges& written, ResolvedSources& sources);

  std::unique_ptr<zav::IDataInfoView> find_data(const std::string& tag) const;
  // A new buffer of the source's bytes (as many as the source has), synced.
  std::shared_ptr<IBuffer> copy_buffer(const uint8_t* data, uint64_t size, BufferAccess access);
  // A copy of an MMapFile source through the content cache, which must not hand back
  // other bytes under the record's declared checksum; `miss` tells whether it copied.
  std::shared_ptr<IBuffer> cached_copy(const uint8_t* data, uint64_t size, const BufferInfo& info, bool& miss);

  const zav::IZAVView* view_;
  BufferManager& buffer_manager_;
  std::string root_dir_;
  MetaIOAPI* io_;
  int32_t slot_index_;
  concurrency::IExecutor* executor_;
  // Host readers whose mappings buffers wrap (each buffer shares its reader).
  std::unordered_map<std::string, std::shared_ptr<MetaIOReader>> io_readers_;
  std::unique_ptr<FormatterLibCache> formatter_libs_;
};

// Writes (or, without `dst`, compares with `expected`) the copy ranges over the resolved
// sources, after the checks of every range: tag, source and destination bounds, overlap
// with `written`. Messages begin with `label`. Returns whether every compared range held
// the source bytes (true when copying).
bool apply_copy_ranges(uint8_t* dst, uint64_t dst_size, const std::vector<CopyRange>& ranges,
                       const RangeSources& resolved, WrittenRanges& written,
                       const std::string& label, const uint8_t* expected = nullptr);

}  // namespace nimort
