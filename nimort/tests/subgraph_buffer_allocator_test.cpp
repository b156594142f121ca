// The buffers of a runner slot from the buffer records of archives built for the test, on
// the CPU allocator: tag sharing within a session, sub-buffers, external bindings, and the
// content sources (mapped and read files, host I/O, copy ranges, weight-formatter
// producers) with their log lines.

#include "runner/subgraph_buffer_allocator.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/stat.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "backend/cpu/cpu_allocator.h"
#include "capi/callback_io.h"
#include "backend/cpu/cpu_context.h"
#include "concurrency/executor.h"
#include "runner/session_buffer_store.h"
#include "runner/subgraph_kernel_layout.h"
#include "runner/zav_conversion_impl.h"
#include "support/backend_fakes.h"
#include "support/fake_meta_io.h"
#include "support/log_capture.h"
#include "support/subgraph_archive.h"
#include "support/test_files.h"
#include "utils/archive_path.h"
#include "utils/buffer_limits.h"
#include "utils/formatter_lib.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
using namespace nimort;
using nimort::testing::FakeMetaIO;
using nimort::testing::LogCapture;
using nimort::testing::NoWrapAlloc;
using nimort::testing::ScopedEnv;
using nimort::testing::subgraph_archive;
using nimort::testing::SubgraphArchive;
using zav::testing::BufferDesc;
using zav::testing::CopyRangeDesc;
using zav::testing::DataDesc;
using zav::testing::ProducerDesc;
using Buffers = std::vector<std::shared_ptr<IBuffer>>;

// The source path that opens a raw error text, before the line number. Only the prefix is
// compared, so edits that move lines there do not break the test.
constexpr const char* kFile = "runner/subgraph_buffer_allocator.cpp";
// Values of a record's source_type. The expected messages below name them: Uninitialized,
// ZeroInitialized, CopyData, MMapFile and ProduceBuffer, in this order.
constexpr uint8_t kUninit = 0, kZero = 1, kCopy = 3, kMmap = 4, kProduce = 5;
// Values of a record's access. For the parent check a kernel-write-only child counts as writable,
// as the bounds test below shows.
constexpr uint8_t kReadOnly = 0, kReadWrite = 1, kKernelWriteOnly = 3;

// Sessions of one test never meet those of another.
uint64_t fresh_session() {
  // Each call hands out the next number, starting at 0x51B0000000. Tag sharing works through a
  // store reached by a global function, so reusing a number inside the process could make two
  // unrelated cases share a buffer.
  static std::atomic<uint64_t> next{0x51B0000000ull};
  return next.fetch_add(1);
}

// A root record: parent tag, offset and data ranges keep their defaults, and tests fill in
// data_ranges where the source needs them.
BufferDesc record(int32_t tag, int32_t arg, uint64_t size, uint8_t source, uint8_t access) {
  BufferDesc desc;
  desc.buffer_tag = tag;
  desc.kernel_arg_idx = arg;
  desc.size = size;
  desc.source_type = source;
  desc.access = access;
  return desc;
}

// A window into another record's buffer. The offset counts from the start of that parent, not of
// the root, and the source is Uninitialized because the bytes belong to the parent.
BufferDesc child(int32_t tag, int32_t arg, int32_t parent, uint64_t offset, uint64_t size, uint8_t access) {
  BufferDesc desc = record(tag, arg, size, kUninit, access);
  desc.parent_tag = parent;
  desc.offset = offset;
  return desc;
}

// Takes source, destination, size, while the descriptor stores the size first. Swapping two of
// these numbers compiles without complaint, so keep the order in mind when adding cases.
CopyRangeDesc range(const std::string& tag, uint64_t src, uint64_t dst, uint64_t size) {
  return CopyRangeDesc{tag, size, src, dst, "", 0};
}

// The size is read before the bytes are moved out; the other order would record 0. For compressed
// data zlib_inline replaces this value, since here it would be the packed length.
DataDesc inline_data(const std::string& tag, std::vector<uint8_t> bytes, std::vector<uint8_t> checksum = {}) {
  DataDesc d;
  d.tag = tag;
  d.source_size = static_cast<int64_t>(bytes.size());
  d.inline_data = std::move(bytes);
  d.checksum = std::move(checksum);
  return d;
}

// A record whose bytes live in a file named relative to root_dir. No source_size is set, so the
// length comes from the file or from what it decodes to.
DataDesc file_data(const std::string& tag, const std::string& file, std::vector<uint8_t> checksum = {},
                   std::optional<std::string> compression = std::nullopt) {
  DataDesc d;
  d.tag = tag;
  d.filename = file;
  d.checksum = std::move(checksum);
  d.compression = std::move(compression);
  return d;
}

// Byte i is seed + 7 * i modulo 256: seed 11 gives 11, 18, 25 and so on. Since 7 is odd, 256 bytes
// in a row are all different, so a copy from a wrong offset shows, and two seeds differ at every
// index.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>(seed + i * 7);
  return out;
}

// Copies the first n bytes out, so the result stays valid after the buffer is gone. The caller
// must keep n within the buffer's size; there is no check here.
std::vector<uint8_t> bytes_of(const IBuffer& buffer, uint64_t n) {
  const auto* p = static_cast<const uint8_t*>(buffer.data());
  return std::vector<uint8_t>(p, p + n);
}

// Drops the bracketed source location in front of an error, which leaves the text the tests
// compare in full.
std::string message(const std::string& text) { return nimort::testing::message_of(text); }

// What one allocation uses besides the archive; by default the fixture's buffer manager
// and session, slot 0, no host I/O, no executor.
struct Options {
  // Null means that data files are read from the root folder on disk.
  MetaIOAPI* io = nullptr;
  concurrency::IExecutor* executor = nullptr;
  const ExternalBindings* external = nullptr;
  // Filled by the allocation with argument index to buffer index; whatever it held before is
  // replaced.
  ArgToBufferIndex* arg_map = nullptr;
  // Buffers from an earlier allocation, by record index. A non-null entry is kept as it is and a
  // null one is made.
  const Buffers* existing = nullptr;
  int32_t slot = 0;
  // Null selects the fixture's manager. Tests pass their own to count allocations or to refuse
  // wraps.
  BufferManager* manager = nullptr;
  // Without a value the fixture's session is used, so two allocations in one test then share their
  // tagged buffers as long as those live.
  std::optional<uint64_t> session = std::nullopt;
};

// A slot's allocator over the CPU allocator (or another), with a test folder as root_dir.
class SlotAllocation : public ::testing::Test {
 protected:
  // The order of these members matters: the allocator is built from the context and the manager
  // from the allocator, and they are destroyed the other way round.
  std::shared_ptr<IContext> context = std::make_shared<CpuContext>(nullptr);
  std::shared_ptr<IAlloc> cpu = std::make_shared<CpuAllocator>(context);
  BufferManager manager{cpu};
  nimort::testing::TempDir dir;
  const uint64_t session = fresh_session();

  // Each call builds a new allocator that dies on return, so the returned buffers must stand on
  // their own. Anything shared between two calls comes from the manager or the session's store,
  // not from the allocator.
  Buffers allocate(const SubgraphArchive& archive, const Options& o = {}) {
    SubgraphBufferAllocator allocator(archive.view.get(), o.manager ? *o.manager : manager, dir.path.string(), o.io,
                                      o.slot, o.executor);
    return allocator.allocate_buffers(*archive.subgraph, o.session.value_or(session), o.external, o.arg_map,
                                      o.existing);
  }

  // Gives the text of the exception, or an empty string when the allocation succeeds. On success
  // the buffers are dropped at once, so tests that need them call allocate instead.
  std::string failure(const SubgraphArchive& archive, const Options& o = {}) {
    return nimort::testing::thrown_text([&] { allocate(archive, o); });
  }

