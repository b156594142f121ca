// The const buffer: its source resolved from the archive, the checks of its content, how a
// device buffer is filled, the process-wide stores that share equal content between
// runners, and runtime const generations.

#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <utility>

#include "nimort/super_subgraph_runner.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/archive_path.h"
#include "utils/buffer_limits.h"
#include "utils/const_patch.h"
#include "utils/env.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "zav/decompress.h"
#include "zav/materialize.h"

namespace nimort {

namespace super_runner {

namespace {

using std::to_string;

// Which bytes of the buffer the inline ranges have written, as disjoint intervals: the
// checks cost nothing per byte of the buffer, which is not allocated until the ranges are
// known to fill it.
class Coverage {
 public:
  // The first byte of [begin, begin + count) that is covered already, or, when there is
  // none, marks the whole range and gives nothing.
  std::optional<uint64_t> mark(uint64_t begin, uint64_t count) {
    // The sum cannot wrap here: resolve_const_source calls mark only after checking that the range
    // lies inside the buffer, and it rejects ranges of size zero, so end is greater than begin.
    const uint64_t end = begin + count;
    // Stored intervals are disjoint and sorted by begin, so two neighbours decide the answer: the
    // last interval starting at or before begin, and the first one starting after it. With [0,16)
    // and [32,48) stored, mark(8, 4) returns 8 because 16 > 8, while mark(16, 16) passes since
    // intervals that merely touch do not overlap.
    auto next = covered_.upper_bound(begin);
    if (next != covered_.begin()) {
      const auto before = std::prev(next);
      if (before->second > begin) return begin;
    }
    // The new range starts in a gap but may run into the next interval. With [32,48) stored,
    // mark(20, 20) ends at 40 and returns 32, the first byte written twice.
    if (next != covered_.end() && next->first < end) return next->first;
    // Touching intervals are kept apart instead of merged; first_uncovered joins them while
    // walking.
    covered_.emplace(begin, end);
    return std::nullopt;
  }

  // The lowest byte below `bytes` that no range has written.
  std::optional<uint64_t> first_uncovered(uint64_t bytes) const {
    // Everything below `at` is covered so far. For [0,16) and [32,48) with bytes = 48, `at`
    // reaches 16, the next interval begins at 32, and the walk stops with 16 as the hole.
    uint64_t at = 0;
    for (const auto& [begin, end] : covered_) {
      if (begin > at) break;
      at = std::max(at, end);
    }
    if (at < bytes) return at;
    return std::nullopt;
  }