  // Returns the name so that writing a file and naming it in a record can be one expression.
  std::string file(const std::string& name, const std::vector<uint8_t>& bytes) {
    dir.write(name, bytes);
    return name;
  }
  // The file in the root folder, and served by each of the host fakes.
  void serve(const std::string& name, const std::vector<uint8_t>& bytes, std::initializer_list<FakeMetaIO*> hosts) {
    file(name, bytes);
    for (FakeMetaIO* host : hosts) host->add(name, bytes);
  }
  // Disk files appear in log lines and mapping errors by canonical path, so the expectations must
  // use the same form, whatever links lead to the temporary folder.
  std::string canonical(const std::string& name) const { return canonical_form(dir.path / name).string(); }
  // Reads the bytes unchanged, without newline translation, to check that a model file was left
  // alone.
  std::string read_back(const std::string& name) const {
    std::ifstream in(dir.path / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

// ---- Buffers shared by tag, sub-buffers, external bindings ----

TEST_F(SlotAllocation, SameTagInOneSessionAndSlotIsOneBuffer) {
  // The second record has another argument index, a smaller size and another access, yet the same
  // tag. These differences do not stop the sharing: 32 bytes fit into the 64 already there.
  const auto first = subgraph_archive({record(7, 0, 64, kZero, kReadWrite)});
  const auto second = subgraph_archive({record(7, 2, 32, kZero, kKernelWriteOnly)});
  const Buffers a = allocate(*first);
  LogCapture log;
  const Buffers b = allocate(*second);
  ASSERT_EQ(a[0], b[0]) << "the second runner gets the first runner's buffer";
  EXPECT_EQ(b[0]->info().kernel_arg_idx, 2) << "its record becomes the requesting one";
  EXPECT_TRUE(log.has(spdlog::level::trace, "Reused shared buffer: tag=7, arg_idx=2, size=32, session=" +
                                                 std::to_string(session)))
      << log.dump();
  // The slot is part of the key, so tag 7 in slot 1 is looked up apart from tag 7 in slot 0.
  EXPECT_NE(allocate(*second, {.slot = 1})[0], a[0]) << "another slot has its own buffer";

  // Both refusals below depend on the first buffer still being alive through a and b: only then is
  // there something to compare the new record with.
  const auto other_source = subgraph_archive({record(7, 0, 64, kUninit, kReadWrite)});
  EXPECT_EQ(message(failure(*other_source)),
            "Tagged buffer reuse: initialization method mismatch for tag=7, session=" + std::to_string(session) +
                " (existing: {source_type=ZeroInitialized, data_ranges=[]}, requested: {source_type=Uninitialized, "
                "data_ranges=[]})");
  // One byte more than the existing 64 is enough for a refusal, since a shared buffer cannot grow
  // under the runner that already uses it.
  const auto larger = subgraph_archive({record(7, 0, 65, kZero, kReadWrite)});
  EXPECT_EQ(message(failure(*larger)), "Tagged buffer reuse: requested size (65) exceeds existing buffer size (64) "
                                       "for tag=7, session=" + std::to_string(session));
}

TEST_F(SlotAllocation, ReadOnlyCopyDataIsSharedByContentAndRefusedWithOtherContent) {
  const std::vector<uint8_t> bytes = pattern(16, 11);
  BufferDesc ro = record(7, 0, 16, kCopy, kReadOnly);
  ro.data_ranges = {range("d", 0, 0, 16)};
  // Two archives with separate storage, so sharing can only rest on equal bytes and not on equal
  // addresses.
  const auto one = subgraph_archive({ro}, {inline_data("d", bytes)});
  const auto two = subgraph_archive({ro}, {inline_data("d", bytes)});
  LogCapture log;
  const Buffers a = allocate(*one);
  const Buffers b = allocate(*two);
  EXPECT_EQ(a[0], b[0]);
  EXPECT_EQ(bytes_of(*a[0], 16), bytes);
  EXPECT_EQ(log.count_exact(spdlog::level::debug, "[CACHE MISS] copydata buffer, tag: d, size: 16, ranges: 1"), 1u);
  EXPECT_EQ(log.count_exact(spdlog::level::debug, "[CACHE HIT] copydata buffer, tag: d, size: 16, ranges: 1"), 1u)
      << log.dump();

  // Same tag, same session and same size, but other bytes. The first runner may already rely on
  // the old content, so the request is refused instead of overwriting it.
  const auto other = subgraph_archive({ro}, {inline_data("d", pattern(16, 99))});
  EXPECT_EQ(message(failure(*other)),
            "ReadOnly buffer tag=7 used more than once with different content in session=" + std::to_string(session));

  BufferDesc rw = ro;
  rw.buffer_tag = 8;
  rw.access = kReadWrite;
  const auto rw_archive = subgraph_archive({rw}, {inline_data("d", bytes)});
  log.clear();
  // Two sessions rule out sharing by tag, which leaves only the content cache. Both allocations
  // report a miss, so the writable buffer neither reads from that cache nor enters it.
  const Buffers c = allocate(*rw_archive, {.session = fresh_session()});
  const Buffers d = allocate(*rw_archive, {.session = fresh_session()});
  EXPECT_NE(c[0], d[0]) << "writable buffers are never shared by content";
  EXPECT_EQ(log.count_exact(spdlog::level::debug, "[CACHE MISS] copydata buffer, tag: d, size: 16, ranges: 1"), 2u);
}

TEST_F(SlotAllocation, ChildrenResolveInLaterPassesAndShareTheirParentsBytes) {
  // A grandchild, its parent and the root, in reverse order.
  const auto archive = subgraph_archive({child(3, 3, 2, 4, 4, kReadWrite), child(2, 2, 1, 8, 16, kReadWrite),
                                         record(1, 1, 64, kZero, kReadWrite)});
  LogCapture log;
  // Children are resolved over several passes. The first record waits until its parent, the
  // second, has been placed in the root, which comes last. The result keeps the order of the
  // records, whatever the order of creation.
  const Buffers buffers = allocate(*archive);
  ASSERT_EQ(buffers.size(), 3u);
  const auto& [grandchild, middle, root] = std::tie(buffers[0], buffers[1], buffers[2]);
  // The link to the parent is weak and must be locked to be read, while a parent lists its direct
  // children: the root has one, not two.
  EXPECT_EQ(middle->parent.lock(), root);
  EXPECT_EQ(grandchild->parent.lock(), middle);
  ASSERT_EQ(root->children.size(), 1u);
  EXPECT_EQ(root->children[0], middle);
  // Offsets add up along the chain: 8 for the middle window in the root plus 4 for the grandchild
  // in the middle one gives byte 12 of the root.
  EXPECT_EQ(static_cast<const uint8_t*>(grandchild->data()), static_cast<const uint8_t*>(root->data()) + 12);
  EXPECT_EQ(grandchild->size(), 4u);
  EXPECT_TRUE(log.has(spdlog::level::trace, "Allocated sub-buffer: tag=2, parent_tag=1, offset=8, size=16, session=" +
                                                 std::to_string(session)));
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(buffers, 2), middle);
  // A window is published in the session's store under its own tag, so another runner can find it
  // there.
  EXPECT_EQ(session_buffer_store().find(session_tag_key(session, 3, 0)), grandchild);

  // Each record names the other as its parent, so a pass places neither. The allocation must stop
  // when a pass makes no progress, and it reports the first child left over, index 0 with parent
  // tag 6.
  const auto cycle = subgraph_archive({child(5, 0, 6, 0, 4, kReadWrite), child(6, 1, 5, 0, 4, kReadWrite)});
  EXPECT_EQ(message(failure(*cycle)), "Parent buffer (tag=6) not found for child at index 0 in session " +
                                          std::to_string(session) +
                                          "; possible circular dependency or missing parent");
}

TEST_F(SlotAllocation, SubBufferBoundsAndAccess) {
  struct Case {
    uint64_t offset;
    uint64_t size;
    uint8_t parent_access;
    uint8_t child_access;
    std::string error;  // empty: accepted
  };
  // With a parent of 64 bytes, 48 + 16 = 64 just fits and 49 + 16 = 65 does not. An empty window
  // at 65 is refused as well: its offset alone is past the end. The last two rows test access, not
  // bounds.
  const Case cases[] = {
      {48, 16, kReadWrite, kReadWrite, ""},
      {49, 16, kReadWrite, kReadWrite,
       "Child sub-buffer exceeds parent: child tag=2, offset=49, size=16, parent tag=1, parent size=64"},
      {65, 0, kReadWrite, kReadWrite,
       "Child sub-buffer exceeds parent: child tag=2, offset=65, size=0, parent tag=1, parent size=64"},
      {0, 8, kReadOnly, kKernelWriteOnly, "ReadOnly parent (tag=1) cannot have ReadWrite child (tag=2) at index 1"},
      {0, 8, kReadOnly, kReadOnly, ""},
  };
  for (const Case& c : cases) {
    const auto archive = subgraph_archive({record(1, 0, 64, kZero, c.parent_access),
                                           child(2, 1, 1, c.offset, c.size, c.child_access)});
    // The cases reuse tags 1 and 2 with different settings, so each needs a session of its own.
    const uint64_t own = fresh_session();
    if (c.error.empty()) {
      const Buffers buffers = allocate(*archive, {.session = own});
      EXPECT_EQ(buffers[1]->size(), c.size);
    } else {
      EXPECT_EQ(message(failure(*archive, {.session = own})), c.error);
    }
  }
}

TEST_F(SlotAllocation, ExternalBindingsComeFirstAndAreNotPublished) {
  const auto archive =
      subgraph_archive({record(1, 0, 64, kZero, kReadWrite), child(2, 5, 1, 0, 16, kReadWrite),
                        record(3, 6, 32, kUninit, kReadWrite), record(4, 5, 8, kUninit, kReadWrite)});
  // Sixteen bytes are enough for both records bound to argument 5, which ask for 16 and 8.
  auto bound = std::make_shared<nimort::testing::HostBuffer>(16);
  ExternalBindings external;
  external[5] = ExternalBinding{bound->data(), 16, bound};
  // A binding without memory marks the argument as reserved: its buffer is still made, but as a
  // placeholder that is kept out of the session's store.
  external[6] = ExternalBinding{};  // reserved
  ArgToBufferIndex arg_map{{99, 99}};
  LogCapture log;
  const Buffers buffers = allocate(*archive, {.external = &external, .arg_map = &arg_map});
  EXPECT_EQ(buffers[1], bound) << "a bound buffer overrides the sub-buffer";
  EXPECT_EQ(buffers[3], bound);
  EXPECT_EQ(buffers[2]->size(), 32u) << "a reserved argument gets a placeholder of the record's size";
  // Argument 5 belongs to the records at index 1 and 3, and the map keeps 3. The stale entry for
  // 99 is gone, so the map is cleared before it is filled.
  EXPECT_EQ(arg_map, (ArgToBufferIndex{{0, 0}, {5, 3}, {6, 2}})) << "refilled; a later index wins";
  EXPECT_TRUE(log.has(spdlog::level::trace, "Reused external buffer (zero-copy): arg_idx=5, tag=2, size=16 "
                                            "(overrides sub-buffer)"))
      << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::trace,
                      "Allocated external buffer placeholder (reserved): arg_idx=6, tag=3, size=32"));
  // External memory belongs to this caller. Published under its tag it would be handed to other
  // runners of the session.
  EXPECT_EQ(session_buffer_store().find(session_tag_key(session, 2, 0)), nullptr);
  EXPECT_EQ(session_buffer_store().find(session_tag_key(session, 3, 0)), nullptr);

  // One byte short of the 32 that the record for argument 6 asks for. A smaller bound buffer is
  // refused, not replaced by one of the right size.
  auto small = std::make_shared<nimort::testing::HostBuffer>(31);
  external[6] = ExternalBinding{small->data(), 31, small};
  EXPECT_EQ(message(failure(*archive, {.external = &external, .session = fresh_session()})),
            "External buffer too small for kernel_arg_idx=6: buffer size=31, required=32");
}

TEST_F(SlotAllocation, KeptEntriesAreNotRemadeButStillParentChildren) {
  const auto archive = subgraph_archive({record(1, 0, 64, kZero, kReadWrite), child(2, 1, 1, 8, 8, kReadWrite)});
  // The kept buffer stands for record 0 only; the null at index 1 asks for the window to be made
  // inside it.
  auto kept = std::make_shared<nimort::testing::HostBuffer>(64);
  const Buffers existing = {kept, nullptr, nullptr};  // longer than the records: the tail is dropped
  const Buffers buffers = allocate(*archive, {.existing = &existing});
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0], kept);
  EXPECT_TRUE(kept->init_calls.empty()) << "its record is not touched";
  EXPECT_EQ(session_buffer_store().find(session_tag_key(session, 1, 0)), nullptr) << "nor published again";
  EXPECT_EQ(buffers[1]->parent.lock(), kept);
  // The new window starts 8 bytes into the kept buffer, so a kept entry serves as a parent just
  // like a new one.
  EXPECT_EQ(static_cast<const uint8_t*>(buffers[1]->data()), kept->bytes().data() + 8);
}

// Runners of one session and slot allocating one tag at the same moment end with one
// buffer (and one window into it) between them.
TEST_F(SlotAllocation, EightRacingRunnersGetOneBufferPerTag) {
  const auto archive = subgraph_archive({record(7, 0, 4096, kZero, kReadWrite), child(8, 1, 7, 64, 64, kReadWrite)});
  // Threads write to separate elements of these vectors, so the results need no lock.
  constexpr int kRunners = 8;
  std::vector<Buffers> got(kRunners);
  std::vector<std::string> errors(kRunners);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kRunners; ++t) {
    threads.emplace_back([&, t] {
      // Each runner has its own manager, which leaves the session's store as the place where the
      // threads must agree on one buffer.
      BufferManager own(cpu);
      ready.fetch_add(1);
      while (ready.load() < kRunners) std::this_thread::yield();
      // The exception is turned into text inside the thread. One that left the thread function
      // would end the process instead of failing the test.
      errors[t] = nimort::testing::thrown_text([&] { got[t] = allocate(*archive, {.manager = &own}); });
    });
  }
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kRunners; ++t) {
    // This must be an ASSERT: after an error got[t] is empty, and the indexing below would read
    // past its end.
    ASSERT_EQ(errors[t], "") << "runner " << t;
    EXPECT_EQ(got[t][0], got[0][0]) << "runner " << t;
    EXPECT_EQ(got[t][1], got[0][1]) << "runner " << t;
  }
  // Several threads may have built a window before one was published. The ones that lost must not
  // stay behind in the root's list of children.
  EXPECT_EQ(got[0][0]->children.size(), 1u) << "only the published window is a child";
}

// ---- MMapFile ----

TEST_F(SlotAllocation, MMapFileRecordErrorsComeBeforeAnyFileIsTouched) {
  // The host could serve w.bin, and it notes each path it is asked for, so an empty list at the
  // end proves that the record was refused first.
  FakeMetaIO io(FakeMetaIO::Mode::Mapping);
  io.add("w.bin", pattern(16, 1));
  // Four records with one fault each: two ranges, an empty tag, a tag with no data behind it, and
  // a tag whose data is inline and so has no file name.
  BufferDesc two = record(1, 0, 16, kMmap, kReadOnly);
  two.data_ranges = {range("w", 0, 0, 16), range("w", 0, 0, 16)};
  BufferDesc untagged = record(1, 0, 16, kMmap, kReadOnly);
  untagged.data_ranges = {range("", 0, 0, 16)};
  BufferDesc unknown = record(1, 0, 16, kMmap, kReadOnly);
  unknown.data_ranges = {range("nope", 0, 0, 16)};
  BufferDesc nameless = record(1, 0, 16, kMmap, kReadOnly);
  nameless.data_ranges = {range("inl", 0, 0, 16)};
  const std::vector<DataDesc> data = {file_data("w", "w.bin"), inline_data("inl", pattern(16, 2))};
  // Kept with its prefix, because this one case also checks that the error starts with the source
  // file; rfind with position 0 is a test for a prefix.
  const std::string two_ranges = failure(*subgraph_archive({two}, data), {.io = &io});
  EXPECT_EQ(two_ranges.rfind(std::string("[") + kFile + ":", 0), 0u) << two_ranges;
  EXPECT_EQ(message(two_ranges), "MMapFile buffer must have exactly one data range");
  EXPECT_EQ(message(failure(*subgraph_archive({untagged}, data), {.io = &io})),
            "MMapFile buffer must have a non-empty dataTag");
  EXPECT_EQ(message(failure(*subgraph_archive({unknown}, data), {.io = &io})),
            "Failed to find valid data info for tag: nope");
  EXPECT_EQ(message(failure(*subgraph_archive({nameless}, data), {.io = &io})),
            "Data info has empty filename for tag: inl");
  EXPECT_TRUE(io.requested.empty());
}

TEST_F(SlotAllocation, ReadWriteMMapFileNeverWritesTheModelFile) {
  const std::vector<uint8_t> bytes = pattern(4000, 3);
  const std::string name = file("weights.bin", bytes);
  BufferDesc rw = record(1, 0, 4000, kMmap, kReadWrite);
  rw.data_ranges = {range("w", 0, 0, 4000)};
  const auto archive = subgraph_archive({rw}, {file_data("w", name)});
  LogCapture log;
  {
    const Buffers buffers = allocate(*archive);
    ASSERT_EQ(bytes_of(*buffers[0], 4000), bytes);
    // Overwrites the whole buffer, then lets it go before the file is read, so that a write
    // carried back at unmapping would be seen too.
    std::memset(buffers[0]->data(), 0xEE, 4000);
  }
  EXPECT_EQ(read_back(name), std::string(bytes.begin(), bytes.end()));
  EXPECT_TRUE(log.has(spdlog::level::trace, "allocate_mmap_buffer: " + canonical(name) + " (ReadWrite, disk mmap)"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "[CACHE HIT] disk mmap buffer, file: " + canonical(name) + ", size: 4000"))
      << log.dump();
}

TEST_F(SlotAllocation, EveryMMapFileSourceMustHoldTheWholeBuffer) {
  // One byte less than the 16 the record asks for. Reading the last byte past a short source would
  // be an overrun, so every way of getting the bytes has to compare the lengths.
  const std::vector<uint8_t> short_bytes = pattern(15, 4);
  const std::string name = "short.bin";
  FakeMetaIO mapping(FakeMetaIO::Mode::Mapping);
  FakeMetaIO reading(FakeMetaIO::Mode::NoMapping);
  serve(name, short_bytes, {&mapping, &reading});
  serve("short.z", zav::testing::zlib_compress(short_bytes), {&mapping, &reading});
  struct Case {
    const char* what;
    std::string file;
    std::optional<std::string> compression;
    MetaIOAPI* io;
  };
  // The rows cover each route: mapping the disk file, the host's mapping, the host's sequential
  // read, and decoding from either place. For the compressed file the decoded length counts, not
  // the length stored.
  const Case cases[] = {
      {"disk map", name, std::nullopt, nullptr},
      {"host map", name, std::nullopt, &mapping},
      {"host read", name, std::nullopt, &reading},
      {"decoded", "short.z", std::string("zlib"), nullptr},
      {"decoded from the host", "short.z", std::string("zlib"), &mapping},
  };
  for (const Case& c : cases) {
    for (uint8_t access : {kReadOnly, kReadWrite}) {
      BufferDesc desc = record(1, 0, 16, kMmap, access);
      desc.data_ranges = {range("w", 0, 0, 16)};
      const auto archive = subgraph_archive({desc}, {file_data("w", c.file, {}, c.compression)});
      EXPECT_EQ(message(failure(*archive, {.io = c.io, .session = fresh_session()})),
                "MMapFile data 'w' holds 15 bytes, the buffer needs 16")
          << c.what;
    }
  }
  // The refusal happens after the host has opened its reader, so the error path has to close it.
  EXPECT_EQ(mapping.counts->opened.load(), mapping.counts->closed.load()) << "no reader is left open";
}

TEST_F(SlotAllocation, MMapFileThroughTheHostsCallbacks) {
  const std::vector<uint8_t> bytes = pattern(256, 5);
  FakeMetaIO mapping(FakeMetaIO::Mode::Mapping);
  FakeMetaIO reading(FakeMetaIO::Mode::NoMapping);
  FakeMetaIO absent(FakeMetaIO::Mode::NoReader);
  for (FakeMetaIO* io : {&mapping, &reading, &absent}) io->add("sub/w.bin", bytes);
  fs::create_directories(dir.path / "sub");
  file("sub/w.bin", bytes);
  // The record asks for 200 of the file's 256 bytes. A longer file is accepted, and the buffer
  // over host memory then reports the whole 256.
  BufferDesc ro = record(1, 0, 200, kMmap, kReadOnly);
  ro.data_ranges = {range("w", 0, 0, 200)};
  const auto archive = subgraph_archive({ro}, {file_data("w", "sub/w.bin")});
  LogCapture log;
  {
    const Buffers buffers = allocate(*archive, {.io = &mapping});
    EXPECT_EQ(mapping.requested, std::vector<std::string>{"sub/w.bin"}) << "the host gets the stored path";
    EXPECT_EQ(buffers[0]->size(), 256u) << "a host buffer has the file's bytes";
    EXPECT_EQ(bytes_of(*buffers[0], 256), bytes);
    EXPECT_EQ(mapping.counts->closed.load(), 0) << "the wrapped mapping's reader stays open";
    EXPECT_TRUE(log.has(spdlog::level::trace, "allocate_mmap_buffer: sub/w.bin (ReadOnly, io_api mmap)"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[CACHE MISS] mmap buffer, file: sub/w.bin, size: 256")) << log.dump();
  }
  EXPECT_EQ(mapping.counts->closed.load(), 1);

  log.clear();
  {
    // The host has a reader but gives no mapping, so the bytes are copied by a sequential read and
    // the reader has no further use.
    const Buffers buffers = allocate(*archive, {.io = &reading, .session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], 256), bytes);
    EXPECT_EQ(reading.counts->closed.load(), 1) << "a reader that nothing wraps is closed at once";
    EXPECT_TRUE(log.has(spdlog::level::debug, "[MMAP FAIL] io_api mmap() returned null, file: sub/w.bin, using "
                                              "io_api sequential_read fallback"));
    EXPECT_TRUE(log.has(spdlog::level::trace, "allocate_mmap_buffer: sub/w.bin (ReadOnly, io_api sequential_read)"));
    EXPECT_TRUE(log.has(spdlog::level::debug, "[CACHE MISS] io_api seq_read buffer, file: sub/w.bin, size: 256"))
        << log.dump();
  }
  log.clear();
  {
    // The host cannot open the file at all, so the allocator goes on to the copy in the root
    // folder. Only the 200 bytes of the record are compared here.
    const Buffers buffers = allocate(*archive, {.io = &absent, .session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], 200), std::vector<uint8_t>(bytes.begin(), bytes.begin() + 200));
    EXPECT_TRUE(log.has(spdlog::level::debug,
                        "[MMAP FAIL] io_api open_read failed, file: sub/w.bin, trying disk mmap"));
    EXPECT_TRUE(log.has(spdlog::level::trace,
                        "allocate_mmap_buffer: " + canonical("sub/w.bin") + " (ReadOnly, disk mmap)"))
        << log.dump();
  }
}

// A host that has the file but gives no bytes: a plain file is too short, a compressed
// one is read from disk instead, and copy ranges meet the bounds of an empty source. The
// host is never asked to read nothing.
TEST_F(SlotAllocation, EmptyHostFiles) {
  const std::vector<uint8_t> bytes = pattern(32, 20);
  file("w.bin", bytes);
  file("w.z", zav::testing::zlib_compress(bytes));
  FakeMetaIO empty(FakeMetaIO::Mode::EmptyReader);
  // The same bytes are registered with the host although this mode opens readers that report no
  // data; a non-empty result therefore has to come from disk.
  empty.add("w.bin", bytes);
  empty.add("w.z", zav::testing::zlib_compress(bytes));
  BufferDesc plain = record(1, 0, 32, kMmap, kReadOnly);
  plain.data_ranges = {range("w", 0, 0, 32)};
  BufferDesc copied = record(1, 0, 32, kCopy, kReadOnly);
  copied.data_ranges = {range("w", 0, 0, 32)};
  EXPECT_EQ(message(failure(*subgraph_archive({plain}, {file_data("w", "w.bin")}), {.io = &empty})),
            "MMapFile data 'w' holds 0 bytes, the buffer needs 32");
  const Buffers packed = allocate(*subgraph_archive({plain}, {file_data("w", "w.z", {}, std::string("zlib"))}),
                                  {.io = &empty, .session = fresh_session()});
  EXPECT_EQ(bytes_of(*packed[0], 32), bytes);
  // The bounds check compares the range with the length that was resolved, 0 bytes, not with the
  // 32 bytes lying on disk under the same name.
  EXPECT_EQ(message(failure(*subgraph_archive({copied}, {file_data("w", "w.bin")}),
                            {.io = &empty, .session = fresh_session()})),
            "Copy range 0 exceeds source data bounds: src_offset=0, size=32, src_data_size=0");
  // One request per allocation, each opened and closed, including the two that end in an error.
  // The compressed file is asked for first and taken from disk only after the host gave nothing.
  EXPECT_EQ(empty.requested, (std::vector<std::string>{"w.bin", "w.z", "w.bin"}));
  EXPECT_EQ(empty.counts->opened.load(), 3);
  EXPECT_EQ(empty.counts->closed.load(), 3);
  EXPECT_EQ(empty.counts->reads.load(), 0);
}

// A host served through the C callbacks, whose reads copy with memcpy: it records every
// read it is asked for.
struct CallbackHost {
  // Open streams point at the vectors in this map, so an entry must not be erased or changed while
  // a stream on it is open.
  std::map<std::string, std::vector<uint8_t>> files;
  struct Stream {
    const std::vector<uint8_t>* bytes;
    size_t at = 0;
  };
  // The buffer pointer is recorded with the size so that a read into no buffer would be seen in
  // the list.
  std::vector<std::pair<const void*, uint64_t>> reads;  // (buffer, size) of each read
  int opened = 0, closed = 0;
  // The lambdas capture nothing, as they must to become C function pointers; the host reaches them
  // through user_data, and the streams carry it on. The struct is zeroed first, so anything not
  // assigned below stays unset.
  NimortIoCallbacks callbacks() {
    NimortIoCallbacks io{};
    io.user_data = this;
    io.open_read = [](void* user, const char* path) -> void* {
      auto* host = static_cast<CallbackHost*>(user);
      const auto it = host->files.find(path);
      if (it == host->files.end()) return nullptr;
      ++host->opened;
      // The stream is a heap pair of host and position. The close callback deletes it, so each
      // successful open needs exactly one close.
      return new std::pair<CallbackHost*, Stream>(host, Stream{&it->second});
    };
    io.size = [](void* stream) -> uint64_t { return of(stream).second.bytes->size(); };
    io.rewind = [](void* stream) { of(stream).second.at = 0; };
    // Returns 0 on success and 1 when fewer than n bytes are left. The request is recorded before
    // that check, so refused reads are counted too. The position does not pass the size, so the
    // subtraction cannot wrap.
    io.sequential_read = [](void* stream, void* buffer, uint64_t n) -> int32_t {
      auto& [host, s] = of(stream);
      host->reads.emplace_back(buffer, n);
      if (n > s.bytes->size() - s.at) return 1;
      std::memcpy(buffer, s.bytes->data() + s.at, n);
      s.at += n;
      return 0;
    };
    io.close = [](void* stream) {
      // The counter is reached through the pair, so it must be raised before the pair is deleted.
      ++of(stream).first->closed;
      delete &of(stream);
    };
    return io;
  }
  // Undoes the conversion to void pointer made in open_read. The type must match the one allocated
  // there exactly, since the cast is not checked.
  static std::pair<CallbackHost*, Stream>& of(void* stream) {
    return *static_cast<std::pair<CallbackHost*, Stream>*>(stream);
  }
};

// An empty data file is an empty source, on disk and from the host (mapped, read, or
// through the C callbacks): the host is never asked for a read of nothing into no buffer,
// and every range over the file meets its bounds of 0 bytes. What is refused beyond that
// is refused for any source: a copy range of 0 bytes, a buffer of 0 bytes.
TEST_F(SlotAllocation, AnEmptyDataFileIsAnEmptySource) {
  // Zero bytes, but present on disk and registered with each host, so the cases test an empty file
  // and not a missing one.
  file("e.bin", {});
  FakeMetaIO mapping(FakeMetaIO::Mode::Mapping);
  FakeMetaIO reading(FakeMetaIO::Mode::NoMapping);
  mapping.add("e.bin", {});
  reading.add("e.bin", {});
  CallbackHost host;
  host.files["e.bin"] = {};
  capi::CallbackIo through_c(host.callbacks());
  struct Source {
    const char* what;
    MetaIOAPI* io;
  };
  // Four routes times five records times two access modes give 40 combinations, and the expected
  // error depends on the record alone.
  const Source sources[] = {{"disk", nullptr}, {"host map", &mapping}, {"host read", &reading}, {"C host", &through_c}};
  struct Case {
    uint8_t source;
    uint64_t size;
    std::vector<CopyRangeDesc> ranges;
    std::string error;
  };
  // Even one byte at offset 1 is outside an empty source. A copy range of 0 bytes fails on its
  // size before any bounds matter. An MMapFile record of 0 bytes passes the length check, as 0
  // holds 0, and is stopped by the allocation itself.
  const Case cases[] = {
      {kCopy, 4, {range("e", 0, 0, 4)}, "Copy range 0 exceeds source data bounds: src_offset=0, size=4, src_data_size=0"},
      {kCopy, 4, {range("e", 1, 0, 1)}, "Copy range 0 exceeds source data bounds: src_offset=1, size=1, src_data_size=0"},
      {kCopy, 4, {range("e", 0, 0, 0)},
       "CopyData range 0 (dataTag: e) has zero size. Size must be explicitly specified in CopyRange."},
      {kMmap, 4, {range("e", 0, 0, 4)}, "MMapFile data 'e' holds 0 bytes, the buffer needs 4"},
      {kMmap, 0, {range("e", 0, 0, 0)}, "Allocation size must be greater than 0"},
  };
  for (const Source& from : sources) {
    for (const Case& c : cases) {
      for (const uint8_t access : {kReadOnly, kReadWrite}) {
        SCOPED_TRACE(std::string(from.what) + (c.source == kCopy ? ", CopyData " : ", MMapFile ") +
                     std::to_string(c.size) + (access == kReadOnly ? ", ReadOnly" : ", ReadWrite"));
        BufferDesc desc = record(1, 0, c.size, c.source, access);
        desc.data_ranges = c.ranges;
        const auto archive = subgraph_archive({desc}, {file_data("e", "e.bin")});
        EXPECT_EQ(message(failure(*archive, {.io = from.io, .session = fresh_session()})), c.error);
      }
    }
  }
  // No stream was read from, not even with size 0; the hosts were only asked how much they hold.
  EXPECT_EQ(host.reads, (std::vector<std::pair<const void*, uint64_t>>{}));
  EXPECT_EQ(host.opened, host.closed);
  EXPECT_EQ(mapping.counts->reads.load() + reading.counts->reads.load(), 0);
}