 private:
  std::map<uint64_t, uint64_t> covered_;  // begin to end
};

// The key of a shared const buffer. The path is set only while a runtime const patch is
// in force, so that patched contents of different files never share.
struct ConstStoreKey {
  // The size is part of the key, so two contents whose hashes collide still stay apart when their
  // lengths differ.
  uint64_t hash = 0;
  uint64_t size = 0;
  std::string patch_key;
  auto operator<=>(const ConstStoreKey&) const = default;
};

SharedBoStore<ConstStoreKey>& const_store() {
  // Allocated on the heap and not deleted, so the mutex and the entries remain usable while other
  // static objects are destroyed at process exit.
  static auto* store = new SharedBoStore<ConstStoreKey>();
  return *store;
}

SharedBoStore<ConstStoreKey>& jit_const_store() {
  static auto* store = new SharedBoStore<ConstStoreKey>();
  return *store;
}

// Both made at load, their locks held across forks (never together).
[[maybe_unused]] const bool g_const_stores_ready = [] {
  platform::os::hold_across_fork(const_store().mutex(), kSuperStoreForkOrder);
  platform::os::hold_across_fork(jit_const_store().mutex(), kSuperStoreForkOrder);
  return true;
}();

// The two stores differ only in their texts and buffer names.
struct ConstStoreFlavor {
  SharedBoStore<ConstStoreKey>& store;
  const char* reuse_text;
  const char* create_text;
  const char* name_prefix;
  bool log_created;
};

// An archive names its const file relative to the runner's root directory; the file it
// resolves to must lie inside that directory (the working directory without one).
void check_inside_root(const std::string& path, const std::string& root_dir, const std::string& file_name) {
  if (!lies_under_root(path, root_dir)) {
    throw std::runtime_error("[ConstBO] const file escapes root_dir: " + file_name);
  }
}

// Opens the const file and checks that it holds exactly the recorded size.
std::ifstream open_const_file(const ConstBoSource& src) {
  // Opened positioned at the end so that tellg gives the file size without a separate query.
  std::ifstream in(src.path, std::ios::binary | std::ios::ate);
  if (!in.is_open()) throw std::runtime_error("[ConstBO] cannot open const file: " + src.path);
  const std::streamoff end = in.tellg();
  // A failed tellg gives -1, which the cast would turn into a huge unsigned size, so the sign is
  // tested first.
  if (end < 0 || static_cast<uint64_t>(end) != src.recorded_size) {
    throw std::runtime_error("[ConstBO] disk const size mismatch for '" + src.path +
                             "': expected=" + to_string(src.recorded_size) +
                             ", actual=" + (end < 0 ? std::string("unknown") : to_string(end)));
  }
  in.seekg(0, std::ios::beg);
  return in;
}

void read_recorded_bytes(std::ifstream& in, const ConstBoSource& src, uint8_t* dst) {
  in.read(reinterpret_cast<char*>(dst), static_cast<std::streamsize>(src.recorded_size));
  // The size check at open does not guarantee the read: the file may shrink or fail in between, so
  // the count actually delivered is compared as well.
  const auto got = static_cast<uint64_t>(in.gcount());
  if (got != src.recorded_size) {
    throw std::runtime_error("[ConstBO] failed to read full const file '" + src.path +
                             "': expected=" + to_string(src.recorded_size) + ", actual=" + to_string(got));
  }
}

// The size of a file source is only what the archive declares: a plain file must hold
// exactly that many bytes, a compressed one stays within the bound of undeclared sizes
// (its decoded size is known only once it is inflated).
void check_plain_file_size(const ConstBoSource& src) {
  // Checked both before the device buffer is allocated and again in fill_const_destination, which
  // can also be called on its own.
  if (src.recorded_size != src.size) {
    throw std::runtime_error("[ConstBO] uncompressed const size mismatch for '" + src.path +
                             "': expected=" + to_string(src.size) + ", actual=" + to_string(src.recorded_size));
  }
}

void check_const_size_before_allocation(const ConstBoSource& src) {
  // These sources need no bound here: inline bytes are already in memory at their final size, the
  // optional empty buffer is one byte, and a source with neither bytes nor a file name is refused
  // later by fill_const_destination.
  if (!src.inline_bytes.empty() || src.optional_empty || src.file_name.empty()) return;
  if (src.compression.empty()) {
    check_plain_file_size(src);
  } else {
    check_archive_buffer_size("'const' (file " + src.file_name + ")", src.size);
  }
}

// Looks for a live buffer with the same key and otherwise creates, fills and stores one. The
// store's lock is held throughout, so two runners asking for the same content cannot both build
// it, and the second finds a buffer that is already filled. The price is that a slow file load
// blocks other users of that store.
SharedBoRef acquire_from(const ConstStoreFlavor& flavor, const dorv::device& device, const ConstBoSource& src) {
  std::lock_guard<std::mutex> lock(flavor.store.mutex());
  const ConstStoreKey key{src.hash, src.size, src.patch_key};
  // A hash of 0 means the content has no usable identity, so such a source skips both the lookup
  // and the put, and each call gets a buffer of its own.
  if (src.hash != 0) {
    if (std::shared_ptr<TracedSharedBo> live = flavor.store.find(key)) {
      NIMORT_LOG_INFO("acquire_const_bo", "{}{}, device_addr={}", flavor.reuse_text, to_hex_string(src.hash),
                      to_hex_string(live->bo().address()));
      // The store holds only a weak reference, so the holder returned here is what keeps the
      // buffer findable for the next runner.
      return SharedBoRef{live->bo(), live};
    }
  }
  NIMORT_LOG_INFO("acquire_const_bo", "{}{}, size={}", flavor.create_text, to_hex_string(src.hash), src.size);
  // Runs before the device allocation, so a damaged declared size fails without first claiming
  // that much device memory.
  check_const_size_before_allocation(src);
  auto holder =
      std::make_shared<TracedSharedBo>(dorv::ext::bo(device, src.size), flavor.name_prefix + to_string(src.hash));
  // Filling comes before put: if reading, decoding, the checksum or a patch throws, the holder is
  // dropped and no half-filled buffer can be found under the key.
  load_const_bo_content(holder->bo(), src);
  if (src.hash != 0) flavor.store.put(key, holder);
  if (flavor.log_created) {
    NIMORT_LOG_INFO("acquire_const_bo", "[ConstBO] const bo created, device_addr={}",
                    to_hex_string(holder->bo().address()));
  }
  return SharedBoRef{holder->bo(), holder};
}

}  // namespace

// Validates the archive record and turns it into a ConstBoSource. Inline data is decoded,
// assembled and hashed here, while a file source is only described: its path, sizes and checksum
// are recorded, and its content is read when a buffer is filled.
ConstBoSource resolve_const_source(const zav::IZAVView& zav, const zav::IBufferInfoView& record, uint64_t size,
                                   const std::string& root_dir, uint64_t archive_bytes) {
  const std::vector<zav::CopyRangeRecord> ranges = record.dataRanges();
  if (size == 0) {
    if (record.sourceType() == zav::SrcType::ZeroInitialized && ranges.empty()) {
      ConstBoSource empty;
      // An empty const still becomes a one-byte buffer, which fill_const_destination sets to zero,
      // so later code has a real buffer to bind.
      empty.size = 1;
      empty.optional_empty = true;
      return empty;
    }
    throw std::runtime_error("[ConstBO] zero-sized const buffer has an invalid data source");
  }
  if (record.sourceType() == zav::SrcType::ZeroInitialized) {
    throw std::runtime_error("[ConstBO] required const buffer is ZeroInitialized; rejecting invalid or stale ZAV");
  }
  if (ranges.empty()) throw std::runtime_error("[ConstBO] required const buffer has no data ranges");
  // Every byte of the buffer comes from a range, and no range holds more than the
  // archive's bytes (inflated): a declared size past both is a damaged record.
  uint64_t range_bytes = 0;
  for (const zav::CopyRangeRecord& range : ranges) {
    // On overflow the sum saturates at the largest value, so a wrapped, small total cannot cause a
    // false rejection; the per-range checks below still apply.
    if (__builtin_add_overflow(range_bytes, range.size, &range_bytes)) range_bytes = UINT64_MAX;
  }
  // Rejects only when both bounds are exceeded. A declared 4096 bytes with 1024 bytes of ranges
  // fails for a 2048-byte archive; with an 8192-byte archive it passes here, and inline ranges are
  // then caught by the coverage check.
  if (size > range_bytes && size > archive_bytes) {
    throw std::runtime_error("[ConstBO] const buffer record declares " + to_string(size) + " bytes, more than its " +
                             to_string(ranges.size()) + " data range(s) (" + to_string(range_bytes) +
                             " bytes) and the archive (" + to_string(archive_bytes) + " bytes) hold");
  }

  ConstBoSource src;
  bool has_file = false;
  bool has_inline = false;
  Coverage coverage;
  // The inline pieces are copied once every range has been checked; decoded records are
  // kept until then, one per data tag.
  struct Piece {
    const uint8_t* from;
    uint64_t dst_offset;
    uint64_t size;
  };
  std::vector<Piece> pieces;
  // The pieces keep raw pointers into these decoded records. A std::map does not move its elements
  // on insertion, so those pointers stay valid while further tags are added, and the map must live
  // until the copies are done.
  std::map<std::string, MaterializedBytes> decoded_records;
  for (size_t r = 0; r < ranges.size(); ++r) {
    const zav::CopyRangeRecord& range = ranges[r];
    const std::string& tag = range.data_tag;
    if (range.size == 0) throw std::runtime_error("[ConstBO] const range '" + tag + "' has zero size");
    const auto data = zav.findDataInfo(tag);
    if (!data || !data->isValid())
      throw std::runtime_error("[ConstBO] const range references missing DataInfo: " + tag);
    const bool inline_source = data->inlineData() != nullptr && data->inlineSize() != 0;
    const bool file_source = !data->filename().empty();
    // Equal flags cover both bad cases at once: two sources, or none.
    if (inline_source == file_source) {
      throw std::runtime_error("[ConstBO] DataInfo '" + tag +
                               "' must contain exactly one const source (inline data or filename)");
    }
    if (file_source) {
      if (r > 0 || ranges.size() > 1)
        throw std::runtime_error("[ConstBO] file const must be the only const data range");
      // A file is later loaded as one whole, with no offsets applied, so a partial or shifted
      // range could not be honoured.
      if (range.src_offset != 0 || range.dst_offset != 0 || range.size != size) {
        throw std::runtime_error("[ConstBO] file const range must cover the complete buffer");
      }
      if (data->sourceSize() == 0) {
        throw std::runtime_error("[ConstBO] file const '" + tag + "' has no recorded source size");
      }
      src.file_name = data->filename();
      src.path = resolve_path_under_root(src.file_name, root_dir);
      check_inside_root(src.path, root_dir, src.file_name);
      src.recorded_size = static_cast<uint64_t>(data->sourceSize());
      src.checksum = data->checksum();
      src.compression = data->compression();
      // The sharing key is the recorded checksum, known without opening the file. Without a
      // checksum it is 0 and the buffer is not shared. For an uncompressed file it is the same
      // FNV-1a value that inline content gets below, so equal bytes from either kind of source can
      // share.
      src.hash = parse_checksum(src.checksum, "[ConstBO] file const '" + tag + "'");
      has_file = true;
      continue;
    }
    if (has_file) throw std::runtime_error("[ConstBO] mixed inline and file const ranges are unsupported");
    const uint8_t* encoded = data->inlineData();
    const uint64_t encoded_size = data->inlineSize();
    // The sign is tested before the cast, so a negative recorded size cannot pass as a large
    // unsigned one.
    if (data->sourceSize() < 0 || static_cast<uint64_t>(data->sourceSize()) != encoded_size) {
      throw std::runtime_error("[ConstBO] inline const encoded size mismatch: tag=" + tag +
                               ", recorded=" + to_string(data->sourceSize()) + ", actual=" + to_string(encoded_size));
    }
    // The checksum covers the encoded bytes, so it is verified before decoding; damaged data is
    // refused before it reaches the decompressor.
    verify_checksum(encoded, encoded_size, data->checksum(), "[ConstBO] inline const '" + tag + "'");
    // The recorded size is the encoded one here, so it does not bound the decoded size.
    auto record_bytes = decoded_records.find(tag);
    // Several ranges may cut pieces from the same record, which is decoded once and then reused.
    if (record_bytes == decoded_records.end()) {
      record_bytes =
          decoded_records
              .emplace(tag, materialize_decoded(encoded, encoded_size, MmapPtr(nullptr, [](uint8_t*) {}),
                                                data->compression()))
              .first;
    }
    const MaterializedBytes& decoded = record_bytes->second;
    const uint64_t n = decoded.size;
    // Written with a subtraction because src_offset + size could wrap. With 100 decoded bytes,
    // offset 90 and size 20, 100 - 90 = 10 is less than 20 and the range is refused. The first
    // test keeps the subtraction from going below zero.
    if (range.src_offset > n || n - range.src_offset < range.size) {
      throw std::runtime_error("[ConstBO] inline const source range is out of bounds: tag=" + tag +
                               ", data_size=" + to_string(n) + ", src_offset=" + to_string(range.src_offset) +
                               ", range_size=" + to_string(range.size));
    }
    // The same form for the destination. It has to come before coverage.mark, which adds offset
    // and size without a check of its own.
    if (range.dst_offset > size || size - range.dst_offset < range.size) {
      throw std::runtime_error(
          "[ConstBO] inline const destination range is out of bounds: buffer_size=" + to_string(size) +
          ", dst_offset=" + to_string(range.dst_offset) + ", range_size=" + to_string(range.size));
    }
    if (const auto overlap = coverage.mark(range.dst_offset, range.size)) {
      throw std::runtime_error("[ConstBO] inline const destination ranges overlap at offset " + to_string(*overlap));
    }
    pieces.push_back(Piece{decoded.data + range.src_offset, range.dst_offset, range.size});
    has_inline = true;
  }
  if (has_inline) {
    // Overlaps were refused range by range, but a gap shows only once all ranges are known.
    // Without this test the gap would silently read as zeros from the resize below.
    if (const auto hole = coverage.first_uncovered(size)) {
      throw std::runtime_error("[ConstBO] inline const ranges do not cover destination offset " + to_string(*hole));
    }
    // Covered without overlaps: the buffer holds exactly the bytes of its ranges.
    src.inline_bytes.resize(size);
    for (const Piece& piece : pieces) std::memcpy(src.inline_bytes.data() + piece.dst_offset, piece.from, piece.size);
    // Hashed after assembly, so records cut into different ranges or compressed differently still
    // get the same key when the final bytes agree.
    src.hash = fnv1a_64(src.inline_bytes.data(), src.inline_bytes.size());
  } else if (!has_file) {
    throw std::runtime_error("[ConstBO] required const has no materializable source");
  }
  src.size = size;
  return src;
}

uint64_t parse_checksum(const std::vector<uint8_t>& bytes, const std::string& label) {
  // An absent checksum becomes 0, the value that acquire_from treats as not shareable.
  if (bytes.empty()) return 0;
  if (bytes.size() != 8) {
    throw std::runtime_error(label + " has an invalid checksum length: expected 8, actual=" + to_string(bytes.size()));
  }
  uint64_t value = 0;
  // The least significant byte comes first: bytes 1, 2 and six zeros give 1 + 2 * 256 = 513.
  for (size_t i = 0; i < 8; ++i) value |= static_cast<uint64_t>(bytes[i]) << (8 * i);
  return value;
}

void verify_checksum(const uint8_t* data, uint64_t size, const std::vector<uint8_t>& checksum,
                     const std::string& label) {
  // Tests for an absent checksum, not for the value 0: eight stored zero bytes are still compared
  // with the computed hash.
  if (checksum.empty()) return;
  const uint64_t expected = parse_checksum(checksum, label);
  const uint64_t actual = fnv1a_64(data, size);
  if (expected != actual) {
    throw std::runtime_error(label + " checksum mismatch: expected=" + to_string(expected) +
                             ", actual=" + to_string(actual));
  }
}

// Writes recorded_size bytes, not size, so dst must have room for that many;
// fill_const_destination makes sure the two are equal before calling it.
void read_const_file(const ConstBoSource& src, uint8_t* dst) {
  std::ifstream in = open_const_file(src);
  read_recorded_bytes(in, src, dst);
}

// Writes exactly src.size bytes or throws. The sources are tried in a fixed order: inline bytes,
// the optional empty buffer, then the file, compressed or plain. After an exception the
// destination may already hold part of the content and must not be used.
void fill_const_destination(const ConstBoSource& src, uint8_t* dst, uint64_t dst_size) {
  if (dst == nullptr) throw std::invalid_argument("[ConstBO] destination pointer is null");
  if (dst_size != src.size) {
    throw std::runtime_error("[ConstBO] destination size mismatch: expected=" + to_string(src.size) +
                             ", actual=" + to_string(dst_size));
  }
  if (!src.inline_bytes.empty()) {
    if (src.inline_bytes.size() != src.size) {
      throw std::runtime_error("[ConstBO] embedded const size mismatch: expected=" + to_string(src.size) +
                               ", actual=" + to_string(src.inline_bytes.size()));
    }
    std::memcpy(dst, src.inline_bytes.data(), src.size);
    return;
  }
  if (src.optional_empty) {
    std::memset(dst, 0, src.size);
    return;
  }
  if (src.file_name.empty()) {
    throw std::runtime_error("[ConstBO] required const has neither inline data nor a file source");
  }
  const std::string label = "[ConstBO] file const '" + src.path + "'";
  if (!src.compression.empty()) {
    // The file's size is checked before the temporary is made.
    std::ifstream in = open_const_file(src);
    std::vector<uint8_t> stored(src.recorded_size);
    read_recorded_bytes(in, src, stored.data());
    // For a compressed file the checksum belongs to the stored bytes, so it is checked on them
    // before decompression, and the decoded result is checked only by its size.
    verify_checksum(stored.data(), stored.size(), src.checksum, label);
    const std::vector<uint8_t> decoded = zav::decompress(stored.data(), stored.size(), src.compression);
    // The decoded length is known only now, and it must match before the copy, because dst has
    // room for exactly src.size bytes.
    if (decoded.size() != src.size) {
      throw std::runtime_error("[ConstBO] decoded const size mismatch for '" + src.path +
                               "': expected=" + to_string(src.size) + ", actual=" + to_string(decoded.size()));
    }
    std::memcpy(dst, decoded.data(), decoded.size());
    return;
  }
  // Guards the read that follows: it writes recorded_size bytes straight into dst, which has
  // src.size of them.
  check_plain_file_size(src);
  read_const_file(src, dst);
  // A plain file is read directly into the destination to avoid a second copy in memory, so the
  // checksum can only be verified after the bytes have landed there.
  verify_checksum(dst, src.size, src.checksum, label);
}

void load_const_bo_content(dorv::bo& bo, const ConstBoSource& src) {
  auto* dst = bo.map<uint8_t*>();
  if (!src.inline_bytes.empty()) {
    NIMORT_LOG_INFO("load_const_bo_content", "[ConstBO] filling from ZAV inline data, size={}", src.size);
  } else if (src.optional_empty) {
    NIMORT_LOG_INFO("load_const_bo_content", "{}", "[ConstBO] initializing optional empty const buffer");
  } else {
    NIMORT_LOG_INFO("load_const_bo_content", "[ConstBO] filling from file/provider: {}", src.file_name);
  }
  // The buffer's own size is passed, so a buffer whose size differs from src.size is refused
  // instead of being left partly unfilled.
  fill_const_destination(src, dst, bo.size());
  ConstRuntimePatch patch;
  // The patch edits the bytes in place, so it must run after the checksum has been verified on the
  // original content. A nonzero result from the callback counts as failure.
  if (dst != nullptr && src.size != 0 && find_const_runtime_patch(src.path, patch)) {
    if (patch.patch_fn(patch.user_data, dst, src.size) != 0) {
      throw std::runtime_error("[ConstBO] runtime const patch failed for " + src.path);
    }
  }
  // Comes last so that the device receives the patched bytes; whatever is written to the mapping
  // after this needs another sync.
  bo.sync(dorv::host_to_device, bo.size(), 0);
  NIMORT_LOG_INFO("load_const_bo_content", "{}", "[ConstBO] const bo filled and synced to device");
}

SharedBoRef acquire_const_bo(const dorv::device& device, const ConstBoSource& src) {
  return acquire_from(ConstStoreFlavor{const_store(), "[ConstBO] reuse const bo, hash=",
                                       "[ConstBO] create const bo, hash=", "const/", true},
                      device, src);
}

// Uses a store of its own, so a buffer acquired this way is not handed to callers of
// acquire_const_bo, even when the content is equal.
SharedBoRef acquire_jit_const_bo(const dorv::device& device, const ConstBoSource& src) {
  return acquire_from(ConstStoreFlavor{jit_const_store(), "[ConstBO] reuse jit const bo content, hash=",
                                       "[ConstBO] create jit const bo, hash=", "const_jit_shared/", false},
                      device, src);
}

size_t const_store_size() {
  std::lock_guard<std::mutex> lock(const_store().mutex());
  return const_store().size();
}

size_t jit_const_store_size() {
  std::lock_guard<std::mutex> lock(jit_const_store().mutex());
  return jit_const_store().size();
}

void reset_const_stores() {
  // Each lock is released before the next is taken. Clearing drops weak references only: buffers
  // still held by runners stay alive but can no longer be found, so the next request builds a new
  // one.
  for (SharedBoStore<ConstStoreKey>* store : {&const_store(), &jit_const_store()}) {
    std::lock_guard<std::mutex> lock(store->mutex());
    store->clear();
  }
}

}  // namespace super_runner

// Compares the patch generation now in force for the const file with the one last seen. On a
// change it rewrites the sharing key and marks the const as not loaded; the reload itself happens
// in ensure_const_bo. Inline consts have no path and are left alone.
void SuperSubgraphRunner::refresh_const_runtime() {
  if (!const_bo_ || const_bo_->path.empty()) return;
  ConstRuntimePatch patch;
  // No registered patch counts as generation 0, so removing a patch is noticed as a change too and
  // brings the unpatched content back.
  const uint64_t generation =
      find_const_runtime_patch(const_bo_->path, patch) ? static_cast<uint64_t>(patch.generation) : 0;
  if (generation == const_generation_) return;
  const_generation_ = generation;
  // A source without a checksum stays unshared under every generation.
  const_bo_->hash = const_base_key_ == 0 ? 0 : const_base_key_ ^ generation;
  const_bo_->patch_key = generation != 0 ? normalize_const_path(const_bo_->path) : std::string();
  const_loaded_ = false;
  const_generation_changed_ = true;
  NIMORT_LOG_INFO("refresh_const_runtime", "[ConstBO] runtime const generation {}, const will reload during run",
                  generation);
}

// Binds the "const" buffer and returns true when it did, or false when the one already loaded is
// still current. The refresh comes first because it may clear const_loaded_ and so force a reload.
bool SuperSubgraphRunner::ensure_const_bo(bool allow_jit) {
  refresh_const_runtime();
  const bool jit = allow_jit && jit_load_const_bo_enabled_;
  // Only the ordinary path can stop here; with JIT loading in effect every call goes to the store
  // again.
  if (!jit && const_loaded_) return false;
  if (!const_bo_) throw std::runtime_error("[ConstBO] const source was not initialized before execution");
  // Acquired into a local first: if this throws, the maps still hold the previous binding and
  // const_loaded_ is not set, so a later call tries again.
  super_runner::SharedBoRef ref = jit ? super_runner::acquire_jit_const_bo(device_, *const_bo_)
                                      : super_runner::acquire_const_bo(device_, *const_bo_);
  bos_["const"] = ref.bo;
  // Replacing the holder gives up this runner's share of the previous buffer. The two maps must
  // change together, since the holder is what keeps the store entry alive for other runners.
  shared_bos_["const"] = std::move(ref.holder);
  super_runner::emit_buffer_event(BOTraceKind::ExternalBind, this, "const_shared", bos_.at("const").size(),
                                  NIMORT_TRACE_SITE);
  // Left unset after a JIT load, so a later call without JIT still fetches the buffer from the
  // ordinary store.
  if (!jit) const_loaded_ = true;
  return true;
}

}  // namespace nimort