// A data file that cannot be mapped is named, with the cause as this system gives it; a
// FIFO is refused at once rather than waited on.
TEST_F(SlotAllocation, DataFilesThatCannotBeMappedNameTheFileAndTheCause) {
  fs::create_directories(dir.path / "folder");
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here. If
  // the file type were not checked without waiting, this test would hang instead of failing.
  ASSERT_EQ(::mkfifo((dir.path / "pipe").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"absent.bin", "open failed: No such file or directory (error code: 2)"},
      {"folder", "open failed: Is a directory (error code: 21)"},
      {"pipe", "not a regular file"},
  };
  for (const auto& [name, cause] : cases) {
    // Both source types map disk files in the same way, so they must give the same message.
    for (const uint8_t source : {kMmap, kCopy}) {
      SCOPED_TRACE(name + (source == kMmap ? ", MMapFile" : ", CopyData"));
      BufferDesc desc = record(1, 0, 16, source, kReadOnly);
      desc.data_ranges = {range("w", 0, 0, 16)};
      const auto archive = subgraph_archive({desc}, {file_data("w", name)});
      EXPECT_EQ(message(failure(*archive, {.session = fresh_session()})),
                "Cannot map data file '" + canonical(name) + "': " + cause);
    }
  }
}

// A writable record over a host mapping gets bytes of its own: neither a kernel nor a
// transform writes into the host's memory.
TEST_F(SlotAllocation, WritableMMapFileCopiesTheHostMapping) {
  FakeMetaIO io(FakeMetaIO::Mode::Mapping);
  const std::vector<uint8_t> bytes = pattern(64, 6);
  io.add("w.bin", bytes);
  BufferDesc rw = record(1, 0, 64, kMmap, kReadWrite);
  rw.data_ranges = {range("w", 0, 0, 64)};
  const Buffers buffers = allocate(*subgraph_archive({rw}, {file_data("w", "w.bin")}), {.io = &io});
  // The reader is closed while the buffer is still alive, which is only possible if the buffer
  // does not point into the mapping.
  EXPECT_EQ(io.counts->closed.load(), 1);
  EXPECT_EQ(bytes_of(*buffers[0], 64), bytes);
}

// The bytes of a buffer over a host mapping stay readable after its allocator (and the
// host's I/O object) are gone; the reader closes with the buffer.
TEST_F(SlotAllocation, BufferOverAHostMappingOutlivesItsAllocator) {
  const std::vector<uint8_t> bytes = pattern(8192, 7);
  auto io = std::make_unique<FakeMetaIO>(FakeMetaIO::Mode::Mapping);
  io->add("w.bin", bytes);
  // The counters are shared, so they can still be read after the host object has been destroyed.
  const std::shared_ptr<nimort::testing::MetaIOCounts> counts = io->counts;
  BufferDesc ro = record(1, 0, 8192, kMmap, kReadOnly);
  ro.data_ranges = {range("w", 0, 0, 8192)};
  const auto archive = subgraph_archive({ro}, {file_data("w", "w.bin")});
  std::shared_ptr<IBuffer> kept;
  {
    // Built by hand so that the host object is named directly and the allocator ends with this
    // block, before the bytes are looked at.
    SubgraphBufferAllocator allocator(archive->view.get(), manager, dir.path.string(), io.get(), 0, nullptr);
    kept = allocator.allocate_buffers(*archive->subgraph, session, nullptr, nullptr, nullptr)[0];
  }
  // From here on only the buffer can keep the mapping's reader open.
  io.reset();
  EXPECT_EQ(counts->closed.load(), 0);
  EXPECT_EQ(bytes_of(*kept, 8192), bytes);
  // Dropping this one reference closes the reader, so neither the session's store nor the manager
  // holds on to the buffer.
  kept.reset();
  EXPECT_EQ(counts->closed.load(), 1);
}

TEST_F(SlotAllocation, RefusedWrapsFallBackToCopies) {
  // Passes allocations on to the CPU allocator but refuses to wrap memory it did not allocate, and
  // counts the refusals.
  auto refusing = std::make_shared<NoWrapAlloc>(cpu);
  BufferManager no_wrap(refusing);
  const std::vector<uint8_t> bytes = pattern(300, 8);
  const std::string name = file("w.bin", bytes);
  FakeMetaIO io(FakeMetaIO::Mode::Mapping);
  io.add("w.bin", bytes);
  BufferDesc ro = record(1, 0, 300, kMmap, kReadOnly);
  ro.data_ranges = {range("w", 0, 0, 300)};
  const auto archive = subgraph_archive({ro}, {file_data("w", name)});
  LogCapture log;
  {
    const Buffers host = allocate(*archive, {.io = &io, .manager = &no_wrap});
    EXPECT_EQ(bytes_of(*host[0], 300), bytes);
    // The line goes on with an address that changes from run to run, so only its beginning is
    // compared.
    EXPECT_EQ(log.count_prefix(spdlog::level::debug, "[NOT 4K ALIGNED] io_api mmap, file: w.bin, ptr=0x"), 1u)
        << log.dump();
    EXPECT_EQ(io.counts->closed.load(), 1) << "the copy needs no reader";
  }
  log.clear();
  // A new session, so that a buffer for tag 1 is made again, this time from the file on disk.
  const Buffers disk = allocate(*archive, {.manager = &no_wrap, .session = fresh_session()});
  EXPECT_EQ(bytes_of(*disk[0], 300), bytes);
  EXPECT_EQ(log.count_prefix(spdlog::level::debug, "[NOT 4K ALIGNED] disk mmap, file: " + canonical(name)), 1u)
      << log.dump();
  EXPECT_TRUE(log.has(spdlog::level::debug, "[CACHE MISS] disk copy buffer, file: " + canonical(name) + ", size: 300"));
  // One refusal for the host's mapping and one for the disk mapping: each is tried once and then
  // copied.
  EXPECT_EQ(refusing->refused, 2);
}

TEST_F(SlotAllocation, CompressedMMapFileFromDiskOrHost) {
  const std::vector<uint8_t> bytes = pattern(5000, 9);
  const std::vector<uint8_t> packed = zav::testing::zlib_compress(bytes);
  file("w.z", packed);
  FakeMetaIO io(FakeMetaIO::Mode::NoMapping);
  io.add("w.z", packed);
  BufferDesc rw = record(1, 0, 5000, kMmap, kReadWrite);
  rw.data_ranges = {range("w", 0, 0, 5000)};
  const auto archive = subgraph_archive({rw}, {file_data("w", "w.z", {}, std::string("zlib"))});
  // The log line names the stored file name and both lengths, and it must be the same whether the
  // packed bytes came from disk or from the host.
  const std::string line = "[CACHE MISS] decompressed mmap buffer, file: w.z, mechanism: zlib, encoded: " +
                           std::to_string(packed.size()) + " bytes, decoded: 5000 bytes";
  // The casts give both elements one type; a bare nullptr beside a pointer to the fake would not
  // deduce a list.
  for (MetaIOAPI* host : {static_cast<MetaIOAPI*>(nullptr), static_cast<MetaIOAPI*>(&io)}) {
    LogCapture log;
    const Buffers buffers = allocate(*archive, {.io = host, .session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], 5000), bytes);
    EXPECT_TRUE(log.has(spdlog::level::debug, line)) << log.dump();
  }
  // Only the second round uses the host, and it fetches the whole packed file with a single read.
  EXPECT_EQ(io.counts->reads.load(), 1);
}

// Declared checksums are claims: equal claims over equal bytes share one buffer, equal
// claims over different bytes are refused.
TEST_F(SlotAllocation, BuffersCachedUnderADeclaredChecksumMustHoldTheSameBytes) {
  // Computed from unrelated text, so it matches none of the files. The allocation still accepts
  // it: a declared checksum serves as a key to the cache and is not checked against the bytes.
  const std::vector<uint8_t> declared = content_checksum("i41 declared", 12);
  const std::vector<uint8_t> bytes = pattern(64, 10);
  std::vector<uint8_t> other = bytes;
  // A difference in the last byte only, which a comparison that stops early would miss.
  other[63] ^= 1;
  fs::create_directories(dir.path / "a");
  fs::create_directories(dir.path / "b");
  fs::create_directories(dir.path / "c");
  file("a/w.bin", bytes);
  file("b/w.bin", other);
  file("c/w.bin", bytes);
  BufferDesc mm = record(1, 0, 64, kMmap, kReadOnly);
  mm.data_ranges = {range("w", 0, 0, 64)};
  BufferDesc cd = record(2, 1, 64, kCopy, kReadOnly);
  // Two halves that together build the same 64 bytes, so one file can serve for both kinds of
  // record.
  cd.data_ranges = {range("w", 0, 0, 32), range("w", 32, 32, 32)};
  struct Case {
    BufferDesc desc;
    const char* label;
  };
  for (const Case& c : {Case{mm, "MMapFile"}, Case{cd, "CopyData"}}) {
    const auto first = subgraph_archive({c.desc}, {file_data("w", "a/w.bin", declared)});
    const auto same = subgraph_archive({c.desc}, {file_data("w", "c/w.bin", declared)});
    const auto differs = subgraph_archive({c.desc}, {file_data("w", "b/w.bin", declared)});
    // This buffer must stay alive for the next two allocations; with it gone there would be
    // nothing cached to share or to compare with.
    const Buffers a = allocate(*first, {.session = fresh_session()});
    EXPECT_EQ(allocate(*same, {.session = fresh_session()})[0], a[0]) << c.label;
    EXPECT_EQ(message(failure(*differs, {.session = fresh_session()})),
              std::string(c.label) + " buffer for tag " + std::to_string(c.desc.buffer_tag) +
                  " differs from the cached buffer with the same checksum");
    // The refused archive has not changed the cached buffer.
    EXPECT_EQ(bytes_of(*a[0], 64), bytes);
  }
}

// ---- CopyData ----

TEST_F(SlotAllocation, CopyRangesAreCheckedOneByOne) {
  const std::vector<uint8_t> source = pattern(32, 12);
  struct Case {
    std::vector<CopyRangeDesc> ranges;
    std::string error;  // empty: accepted
  };
  // Ranges are half-open: [0, 16) and [16, 32) touch and are accepted, while [0, 16) and [15, 31)
  // share byte 15 and are refused. In the accepted rows each range copies to the offset it reads
  // from, so the finished buffer equals the source.
  const Case cases[] = {
      {{range("d", 0, 0, 16), range("d", 16, 16, 16)}, ""},
      {{range("d", 0, 0, 16), range("d", 0, 15, 16)},
       "Copy range 1 overlaps with range 0. New range: [15, 31), Previous range: [0, 16)"},
      // Written out of order, side by side: accepted; a range over several names the
      // earliest written, a range inside one or holding one names it.
      {{range("d", 16, 16, 8), range("d", 0, 0, 8), range("d", 24, 24, 8), range("d", 8, 8, 8)}, ""},
      {{range("d", 16, 16, 8), range("d", 0, 0, 8), range("d", 24, 24, 8), range("d", 4, 4, 24)},
       "Copy range 3 overlaps with range 0. New range: [4, 28), Previous range: [16, 24)"},
      {{range("d", 24, 24, 8), range("d", 0, 0, 8), range("d", 16, 16, 8), range("d", 4, 4, 24)},
       "Copy range 3 overlaps with range 0. New range: [4, 28), Previous range: [24, 32)"},
      {{range("d", 0, 0, 32), range("d", 8, 8, 8)},
       "Copy range 1 overlaps with range 0. New range: [8, 16), Previous range: [0, 32)"},
      {{range("d", 24, 24, 8), range("d", 8, 8, 8), range("d", 0, 0, 32)},
       "Copy range 2 overlaps with range 0. New range: [0, 32), Previous range: [24, 32)"},
      {{range("d", 0, 0, 8), range("d", 16, 16, 8), range("d", 4, 4, 4)},
       "Copy range 2 overlaps with range 0. New range: [4, 8), Previous range: [0, 8)"},
      {{range("d", 0, 0, 0)}, "CopyData range 0 (dataTag: d) has zero size. Size must be explicitly specified in "
                              "CopyRange."},
      {{range("", 0, 0, 4)}, "CopyData range 0 has empty dataTag"},
      {{range("none", 0, 0, 4)}, "Failed to get resolved source data for tag: none"},
      {{range("d", 17, 0, 16)}, "Copy range 0 exceeds source data bounds: src_offset=17, size=16, src_data_size=32"},
      {{range("d", 0, 17, 16)},
       "Copy range 0 exceeds destination buffer bounds: dst_offset=17, size=16, buffer_size=32"},
  };
  for (const Case& c : cases) {
    for (uint8_t access : {kReadOnly, kReadWrite}) {
      BufferDesc desc = record(1, 0, 32, kCopy, access);
      desc.data_ranges = c.ranges;
      const auto archive = subgraph_archive({desc}, {inline_data("d", source)});
      const uint64_t own = fresh_session();
      if (c.error.empty()) {
        // Accepted rows cover all 32 bytes, so a full comparison leaves no part of the buffer
        // unchecked.
        EXPECT_EQ(bytes_of(*allocate(*archive, {.session = own})[0], 32), source);
      } else {
        EXPECT_EQ(message(failure(*archive, {.session = own})), c.error);
      }
    }
  }
}

TEST_F(SlotAllocation, CopyDataSourcesFromHostAndDisk) {
  const std::vector<uint8_t> bytes = pattern(64, 13);
  const std::string name = file("src.bin", bytes);
  file("src.z", zav::testing::zlib_compress(bytes));
  BufferDesc rw = record(1, 0, 48, kCopy, kReadWrite);
  // Two ranges from two files: 24 bytes from offset 8 of the plain one, then the first 24 decoded
  // bytes of the compressed one, 48 in all.
  rw.data_ranges = {range("f", 8, 0, 24), range("z", 0, 24, 24)};
  const auto archive =
      subgraph_archive({rw}, {file_data("f", name), file_data("z", "src.z", {}, std::string("zlib"))});
  // Built by hand from the original bytes, in the order of the destination offsets.
  std::vector<uint8_t> want(bytes.begin() + 8, bytes.begin() + 32);
  want.insert(want.end(), bytes.begin(), bytes.begin() + 24);
  FakeMetaIO mapping(FakeMetaIO::Mode::Mapping);
  FakeMetaIO reading(FakeMetaIO::Mode::NoMapping);
  FakeMetaIO absent(FakeMetaIO::Mode::NoReader);
  for (FakeMetaIO* io : {&mapping, &reading, &absent}) {
    io->add(name, bytes);
    io->add("src.z", zav::testing::zlib_compress(bytes));
  }
  struct Case {
    FakeMetaIO* io;
    std::string line;
    spdlog::level::level_enum level;
  };
  // One row per route to the plain file. The expected line shows which route was taken, since the
  // finished bytes are equal in all four.
  const Case cases[] = {
      {nullptr, "CopyData: mmap'd " + canonical(name) + " from disk (64 bytes)", spdlog::level::trace},
      {&mapping, "CopyData: using mmap from IO API for " + name + " (64 bytes)", spdlog::level::trace},
      {&reading,
       "[MMAP FAIL] CopyData: io_api mmap() returned null, file: " + name +
           ", size: 64, using io_api sequential_read fallback",
       spdlog::level::debug},
      {&absent, "[MMAP FAIL] CopyData: io_api open_read failed, file: " + name + ", falling back to disk mmap",
       spdlog::level::debug},
  };
  for (const Case& c : cases) {
    LogCapture log;
    const Buffers buffers = allocate(*archive, {.io = c.io, .session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], 48), want);
    EXPECT_TRUE(log.has(c.level, c.line)) << log.dump();
    if (c.io) {
      // CopyData keeps nothing of its sources, so each reader is closed although the buffer still
      // lives.
      EXPECT_EQ(c.io->counts->opened.load(), c.io->counts->closed.load()) << "copied, so closed";
    }
  }
}

// The buffer of a CopyData record whose ranges lie end to end, as the ranges build it.
std::vector<uint8_t> laid_end_to_end(const std::vector<CopyRangeDesc>& ranges,
                                     const std::map<std::string, std::vector<uint8_t>>& records) {
  // Destination offsets are ignored: the result is right only if the ranges lie end to end in list
  // order. Source bounds are not checked either, so a list with a range outside its source must
  // not be passed in.
  std::vector<uint8_t> out;
  for (const CopyRangeDesc& r : ranges) {
    const std::vector<uint8_t>& from = records.at(r.data_tag);
    out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(r.src_offset),
               from.begin() + static_cast<std::ptrdiff_t>(r.src_offset + r.size));
  }
  return out;
}

// For ranges that lie end to end this is also the size of the buffer they fill.
uint64_t total_size(const std::vector<CopyRangeDesc>& ranges) {
  uint64_t total = 0;
  for (const CopyRangeDesc& r : ranges) total += r.size;
  return total;
}

// Past the size bound a CopyData buffer may be as large as the data its ranges read: each
// byte of a record counts once however many ranges read it, and a range outside its
// source counts nothing. A record the data does not justify is refused, named, before any
// buffer is made.
TEST_F(SlotAllocation, PastTheBoundEachByteOfARecordJustifiesOneByte) {
  // Lowers the bound to 16 bytes for the time of this test, so that small buffers already need
  // data to justify them.
  nimort::testing::ScopedArchiveBufferLimit limit(16);
  const std::map<std::string, std::vector<uint8_t>> records = {
      {"a", pattern(64, 21)}, {"b", pattern(64, 22)}, {"c", pattern(100, 29)}};
  std::vector<CopyRangeDesc> eight;
  // Eight copies of the same 64 bytes make a buffer of 512, of which the record justifies 64.
  for (uint64_t i = 0; i < 8; ++i) eight.push_back(range("a", 0, 64 * i, 64));
  struct Case {
    const char* what;
    std::vector<CopyRangeDesc> ranges;  // end to end: the buffer is as large as they are
    uint64_t justified;
  };
  // The number is the length of the union of the intervals read, added up over the records. The
  // intervals [24, 64) and [0, 40) overlap and cover 64 bytes, not 80. In the last row [48, 80)
  // leaves its 64-byte source, so only the other 32 count.
  const Case cases[] = {
      {"disjoint intervals of one record", {range("a", 32, 0, 32), range("a", 0, 32, 32)}, 64},
      {"intervals of two records", {range("a", 0, 0, 32), range("b", 0, 32, 32)}, 64},
      {"touching intervals", {range("a", 0, 0, 20), range("a", 20, 20, 30), range("b", 0, 50, 16)}, 66},
      {"the same interval twice", {range("a", 0, 0, 32), range("a", 0, 32, 32)}, 32},
      {"overlapping intervals", {range("a", 24, 0, 40), range("a", 0, 40, 40)}, 64},
      {"an interval inside another", {range("a", 0, 0, 64), range("a", 8, 64, 16), range("b", 8, 80, 8)}, 72},
      {"a nested interval, then another inside the first",
       {range("c", 0, 0, 100), range("c", 10, 100, 10), range("c", 30, 110, 10)}, 100},
      {"eight ranges over one record", eight, 64},
      {"a range outside its source", {range("a", 0, 0, 32), range("a", 48, 32, 32)}, 32},
  };
  auto fake = std::make_shared<nimort::testing::FakeAlloc>();
  BufferManager counted(fake);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const uint64_t size = total_size(c.ranges);
    BufferDesc desc = record(1, 0, size, kCopy, kReadWrite);
    desc.data_ranges = c.ranges;
    const auto archive =
        subgraph_archive({desc}, {inline_data("a", records.at("a")), inline_data("b", records.at("b")),
                                  inline_data("c", records.at("c"))});
    fake->own_allocations = 0;
    // A buffer is accepted when its size is at most the justified amount. The touching intervals
    // reach this exactly, 20 + 30 + 16 = 66, so nothing may be lost where two intervals meet.
    if (c.justified >= size) {
      const Buffers buffers = allocate(*archive, {.manager = &counted});
      EXPECT_EQ(bytes_of(*buffers[0], size), laid_end_to_end(c.ranges, records));
      // One allocation in each accepted row also shows that the buffer of the row before is gone,
      // although tag and session are the same.
      EXPECT_EQ(fake->own_allocations, 1);
    } else {
      EXPECT_EQ(message(failure(*archive, {.manager = &counted})),
                "Buffer tag=1 (kernel_arg_idx=0) declares " + std::to_string(size) +
                    " bytes, more than the archive justifies (" + std::to_string(c.justified) +
                    " bytes of data; at most 16 bytes without)");
      // The refusal comes first: an archive cannot make the process reserve memory it has no data
      // for.
      EXPECT_EQ(fake->own_allocations, 0);
    }
  }
}

// One zlib record of 16 MiB read whole by 257 ranges: a buffer past 4 GiB that its 16 MiB
// of data cannot justify. The record is inflated once and nothing is allocated.
TEST_F(SlotAllocation, ManyRangesOverOneCompressedRecordJustifyItsSizeOnce) {
  constexpr uint64_t kRecord = uint64_t{16} << 20;
  constexpr uint64_t kRanges = 257;
  DataDesc z;
  z.tag = "z";
  // Equal bytes shrink to very little, so the archive stays small while the size it claims is
  // large.
  z.inline_data = zav::testing::zlib_compress(std::vector<uint8_t>(kRecord, 0x5A));
  z.compression = "zlib";
  z.source_size = static_cast<int64_t>(kRecord);
  // 257 * 16 MiB is 4112 MiB, which is 16 MiB more than 32 bits can count; a size or sum cut to 32
  // bits would look like a harmless 16 MiB.
  BufferDesc desc = record(1, 0, kRanges * kRecord, kCopy, kReadOnly);
  // Each range reads the whole record and writes it at the next 16 MiB step, so no two
  // destinations overlap and only the justification can refuse the record.
  for (uint64_t i = 0; i < kRanges; ++i) desc.data_ranges.push_back(range("z", 0, i * kRecord, kRecord));
  auto fake = std::make_shared<nimort::testing::FakeAlloc>();
  fake->refuse = true;  // a buffer it would make gets no memory
  BufferManager counted(fake);
  EXPECT_EQ(message(failure(*subgraph_archive({desc}, {z}), {.manager = &counted})),
            "Buffer tag=1 (kernel_arg_idx=0) declares " + std::to_string(kRanges * kRecord) +
                " bytes, more than the archive justifies (16777216 bytes of data; at most " +
                std::to_string(kMaxArchiveBufferBytes) + " bytes without)");
  EXPECT_EQ(fake->own_allocations, 0);
}

// Every range over a record reads the bytes of one resolution: a file the host serves is
// opened, and inflated, once per buffer however many ranges read it.
TEST_F(SlotAllocation, ARecordReadByManyRangesIsResolvedOnce) {
  const std::vector<uint8_t> plain = pattern(64, 23), packed = pattern(96, 24);
  const std::map<std::string, std::vector<uint8_t>> records = {{"f", plain}, {"z", packed}};
  FakeMetaIO io(FakeMetaIO::Mode::Mapping);
  io.add("f.bin", plain);
  io.add("z.bin", zav::testing::zlib_compress(packed));
  std::vector<CopyRangeDesc> ranges;
  uint64_t at = 0;
  // Ranges over the two records alternate, so remembering only the last source used would open
  // each file again and again. A round writes 16 bytes of z and 4 of f, which moves the
  // destination on by 20.
  for (uint64_t i = 0; i < 6; ++i) {
    ranges.push_back(range("z", 16 * i, at, 16));
    ranges.push_back(range("f", 60 - 8 * i, at + 16, 4));
    at += 20;
  }
  // Reads all of z once more after its parts, so the same decoded bytes must still be there at the
  // end.
  ranges.push_back(range("z", 0, at, 96));
  for (const uint8_t access : {kReadOnly, kReadWrite}) {
    SCOPED_TRACE(access == kReadOnly ? "ReadOnly" : "ReadWrite");
    BufferDesc desc = record(1, 0, total_size(ranges), kCopy, access);
    desc.data_ranges = ranges;
    const auto archive =
        subgraph_archive({desc}, {file_data("z", "z.bin", {}, std::string("zlib")), file_data("f", "f.bin")});
    // The list is emptied for each access mode, because the host is asked again for each new
    // buffer.
    io.requested.clear();
    const Buffers buffers = allocate(*archive, {.io = &io, .session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], total_size(ranges)), laid_end_to_end(ranges, records));
    // One request per file, in the order in which the ranges first name them.
    EXPECT_EQ(io.requested, (std::vector<std::string>{"z.bin", "f.bin"}));
  }
}

// Replaces the packed length that inline_data recorded by the size the caller declares for the
// decoded bytes. A declared 0 states no size.
DataDesc zlib_inline(const std::string& tag, const std::vector<uint8_t>& bytes, int64_t declared) {
  DataDesc d = inline_data(tag, zav::testing::zlib_compress(bytes));
  d.compression = "zlib";
  d.source_size = declared;
  return d;
}

// Records that name one file (by any of its names on disk: other spellings, symbolic and
// hard links), or hold the same inline bytes, are one source: past the bound its bytes
// justify a buffer once however many records read them, and it is inflated once. Records
// whose bytes could differ (other files, another decompression, other names given to the
// host, another declared size, other bytes) are sources of their own.
TEST_F(SlotAllocation, PastTheBoundRecordsOfOneSourceJustifyItsBytesOnce) {
  nimort::testing::ScopedArchiveBufferLimit limit(16);
  const std::vector<uint8_t> bytes = pattern(64, 26);
  std::vector<uint8_t> other = bytes, third = bytes;
  // Each variant differs from the original in a single byte, one at the end and one at the start,
  // so a comparison has to cover the whole content.
  other[63] ^= 1;
  third[0] ^= 1;
  // The spelling "sub/../w.bin" needs this folder to exist for the path to resolve.
  fs::create_directories(dir.path / "sub");
  file("w.bin", bytes);
  file("v.bin", bytes);
  file("w.z", zav::testing::zlib_compress(bytes));
  // The link's target is relative, so it is looked up from the folder that holds the link.
  fs::create_symlink("w.bin", dir.path / "link.bin");
  // Eight names of each file, as an unpacked archive folder keeps them.
  std::vector<std::string> hard, hard_z;
  for (int i = 0; i < 8; ++i) {
    hard.push_back("hard" + std::to_string(i) + ".bin");
    hard_z.push_back("hard" + std::to_string(i) + ".z");
    // Hard links share one inode but no common path: resolving the name cannot show that they are
    // one file, so the file's identity has to be compared.
    fs::create_hard_link(dir.path / "w.bin", dir.path / hard.back());
    fs::create_hard_link(dir.path / "w.z", dir.path / hard_z.back());
  }
  FakeMetaIO host(FakeMetaIO::Mode::Mapping);
  // The host knows both spellings and gives equal bytes for them, yet the allocator cannot tell
  // that they are one file there.
  host.add("w.bin", bytes);
  host.add("./w.bin", bytes);
  const std::optional<std::string> zlib = std::string("zlib");
  // Record i of eight, tagged "r" + i.
  using Records = std::function<DataDesc(const std::string& tag, int i)>;
  // Each row builds eight records with a function of the index and states how many bytes they
  // justify: 64 for each separate source.
  struct Case {
    const char* what;
    Records record;
    MetaIOAPI* io;
    uint64_t justified;
  };
  const char* spellings[] = {"w.bin", "./w.bin", "sub/../w.bin", "link.bin"};
  // The first rows lead to one source and justify 64 bytes. The later ones alternate by index
  // between two sources, which gives 128, and one row turns through three contents, which gives
  // 192. Where stored and decoded bytes are mixed, both are read for 64 bytes, so both must hold
  // at least that many.
  const Case cases[] = {
      {"one name", [&](const std::string& t, int) { return file_data(t, "w.bin"); }, nullptr, 64},
      {"names that lead to one file", [&](const std::string& t, int i) { return file_data(t, spellings[i % 4]); },
       nullptr, 64},
      {"one name given to the host", [&](const std::string& t, int) { return file_data(t, "w.bin"); }, &host, 64},
      {"hard links of one file", [&](const std::string& t, int i) { return file_data(t, hard[i]); }, nullptr, 64},
      {"one zlib file", [&](const std::string& t, int) { return file_data(t, "w.z", {}, zlib); }, nullptr, 64},
      {"hard links of one zlib file", [&](const std::string& t, int i) { return file_data(t, hard_z[i], {}, zlib); },
       nullptr, 64},
      {"equal inline bytes", [&](const std::string& t, int) { return inline_data(t, bytes); }, nullptr, 64},
      {"equal inline zlib bytes", [&](const std::string& t, int) { return zlib_inline(t, bytes, 64); }, nullptr, 64},
      {"two files with equal bytes",
       [&](const std::string& t, int i) { return file_data(t, i % 2 ? "v.bin" : "w.bin"); }, nullptr, 128},
      {"one file, two decompressions",
       [&](const std::string& t, int i) { return file_data(t, "w.z", {}, i % 2 ? zlib : std::nullopt); }, nullptr,
       128},
      {"two names given to the host",
       [&](const std::string& t, int i) { return file_data(t, i % 2 ? "./w.bin" : "w.bin"); }, &host, 128},
      {"inline zlib bytes, two declared sizes",
       [&](const std::string& t, int i) { return zlib_inline(t, bytes, i % 2 ? 64 : 0); }, nullptr, 128},
      {"inline bytes that differ in one byte",
       [&](const std::string& t, int i) { return inline_data(t, i % 2 ? other : bytes); }, nullptr, 128},
      {"three inline contents among eight records",
       [&](const std::string& t, int i) { return inline_data(t, i % 3 == 0 ? bytes : i % 3 == 1 ? other : third); },
       nullptr, 192},
      {"hard links of one file, two decompressions",
       [&](const std::string& t, int i) { return file_data(t, hard_z[i], {}, i % 2 ? zlib : std::nullopt); }, nullptr,
       128},
      {"a file and inline bytes",
       [&](const std::string& t, int i) { return i % 2 ? inline_data(t, bytes) : file_data(t, "w.bin"); }, nullptr,
       128},
  };
  auto fake = std::make_shared<nimort::testing::FakeAlloc>();
  BufferManager counted(fake);
  for (const Case& c : cases) {
    for (const uint8_t access : {kReadOnly, kReadWrite}) {
      SCOPED_TRACE(std::string(c.what) + (access == kReadOnly ? ", ReadOnly" : ", ReadWrite"));
      // Eight ranges of 64 bytes each, 512 in all. That is more than even three sources justify,
      // so each row ends in a refusal whose text reveals the number counted.
      BufferDesc desc = record(1, 0, 8 * 64, kCopy, access);
      std::vector<DataDesc> data;
      for (int i = 0; i < 8; ++i) {
        const std::string tag = "r" + std::to_string(i);
        desc.data_ranges.push_back(range(tag, 0, 64 * static_cast<uint64_t>(i), 64));
        // The records get different tags, so nothing but the data behind them can show that they
        // are one source.
        data.push_back(c.record(tag, i));
      }
      fake->own_allocations = 0;
      EXPECT_EQ(message(failure(*subgraph_archive({desc}, data),
                                {.io = c.io, .manager = &counted, .session = fresh_session()})),
                "Buffer tag=1 (kernel_arg_idx=0) declares 512 bytes, more than the archive justifies (" +
                    std::to_string(c.justified) + " bytes of data; at most 16 bytes without)");
      EXPECT_EQ(fake->own_allocations, 0);
    }
  }

  // What one file justifies: a buffer as large as the file, from eight records of it.
  for (const bool links : {false, true}) {
    BufferDesc whole = record(1, 0, 64, kCopy, kReadWrite);
    std::vector<DataDesc> data;
    for (int i = 0; i < 8; ++i) {
      const std::string tag = "r" + std::to_string(i);
      // Each record contributes another eighth of the file, to the same offset it reads from.
      // Together they justify all 64 bytes, so the buffer is accepted past the bound of 16.
      whole.data_ranges.push_back(range(tag, 8 * static_cast<uint64_t>(i), 8 * static_cast<uint64_t>(i), 8));
      data.push_back(file_data(tag, links ? hard[i] : spellings[i % 4]));
    }
    EXPECT_EQ(bytes_of(*allocate(*subgraph_archive({whole}, data), {.session = fresh_session()})[0], 64), bytes);
  }
}

// Equal inline bytes under two decompressions are two sources, whichever record comes
// first: one copies the stored bytes, the other what they inflate to.
TEST_F(SlotAllocation, EqualInlineBytesUnderTwoDecompressionsAreTwoSources) {
  const std::vector<uint8_t> plain = pattern(40, 31);
  const std::vector<uint8_t> packed = zav::testing::zlib_compress(plain);
  // Both records hold the same packed bytes; one is to be copied as stored and the other inflated
  // first.
  DataDesc stored = inline_data("stored", packed);
  DataDesc inflated = inline_data("inflated", packed);
  inflated.compression = "zlib";
  inflated.source_size = 0;  // no declared size: only the decompression tells them apart
  for (const bool stored_first : {true, false}) {
    SCOPED_TRACE(stored_first ? "stored first" : "inflated first");
    const uint64_t n = packed.size();
    BufferDesc desc = record(1, 0, n + plain.size(), kCopy, kReadWrite);
    // The destinations stay the same in both orders, stored bytes first and decoded bytes after
    // them. Only the order of resolution changes, which is what a cache keyed on the bytes alone
    // would get wrong.
    desc.data_ranges = stored_first
                           ? std::vector<CopyRangeDesc>{range("stored", 0, 0, n), range("inflated", 0, n, plain.size())}
                           : std::vector<CopyRangeDesc>{range("inflated", 0, n, plain.size()), range("stored", 0, 0, n)};
    std::vector<uint8_t> want = packed;
    want.insert(want.end(), plain.begin(), plain.end());
    const Buffers buffers = allocate(*subgraph_archive({desc}, {stored, inflated}), {.session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], want.size()), want);
  }
}

// Records that name one file read one resolution of it: the host is asked for the file,
// and it is inflated, once per buffer, and every range copies what it would copy from a
// record of its own.
TEST_F(SlotAllocation, RecordsNamingOneFileReadOneResolution) {
  const std::vector<uint8_t> plain = pattern(64, 27), packed = pattern(96, 28);
  FakeMetaIO mapping(FakeMetaIO::Mode::Mapping);
  FakeMetaIO reading(FakeMetaIO::Mode::NoMapping);
  serve("f.bin", plain, {&mapping, &reading});
  serve("z.bin", zav::testing::zlib_compress(packed), {&mapping, &reading});
  std::map<std::string, std::vector<uint8_t>> records;
  std::vector<CopyRangeDesc> ranges;
  std::vector<DataDesc> host_data, disk_data;
  uint64_t at = 0;
  // Twelve rounds with their own pair of records, all leading to the same two files. Each takes 8
  // bytes of z from offset 8 * i and 4 bytes of f from 60 - 4 * i, so the destination moves on by
  // 12.
  for (uint64_t i = 0; i < 12; ++i) {
    const std::string z = "z" + std::to_string(i), f = "f" + std::to_string(i);
    records[z] = packed;
    records[f] = plain;
    // The host gets one spelling throughout, since two names given to a host count as two sources.
    host_data.push_back(file_data(z, "z.bin", {}, std::string("zlib")));
    host_data.push_back(file_data(f, "f.bin"));
    // On disk the names may differ and still lead to one file.
    disk_data.push_back(file_data(z, i % 2 ? "./z.bin" : "z.bin", {}, std::string("zlib")));
    disk_data.push_back(file_data(f, i % 2 ? "f.bin" : "./f.bin"));
    ranges.push_back(range(z, 8 * i, at, 8));
    ranges.push_back(range(f, 60 - 4 * i, at + 8, 4));
    at += 12;
  }
  // After 12 * 12 = 144 bytes come the whole of z and the whole of f, read through records from
  // the middle of the list, which gives 144 + 96 + 64 = 304 bytes.
  ranges.push_back(range("z3", 0, at, 96));
  ranges.push_back(range("f7", 0, at + 96, 64));
  const uint64_t size = total_size(ranges);
  for (const uint8_t access : {kReadOnly, kReadWrite}) {
    BufferDesc desc = record(1, 0, size, kCopy, access);
    desc.data_ranges = ranges;
    for (FakeMetaIO* io : {&mapping, &reading}) {
      SCOPED_TRACE(std::string(access == kReadOnly ? "ReadOnly" : "ReadWrite") +
                   (io == &mapping ? ", host mapping" : ", host read"));
      io->requested.clear();
      const Buffers buffers = allocate(*subgraph_archive({desc}, host_data), {.io = io, .session = fresh_session()});
      EXPECT_EQ(bytes_of(*buffers[0], size), laid_end_to_end(ranges, records));
      // Twenty-four records, but one request for each file.
      EXPECT_EQ(io->requested, (std::vector<std::string>{"z.bin", "f.bin"}));
    }
    SCOPED_TRACE(access == kReadOnly ? "ReadOnly, disk" : "ReadWrite, disk");
    // No request list exists for disk files, so this part checks the bytes only.
    const Buffers buffers = allocate(*subgraph_archive({desc}, disk_data), {.session = fresh_session()});
    EXPECT_EQ(bytes_of(*buffers[0], size), laid_end_to_end(ranges, records));
  }
}

TEST_F(SlotAllocation, FilesOutsideTheRootAreRefused) {
  nimort::testing::TempDir elsewhere;
  const auto outside = elsewhere.write("w.bin", pattern(16, 14));
  fs::create_symlink(outside, dir.path / "link.bin");
  // Three ways out of the root folder: an absolute path, a path that climbs up, and a link inside
  // the folder that points outside. The last shows that the check follows links and does not just
  // read the name.
  for (const std::string& stored : {outside.string(), std::string("../") + outside.parent_path().filename().string() +
                                                          "/w.bin",
                                    std::string("link.bin")}) {
    for (uint8_t source : {kMmap, kCopy}) {
      BufferDesc desc = record(1, 0, 16, source, kReadOnly);
      desc.data_ranges = {range("w", 0, 0, 16)};
      const auto archive = subgraph_archive({desc}, {file_data("w", stored)});
      // The message repeats the path as the archive stores it, not the place it leads to.
      EXPECT_EQ(message(failure(*archive, {.session = fresh_session()})),
                "archive file '" + stored + "' resolves outside root_dir '" + dir.path.string() + "'");
    }
  }
}

// ---- ProduceBuffer ----

CopyRangeDesc arg_null() { return CopyRangeDesc{"", 0, 0, 0, "", 0}; }
// A size of 0 means the rest of the source from src on. The last number is the region mode, 1 for
// Value; the destination is not used by a Value argument.
CopyRangeDesc arg_value(const std::string& tag, uint64_t src = 0, uint64_t size = 0) {
  return CopyRangeDesc{tag, size, src, 0, "", 1};
}
// Mode 2, Copy: bytes from the start of the source are written into the buffer at dst, and the
// producer gets a pointer to that place.
CopyRangeDesc arg_copy(const std::string& tag, uint64_t dst, uint64_t size) {
  return CopyRangeDesc{tag, size, 0, dst, "", 2};
}
// Mode 3, Reserve: part of the buffer that the producer itself fills, so it needs no source tag.
CopyRangeDesc arg_reserve(uint64_t dst, uint64_t size) { return CopyRangeDesc{"", size, 0, dst, "", 3}; }
// Mode 4, Zero: like Reserve, but the bytes are cleared before the producer sees them.
CopyRangeDesc arg_zero(uint64_t dst, uint64_t size) { return CopyRangeDesc{"", size, 0, dst, "", 4}; }

// Parameter blobs are read as C strings, so the text needs its closing NUL; without one the record
// is refused.
std::vector<uint8_t> text_blob(const std::string& text) {
  std::vector<uint8_t> out(text.begin(), text.end());
  out.push_back(0);
  return out;
}

// The stand-in formatter library, copied into the root folder and loaded by the
// allocator; the test holds the same library to read what the producer recorded.
class Producers : public SlotAllocation {
 protected:
  void SetUp() override {
    // The copy has to lie in the root folder, because a library that resolves outside it is
    // refused.
    fs::copy_file(NIMORT_TEST_FMT_NOABI, dir.path / "fmt.so");
    // Opening the same file again in one process gives the library already loaded, so this handle
    // and the allocator's share the globals in which the calls are recorded.
    handle = dlopen((dir.path / "fmt.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    reset = reinterpret_cast<void (*)(int32_t)>(dlsym(handle, "fmt_test_reset"));
    calls = reinterpret_cast<int (*)()>(dlsym(handle, "fmt_test_calls"));
    slot = reinterpret_cast<void* (*)(int, int)>(dlsym(handle, "fmt_test_slot"));
    thread = reinterpret_cast<pthread_t (*)(int)>(dlsym(handle, "fmt_test_thread"));
    met = reinterpret_cast<int (*)(int)>(dlsym(handle, "fmt_test_met"));
    // A missing symbol must stop here, before a null function pointer is called.
    ASSERT_TRUE(reset && calls && slot && thread && met);
    // Forgets the recorded calls and sets the value the producer returns from now on; 0 is
    // success.
    reset(0);
  }
  void TearDown() override {
    // The check is needed because TearDown also runs after a failed ASSERT in SetUp, when there
    // may be no handle.
    if (handle) dlclose(handle);
  }

  // A producer from the library tagged "fmt". Tests change single fields of the result to get a
  // faulty one.
  ProducerDesc producer(const std::string& name, std::vector<CopyRangeDesc> args) const {
    return ProducerDesc{name, "fmt", "wgt_format_v1", 0, 0, std::move(args), {}};
  }
  // By default 64 bytes and writable, which the offsets in the tests below count on.
  BufferDesc produced(std::vector<ProducerDesc> producers, uint64_t size = 64, uint8_t access = kReadWrite) const {
    BufferDesc desc = record(1, 0, size, kProduce, access);
    desc.producers = std::move(producers);
    return desc;
  }
  // Adds the record of the library itself, without which no producer could be resolved.
  std::vector<DataDesc> data(std::vector<DataDesc> more = {}) const {
    more.push_back(file_data("fmt", "fmt.so"));
    return more;
  }

  // Set for as long as the fixture lives, so it is in place before SetUp and the test body and is
  // put back afterwards.
  ScopedEnv allow{kAllowArchiveNativeCodeVar, std::string("1")};
  void* handle = nullptr;
  void (*reset)(int32_t) = nullptr;
  int (*calls)() = nullptr;
  void* (*slot)(int, int) = nullptr;
  pthread_t (*thread)(int) = nullptr;
  int (*met)(int) = nullptr;
};

TEST_F(Producers, SlotsGetTheirSourcesCopiesAndDestinations) {
  const std::vector<uint8_t> src = pattern(24, 15);
  const auto archive = subgraph_archive(
      {produced({producer("pack", {arg_value("p"), arg_value("aux"), arg_value("src", 4), arg_null(),
                                   arg_reserve(8, 16)})})},
      data({inline_data("p", text_blob("len=16;xor=0x5A")), inline_data("aux", text_blob("aux")),
            inline_data("src", src)}));
  const Buffers buffers = allocate(*archive);
  ASSERT_EQ(calls(), 1);
  const auto* out = static_cast<const uint8_t*>(buffers[0]->data());
  // Equal addresses show that no copy was made for slots 0 and 1.
  EXPECT_EQ(slot(0, 0), archive->view->findDataInfo("p")->inlineData()) << "slot 0 reads the source itself";
  EXPECT_EQ(slot(0, 1), archive->view->findDataInfo("aux")->inlineData());
  EXPECT_NE(slot(0, 2), archive->view->findDataInfo("src")->inlineData() + 4) << "slot 2 gets a private copy";
  EXPECT_EQ(slot(0, 3), nullptr);
  EXPECT_EQ(slot(0, 4), out + 8);
  // The parameters ask for 16 bytes with xor 0x5A, so byte 8 of the buffer is byte 4 of the source
  // with that mask applied.
  for (int k = 0; k < 16; ++k) EXPECT_EQ(out[8 + k], src[4 + k] ^ 0x5A) << k;  // the rest of the source from 4
}

TEST_F(Producers, CopyRangesAndCopySlotsShareOneWrittenList) {
  const std::vector<uint8_t> src = pattern(16, 16);
  BufferDesc desc = produced(
      {producer("p", {arg_value("params"), arg_null(), arg_copy("src", 16, 16), arg_null(), arg_zero(32, 8)})});
  desc.data_ranges = {range("src", 0, 0, 16)};
  const std::vector<DataDesc> sources = {inline_data("params", text_blob("len=0")), inline_data("src", src)};
  const Buffers buffers = allocate(*subgraph_archive({desc}, data(sources)));
  std::vector<uint8_t> want = src;
  want.insert(want.end(), src.begin(), src.end());
  want.insert(want.end(), 8, 0);
  EXPECT_EQ(bytes_of(*buffers[0], 40), want);
  EXPECT_EQ(slot(0, 2), static_cast<const uint8_t*>(buffers[0]->data()) + 16) << "a Copy slot is the destination";

  // Moves the Copy slot to [8, 24), which now meets the range [0, 16) written for the record.
  // Ranges and slots are checked against one list, so the overlap is found across the two kinds.
  desc.producers[0].ranges[2] = arg_copy("src", 8, 16);
  EXPECT_EQ(message(failure(*subgraph_archive({desc}, data(sources)), {.session = fresh_session()})),
            "p.arg2 destination overlaps previously written range [0, 16)");
}

TEST_F(Producers, CopyRangesAndSlotsOverOneRecordResolveItOnce) {
  const std::vector<uint8_t> src = pattern(16, 25);
  FakeMetaIO io(FakeMetaIO::Mode::Mapping);
  io.add("src.z", zav::testing::zlib_compress(src));
  BufferDesc desc = produced(
      {producer("p", {arg_value("params"), arg_null(), arg_copy("src", 32, 16), arg_value("src", 4), arg_zero(48, 8)})});
  // The destinations are [0, 16), [16, 24) and [24, 32). The Copy slot adds [32, 48) and the Zero
  // slot [48, 56), so the first 56 bytes are known.
  desc.data_ranges = {range("src", 0, 0, 16), range("src", 8, 16, 8), range("src", 0, 24, 8)};
  const Buffers buffers = allocate(*subgraph_archive(
      {desc}, data({inline_data("params", text_blob("len=0")), file_data("src", "src.z", {}, std::string("zlib"))})),
                                   {.io = &io});
  std::vector<uint8_t> want = src;
  want.insert(want.end(), src.begin() + 8, src.end());
  want.insert(want.end(), src.begin(), src.begin() + 8);
  want.insert(want.end(), src.begin(), src.end());
  want.insert(want.end(), 8, 0);
  EXPECT_EQ(bytes_of(*buffers[0], 56), want);
  EXPECT_EQ(io.requested, std::vector<std::string>{"src.z"});
}

// The Value slots of two records over one source point at one resolution of it: a zlib
// file named two ways, or equal zlib inline bytes, is inflated once for the buffer.
// Records whose bytes could differ get their own.
TEST_F(Producers, SlotsOverRecordsOfOneSourceReadOneInflation) {
  // The producer writes the blob's own bytes, from the slot 2 copy of the second record.
  const std::vector<uint8_t> blob = text_blob("len=6");
  // Two files with equal content but different names, so that one row can show that equal files
  // are still two sources.
  file("p.z", zav::testing::zlib_compress(blob));
  file("q.z", zav::testing::zlib_compress(blob));
  const std::optional<std::string> zlib = std::string("zlib");
  const auto declared = static_cast<int64_t>(blob.size());
  struct Case {
    const char* what;
    DataDesc first, second;
    bool shared;
  };
  // The last field says whether slots 0 and 1 must point at the same decoded bytes. A second name
  // for one disk file is still one source; another file or another declared size is not.
  const Case cases[] = {
      {"one file named two ways", file_data("p1", "p.z", {}, zlib), file_data("p2", "./p.z", {}, zlib), true},
      {"equal inline bytes", zlib_inline("p1", blob, declared), zlib_inline("p2", blob, declared), true},
      {"two files with equal bytes", file_data("p1", "p.z", {}, zlib), file_data("p2", "q.z", {}, zlib), false},
      {"inline bytes, two declared sizes", zlib_inline("p1", blob, declared), zlib_inline("p2", blob, 0), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the calls of the row before, so that call 0 is the one of this row.
    reset(0);
    const auto archive = subgraph_archive(
        {produced({producer("p", {arg_value("p1"), arg_value("p2"), arg_value("p2"), arg_null(), arg_reserve(0, 8)})})},
        data({c.first, c.second}));
    const Buffers buffers = allocate(*archive, {.session = fresh_session()});
    ASSERT_EQ(calls(), 1);
    EXPECT_EQ(slot(0, 0) == slot(0, 1), c.shared);
    EXPECT_EQ(bytes_of(*buffers[0], blob.size()), blob);
  }
}

// Which region each slot takes: every pair of slot and region in one table.
TEST_F(Producers, SlotRegionMatrix) {
  const char* names[] = {"Null", "Value", "Copy", "Reserve", "Zero"};
  // Rows are slots and columns regions. Slot 0 takes a Value only, slot 1 may also be Null, slot 2
  // takes a Value or a Copy, slot 3 takes Null, Value or Copy, and slot 4 must have a destination:
  // Copy, Reserve or Zero.
  const bool allowed[5][5] = {
      {false, true, false, false, false},  {true, true, false, false, false}, {false, true, true, false, false},
      {true, true, true, false, false},    {false, false, true, true, true},
  };
  auto arg_of = [](int region, int slot) {
    // Each slot has its own destination, from 0 to 32, which stays clear of the default
    // destination at 40. A refusal can then not be caused by an overlap.
    const uint64_t dst = 8 * static_cast<uint64_t>(slot);
    switch (region) {
      case 0: return arg_null();
      case 1: return arg_value("blob");
      // Four bytes because the blob is "len" with its NUL; a longer copy would fail on the source
      // instead of the region.
      case 2: return arg_copy("blob", dst, 4);
      case 3: return arg_reserve(dst, 8);
      default: return arg_zero(dst, 8);
    }
  };
  for (int s = 0; s < 5; ++s) {
    for (int region = 0; region < 5; ++region) {
      std::vector<CopyRangeDesc> args = {arg_value("blob"), arg_null(), arg_value("blob"), arg_null(),
                                         arg_reserve(40, 8)};
      // The other four arguments keep allowed regions, so the slot under test alone decides the
      // outcome of all 25 combinations.
      args[s] = arg_of(region, s);
      const auto archive = subgraph_archive({produced({producer("m", args)})},
                                            data({inline_data("blob", text_blob("len"))}));
      const std::string got = failure(*archive, {.session = fresh_session()});
      if (allowed[s][region]) {
        EXPECT_EQ(got, "") << "slot " << s << " " << names[region];
      } else {
        EXPECT_EQ(message(got), "m.arg" + std::to_string(s) + " has illegal RegionMode " + names[region] +
                                    " for WgtFormatV1 slot " + std::to_string(s));
      }
    }
  }
}

TEST_F(Producers, EveryCheckComesBeforeTheFirstProducerRuns) {
  const std::vector<DataDesc> sources = {inline_data("ok", text_blob("len=0")), inline_data("raw", pattern(8, 17)),
                                         inline_data("src", pattern(8, 18))};
  // A valid argument list whose only output is the 8 bytes at dst, so several producers can be
  // placed side by side.
  auto good = [&](uint64_t dst) {
    return std::vector<CopyRangeDesc>{arg_value("ok"), arg_null(), arg_value("src"), arg_null(), arg_reserve(dst, 8)};
  };
  // Starts from the valid list at offset 32 and replaces one argument, which leaves a single fault
  // per row.
  auto with = [&](size_t slot_index, CopyRangeDesc arg) {
    std::vector<CopyRangeDesc> args = good(32);
    args[slot_index] = arg;
    return args;
  };
  struct Case {
    std::vector<CopyRangeDesc> third;
    std::string error;
  };
  CopyRangeDesc named_raw = arg_value("raw");
  // An argument with a value text is named by it in the error: "third.params" here, where the next
  // row says "third.arg1".
  named_raw.value = "params";
  // The source has 8 bytes and the buffer 64. Offset 9 is past the source, offset 8 leaves nothing
  // to read, and 4 + 5 = 9 is one too many. A destination of 60 + 8 = 68 passes the buffer's end,
  // and [8, 16) already belongs to the second producer.
  const Case cases[] = {
      {with(0, named_raw), "third.params Param blob must include a trailing NUL"},
      {with(1, arg_value("raw")), "third.arg1 Param blob must include a trailing NUL"},
      {with(2, arg_value("")), "third.arg2 reads a source and needs a dataTag"},
      {with(2, arg_value("src", 9)), "third.arg2 src_offset exceeds source size"},
      {with(2, arg_value("src", 8)), "third.arg2 resolved to zero size"},
      {with(2, arg_value("src", 4, 5)), "third.arg2 exceeds source bounds"},
      {with(2, arg_value("absent")), "Failed to find valid data info for tag: absent"},
      {with(2, arg_copy("src", 60, 8)), "third.arg2 copy destination exceeds buffer size"},
      {with(4, arg_reserve(60, 8)), "third.arg4 destination exceeds buffer size"},
      {with(4, arg_reserve(40, 0)), "third.arg4 destination size must be > 0"},
      {with(4, arg_zero(8, 8)), "third.arg4 destination overlaps previously written range [8, 16)"},
      {{arg_value("ok"), arg_null(), arg_null(), arg_null()}, "Producer 'third' WgtFormatV1 expects 5 args, got 4"},
  };
  for (const Case& c : cases) {
    reset(0);
    const auto archive = subgraph_archive(
        {produced({producer("first", good(0)), producer("second", good(8)), producer("third", c.third)})},
        data(sources));
    EXPECT_EQ(message(failure(*archive, {.session = fresh_session()})), c.error);
    EXPECT_EQ(calls(), 0) << c.error;
  }
}

TEST_F(Producers, RecordAndLibraryErrors) {
  const std::vector<CopyRangeDesc> args = {arg_value("ok"), arg_null(), arg_value("ok"), arg_null(),
                                           arg_reserve(0, 8)};
  const std::vector<DataDesc> sources = data({inline_data("ok", text_blob("len=0"))});
  // With no name the error falls back to the symbol, which is why this one expects 'odd_symbol'.
  ProducerDesc unsupported = producer("", args);
  unsupported.symbol = "odd_symbol";
  unsupported.abi = 2;
  ProducerDesc no_lib = producer("nolib", args);
  no_lib.lib = "";
  ProducerDesc missing_lib = producer("missing", args);
  missing_lib.lib = "gone";
  struct Case {
    BufferDesc desc;
    std::string error;
  };
  const Case cases[] = {
      {produced({}), "SrcType::ProduceBuffer requires at least one BufferProducer"},
      {produced({unsupported}), "Unsupported FormatAbi for producer 'odd_symbol'"},
      {produced({no_lib}), "Producer 'nolib' has an empty lib DataInfo tag"},
      {produced({missing_lib}), "Failed to find formatter library DataInfo tag: gone"},
  };
  // These four fail on the record or on finding the library, before a producer could be called.
  for (const Case& c : cases) {
    EXPECT_EQ(message(failure(*subgraph_archive({c.desc}, sources), {.session = fresh_session()})), c.error);
  }

  // From here on the producer itself reports 3, and any value but 0 has to become an error that
  // names it.
  reset(3);
  EXPECT_EQ(message(failure(*subgraph_archive({produced({producer("p", args)})}, sources))),
            "BufferProducer 'p' returned 3");

  const auto archive = subgraph_archive({produced({producer("p", args)})}, sources);
  // The same archive that works elsewhere, but without the view through which tags are looked up.
  // Producers cannot be resolved then, so the allocation is refused.
  SubgraphBufferAllocator viewless(nullptr, manager, dir.path.string(), nullptr, 0, nullptr);
  EXPECT_EQ(message(nimort::testing::thrown_text(
                [&] { viewless.allocate_buffers(*archive->subgraph, fresh_session(), nullptr, nullptr, nullptr); })),
            "ProduceBuffer allocation requires a ZAV view");
}

TEST_F(Producers, LibraryFromInlineBytesOrOutsideTheRoot) {
  std::ifstream in(NIMORT_TEST_FMT_NOABI, std::ios::binary);
  // The extra parentheses keep the first argument from being read as a parameter, which would
  // declare a function.
  const std::vector<uint8_t> library((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::vector<uint8_t> src = pattern(8, 19);
  const std::vector<CopyRangeDesc> args = {arg_value("p"), arg_null(), arg_value("src"), arg_null(),
                                           arg_reserve(0, 8)};
  const std::vector<DataDesc> sources = {inline_data("p", text_blob("len=8;xor=1")), inline_data("src", src),
                                         inline_data("fmt", library)};
  // The library arrives as bytes in the archive and is loaded from them, so no file name has to
  // pass the root folder check.
  const Buffers buffers = allocate(*subgraph_archive({produced({producer("p", args)})}, sources));
  // Since the loaded copy has globals of its own, the output is the only sign in this test that
  // the producer ran.
  for (int k = 0; k < 8; ++k) EXPECT_EQ(static_cast<const uint8_t*>(buffers[0]->data())[k], src[k] ^ 1);
  EXPECT_EQ(calls(), 0) << "another copy of the library ran";

  // The same library by its absolute path, which lies outside the root folder: a library file
  // falls under the same rule as a data file.
  const std::vector<DataDesc> outside = {inline_data("p", text_blob("len=0")), inline_data("src", src),
                                         file_data("fmt", NIMORT_TEST_FMT_NOABI)};
  EXPECT_EQ(message(failure(*subgraph_archive({produced({producer("p", args)})}, outside),
                            {.session = fresh_session()})),
            "archive file '" + std::string(NIMORT_TEST_FMT_NOABI) + "' resolves outside root_dir '" +
                dir.path.string() + "'");
}

// Three producers run as tasks of one group on a pool, each on a worker and all at once;
// on an inline executor they run in order on the caller.
TEST_F(Producers, ThreeProducersOnAPoolOrInOrderInline) {
  // Each producer has its own 8 bytes, [0, 8), [8, 16) and [16, 24), so they can run at the same
  // time without touching each other's output.
  auto three = [&](const std::string& params) {
    std::vector<ProducerDesc> list;
    for (uint64_t i = 0; i < 3; ++i) {
      list.push_back(producer("p" + std::to_string(i),
                              {arg_value("params"), arg_null(), arg_value("params"), arg_null(),
                               arg_reserve(i * 8, 8)}));
    }
    return subgraph_archive({produced(list)}, data({inline_data("params", text_blob(params))}));
  };
  // Three workers for three producers: each call waits to meet the other two, so with fewer
  // threads, or one task after another, they could not all meet.
  concurrency::PoolExecutor pool({3, {}, "i41prod"});
  const auto meeting = three("meet=3");
  const Buffers on_pool = allocate(*meeting, {.executor = &pool});
  ASSERT_EQ(calls(), 3);
  for (int i = 0; i < 3; ++i) {
    // The library records for each call whether the meeting took place.
    EXPECT_EQ(met(i), 1) << "call " << i << " ran beside the others";
    EXPECT_FALSE(pthread_equal(thread(i), pthread_self())) << "call " << i << " ran on a worker";
  }

  // Drops the three recorded calls, so that the indices below belong to the inline run.
  reset(0);
  concurrency::InlineExecutor inline_executor;
  const auto plain = three("len=0");
  const Buffers inline_run = allocate(*plain, {.executor = &inline_executor, .session = fresh_session()});
  ASSERT_EQ(calls(), 3);
  const auto* base = static_cast<uint8_t*>(inline_run[0]->data());
  for (int i = 0; i < 3; ++i) {
    // An inline executor has no threads of its own, so the calls run on the test's thread, in the
    // order of the records.
    EXPECT_TRUE(pthread_equal(thread(i), pthread_self()));
    EXPECT_EQ(slot(i, 4), base + 8 * i) << "in order";
  }

  // All three calls now fail with 5. On the pool any of them may be the first to do so, so the
  // name in the error is not fixed, but it must be one of the three.
  reset(5);
  const std::string failed = message(failure(*plain, {.executor = &pool, .session = fresh_session()}));
  EXPECT_TRUE(failed == "BufferProducer 'p0' returned 5" || failed == "BufferProducer 'p1' returned 5" ||
              failed == "BufferProducer 'p2' returned 5")
      << "the wait gives the first failure: " << failed;
}

}  // namespace
