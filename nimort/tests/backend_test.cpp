// The device layer: backend kinds, the buffer record, the base operations of the
// interfaces, the content store and the device store.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>
#include <vector>

#include "backend/backend_kind.h"
#include "backend/buffer_info.h"
#include "backend/content_store.h"
#include "backend/cpu_device.h"
#include "backend/device_store.h"
#include "backend/interfaces.h"
#include "brelan_test/env_suite.h"
#include "dorv/testing.h"
#include "runner/subgraph_kernel_layout.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"
#include "utils/hash.h"

namespace {

using namespace nimort;
using nimort::testing::FakeAlloc;
using nimort::testing::FakeContext;
using nimort::testing::HostBuffer;
using nimort::testing::LogCapture;
using nimort::testing::RecordingBackend;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;

// Codes 0 to 5 have names of their own. 6, the first code after them, and the largest 32-bit value
// both fall back to UNKNOWN, so a corrupt code can still be printed.
TEST(BackendKind, PrintedNames) {
  const std::pair<uint32_t, const char*> cases[] = {
      {0, "DORV"}, {1, "CPU"},      {2, "CORVEL"},     {3, "QTESIM"}, {4, "X86SIM"},
      {5, "TVG"},  {6, "UNKNOWN"}, {0xFFFFFFFFu, "UNKNOWN"},
  };
  for (const auto& [code, name] : cases) EXPECT_EQ(backend_kind_name(static_cast<BackendKind>(code)), name) << code;
}

// Pins the defaults that other code relies on to tell an unset record from a filled one, the
// fallback names of codes out of range, and that copying a record copies its nested lists.
TEST(BufferInfo, DefaultsNamesAndDeepCopies) {
  const BufferInfo record;
  EXPECT_EQ(record.tag, -1);
  EXPECT_EQ(record.kernel_arg_idx, -1);
  EXPECT_EQ(record.size, 0u);
  EXPECT_EQ(record.source_type, SrcType::Uninitialized);
  EXPECT_EQ(record.access, BufferAccess::ReadWrite);
  // INT32_MIN marks a record without a parent. It differs from -1, the default tag, so the two
  // meanings stay apart.
  EXPECT_EQ(record.parent_tag, INT32_MIN);
  EXPECT_FALSE(record.has_parent());
  EXPECT_EQ(record.offset, 0u);
  EXPECT_TRUE(record.data_ranges.empty() && record.producers.empty() && record.attributes.empty() &&
              record.checksum.empty());

  const std::pair<uint8_t, const char*> regions[] = {{0, "Null"}, {1, "Value"},   {2, "Copy"},
                                                     {3, "Reserve"}, {4, "Zero"}, {5, "Unknown"}};
  for (const auto& [code, name] : regions) EXPECT_EQ(to_string(static_cast<RegionMode>(code)), name);
  EXPECT_EQ(to_string(FormatAbi::WgtFormatV1), "WgtFormatV1");
  // Unsupported and a code outside the enumeration print the same word, so the text cannot tell
  // them apart.
  EXPECT_EQ(to_string(FormatAbi::Unsupported), "Unknown");
  EXPECT_EQ(to_string(static_cast<FormatAbi>(7)), "Unknown");

  BufferInfo original;
  original.data_ranges.push_back({"w", 1, 2, 3, "slot", RegionMode::Copy});
  original.producers.push_back({"p", "lib", "sym", FormatAbi::WgtFormatV1, 2, {{"a", 0, 0, 0, "", {}}}, {{"k", "v"}}});
  original.attributes.push_back({"const_value", "0x01"});
  original.checksum = {1, 2, 3};
  // The copy is changed at every level, down to an argument inside a producer. If a list were
  // shared between the two records, the change would show in the original below.
  BufferInfo copy = original;
  copy.data_ranges[0].name = "other";
  copy.producers[0].args[0].dataTag = "b";
  copy.attributes[0].second = "0x02";
  copy.checksum[0] = 9;
  EXPECT_EQ(original.data_ranges[0].name, "slot");
  EXPECT_EQ(original.producers[0].args[0].dataTag, "a");
  EXPECT_EQ(original.attributes[0].second, "0x01");
  EXPECT_EQ(original.checksum[0], 1);
}

// Each entry differs from the base in a single field, so a comparison that forgets a field fails
// at that entry. A new field in CopyRange or BufferProducer needs an entry of its own here.
TEST(BufferInfo, RangeAndProducerEqualityComparesEveryField) {
  const CopyRange base{"tag", 1, 2, 3, "name", RegionMode::Value};
  EXPECT_EQ(base, base);
  std::vector<CopyRange> changed(6, base);
  changed[0].dataTag = "x";
  changed[1].src_offset = 9;
  changed[2].dst_offset = 9;
  changed[3].size = 9;
  changed[4].name = "x";
  changed[5].region = RegionMode::Zero;
  for (const CopyRange& other : changed) EXPECT_NE(base, other);

  const BufferProducer producer{"n", "l", "s", FormatAbi::WgtFormatV1, 1, {base}, {{"k", "v"}}};
  std::vector<BufferProducer> others(7, producer);
  others[0].name = "x";
  others[1].lib = "x";
  others[2].symbol = "x";
  others[3].abi = FormatAbi::Unsupported;
  others[4].abi_version = 2;
  // The change sits inside a nested range (size 3 becomes 0), so producers must compare their
  // arguments by content and not just by how many there are.
  others[5].args[0].size = 0;
  others[6].metadata[0].second = "w";
  EXPECT_EQ(producer, producer);
  for (const BufferProducer& other : others) EXPECT_NE(producer, other);
}

// set_info copies the record on each call, but starts the buffer's initialisation only on the
// first call and only for a record without a parent. HostBuffer notes each initialisation in
// init_calls.
TEST(IBuffer, SetInfoInitialisesOnceAndOnlyRootRecords) {
  HostBuffer root(16);
  EXPECT_EQ(root.info().size, 16u);
  // The qualified name calls the base version directly and bypasses virtual dispatch, so an
  // override in HostBuffer cannot answer instead.
  EXPECT_EQ(root.IBuffer::native_handle(), nullptr);  // the base form
  BufferInfo record;
  record.tag = 4;
  record.kernel_arg_idx = 2;
  record.size = 16;
  record.source_type = SrcType::ZeroInitialized;
  root.set_info(record);
  ASSERT_EQ(root.init_calls.size(), 1u);
  EXPECT_EQ(root.init_calls[0].tag, 4);
  EXPECT_EQ(root.info().kernel_arg_idx, 2);

  // The argument index goes from 2 to 7 while init_calls stays at one: a later record can rebind
  // the buffer without initialising its contents again.
  record.kernel_arg_idx = 7;
  root.set_info(record);  // copied again, not initialised again
  EXPECT_EQ(root.init_calls.size(), 1u);
  EXPECT_EQ(root.info().kernel_arg_idx, 7);

  HostBuffer sub(8);
  BufferInfo sub_record = record;
  // The parent tag alone turns this into a sub-buffer record. Its source type is still
  // ZeroInitialized from the copy, yet no initialisation follows.
  sub_record.parent_tag = 4;
  sub_record.offset = 8;
  sub.set_info(sub_record);
  EXPECT_TRUE(sub.init_calls.empty());
  EXPECT_EQ(sub.info().parent_tag, 4);
  EXPECT_EQ(sub.info().offset, 8u);
}

// The search goes in list order, skips null entries and returns the first match, so of two buffers
// with index 3 the earlier one wins.
TEST(FindBufferByKernelArgIdx, FirstLiveMatchOrNothing) {
  auto make = [](int32_t idx) {
    auto buffer = std::make_shared<HostBuffer>(4);
    BufferInfo record;
    record.kernel_arg_idx = idx;
    buffer->set_info(record);
    return std::shared_ptr<IBuffer>(buffer);
  };
  const std::shared_ptr<IBuffer> first3 = make(3);
  const std::shared_ptr<IBuffer> second3 = make(3);
  const std::shared_ptr<IBuffer> zero = make(0);
  // A null comes first and another stands between the two matches, so a search that dereferences
  // entries without a check would crash here.
  const std::vector<std::shared_ptr<IBuffer>> list = {nullptr, zero, first3, nullptr, second3};
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(list, 3), first3);
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(list, 0), zero);
  EXPECT_EQ(find_buffer_by_kernel_arg_idx(list, 5), nullptr);
  EXPECT_EQ(find_buffer_by_kernel_arg_idx({}, 0), nullptr);
  // Released entries are empty: nothing is found although the argument was declared.
  EXPECT_EQ(find_buffer_by_kernel_arg_idx({nullptr, nullptr}, -1), nullptr);
}

// alloc must be declared before backend, because members are initialised in declaration order and
// the backend's initialiser uses it.
class BindRunArg : public ::testing::Test {
 protected:
  std::shared_ptr<FakeAlloc> alloc = std::make_shared<FakeAlloc>();
  RecordingBackend backend{std::make_shared<FakeContext>(DeviceKind::CPU), alloc};
  uint8_t memory[8] = {1, 2, 3, 4, 5, 6, 7, 8};
};

// Each refusal must leave the backend's list of bound arguments empty. A new backend per case
// keeps one case from hiding a binding made by another.
TEST_F(BindRunArg, RefusalsBindNothing) {
  struct Case {
    void* ptr;
    uint64_t size;
    bool no_allocator;
    bool refuse;
    const char* message;
  };
  // The first case has a null pointer and a zero size as well, and the message names the pointer,
  // so that check comes first. The later cases each break one condition.
  const Case cases[] = {
      {nullptr, 0, false, false, "Backend::bind_run_arg - host_ptr must not be null for kernel_arg_idx=3"},
      {memory, 0, false, false, "Backend::bind_run_arg - size must be > 0 for kernel_arg_idx=3"},
      {memory, 8, true, false, "Backend::bind_run_arg - backend has no allocator"},
      {memory, 8, false, true, "Backend::bind_run_arg - failed to wrap host_ptr for kernel_arg_idx=3"},
  };
  for (const Case& c : cases) {
    RecordingBackend subject(std::make_shared<FakeContext>(DeviceKind::CPU), c.no_allocator ? nullptr : alloc);
    // The allocator is shared by the cases, so the flag is set anew each time.
    alloc->refuse = c.refuse;
    const std::string what = thrown_text([&] { subject.bind_run_arg(3, c.ptr, c.size, BufferAccess::ReadWrite); });
    // The thrown text starts with a source location. message_of removes it for the exact
    // comparison, and the next check, where rfind from position 0 works as a starts-with test,
    // makes sure it was there.
    EXPECT_EQ(nimort::testing::message_of(what), c.message);
    EXPECT_EQ(what.rfind("[backend/interfaces.cpp:", 0), 0u) << what;
    EXPECT_TRUE(subject.bound.empty());
  }
}

// A negative index such as -2 is accepted and reaches the backend unchanged. The pointer and
// access mode pass through the allocator, and the buffer returned is the very one that was bound.
TEST_F(BindRunArg, WrapsThroughTheAllocatorAndBinds) {
  const std::shared_ptr<IBuffer> buffer = backend.bind_run_arg(-2, memory, 8, BufferAccess::KernelWriteOnly);
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(alloc->wrapped.size(), 1u);
  EXPECT_EQ(alloc->wrapped[0].first, memory);
  EXPECT_EQ(alloc->wrapped[0].second, BufferAccess::KernelWriteOnly);
  ASSERT_EQ(backend.bound.size(), 1u);
  EXPECT_EQ(backend.bound[0].first, -2);
  EXPECT_EQ(backend.bound[0].second, buffer);
  EXPECT_EQ(backend.allocator(), alloc);
  EXPECT_EQ(backend.context()->device_kind(), DeviceKind::CPU);
}

// The fallback makes a new buffer, copies the parent's range into it and syncs it to the device
// once. The arguments after the parent are size, then offset: 4 and 12 select bytes 12 to 15.
TEST(AllocateSub, CopyFallbackBoundsAndIndependence) {
  FakeAlloc alloc;
  auto parent = std::make_shared<HostBuffer>(16);
  // Each byte holds its own index, so the copied values show directly which offset was read.
  for (int i = 0; i < 16; ++i) parent->bytes()[i] = static_cast<uint8_t>(i);

  LogCapture logs;
  const std::shared_ptr<IBuffer> tail = alloc.allocate_sub(parent, 4, 12);
  ASSERT_NE(tail, nullptr);
  EXPECT_EQ(tail->size(), 4u);
  const auto* bytes = static_cast<const uint8_t*>(std::as_const(*tail).data());
  EXPECT_EQ(std::vector<uint8_t>(bytes, bytes + 4), (std::vector<uint8_t>{12, 13, 14, 15}));
  EXPECT_EQ(static_cast<HostBuffer&>(*tail).syncs_to_device, 1);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "allocate_sub fallback: copy from parent at offset 12, size 4"));

  parent->bytes()[12] = 99;  // a copy: the parent's later writes do not show
  EXPECT_EQ(bytes[0], 12);

  // An empty range at the very end is allowed: offset 16 plus size 0 equals the parent's 16 bytes.
  EXPECT_EQ(alloc.allocate_sub(parent, 0, 16)->size(), 0u);
  const int before = alloc.own_allocations;
  // Pairs of size and offset. {0, 17} starts past the end although it is empty, and {5, 12} ends
  // at 17. In the last two the 64-bit sum wraps to 0, so a check that simply compares offset +
  // size with 16 would let them through.
  const std::pair<uint64_t, uint64_t> refused[] = {{0, 17}, {1, 16}, {5, 12}, {~0ull, 1}, {1, ~0ull}};
  for (const auto& [size, offset] : refused) {
    EXPECT_EQ(thrown_message([&, size = size, offset = offset] { alloc.allocate_sub(parent, size, offset); }),
              "Sub-buffer range exceeds parent buffer size: offset=" + std::to_string(offset) +
                  ", size=" + std::to_string(size) + ", parent_size=16");
  }
  // The count is unchanged, so the range is checked before any buffer is allocated.
  EXPECT_EQ(alloc.own_allocations, before);
  EXPECT_EQ(thrown_message([&] { alloc.allocate_sub(nullptr, 1, 0); }), "Parent buffer must not be null");
}

// The store keeps weak references under a key made of scope and content checksum. The counter made
// shows when a lookup had to run the factory and when it found a live buffer.
TEST(ContentStore, EqualContentGivesOneBufferPerScopeWhileItLives) {
  const std::vector<uint8_t> bytes = {0xC0, 0x11, 0x7E, 0x47, 0x05, 0x17, 0x0F, 0xE1, 0x23};
  FakeAlloc cpu;
  FakeAlloc other(BackendKind::X86SIM);
  int made = 0;
  auto factory = [&] {
    ++made;
    auto buffer = std::make_shared<HostBuffer>(bytes.size());
    buffer->bytes() = bytes;
    return buffer;
  };
  std::shared_ptr<IBuffer> first = cpu.get_or_create_by_content(bytes.data(), bytes.size(), factory);
  std::shared_ptr<IBuffer> second = cpu.get_or_create_by_content(bytes.data(), bytes.size(), factory);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(first, second);
  const std::vector<uint8_t> key =
      content_store_key(ContentScope{BackendKind::CPU, 0}, content_checksum(bytes.data(), bytes.size()));
  EXPECT_EQ(content_store().find(key), first);
  // Another backend kind is another scope: equal content gives a buffer of its own.
  std::shared_ptr<IBuffer> third = other.get_or_create_by_content(bytes.data(), bytes.size(), factory);
  EXPECT_EQ(made, 2);
  EXPECT_NE(third, first);

  // The same nine bytes with a zero appended must count as other content, so a trailing zero may
  // not vanish in the key.
  const std::vector<uint8_t> longer = {0xC0, 0x11, 0x7E, 0x47, 0x05, 0x17, 0x0F, 0xE1, 0x23, 0x00};
  std::shared_ptr<IBuffer> different = cpu.get_or_create_by_content(longer.data(), longer.size(), factory);
  EXPECT_EQ(made, 3);
  EXPECT_NE(different, first);

  // Both owners must let go before the entry expires. The buffer in third still holds equal bytes,
  // but under another scope, so the next request runs the factory a fourth time.
  first.reset();
  second.reset();
  std::shared_ptr<IBuffer> again = cpu.get_or_create_by_content(bytes.data(), bytes.size(), factory);
  EXPECT_EQ(made, 4);
  EXPECT_NE(again, nullptr);
}

// The key is the kind in four bytes, the id in four bytes, both with the lowest byte first, then
// the content's bytes. Kind 4 gives 4, 0, 0, 0 and id 0x01020304 gives 4, 3, 2, 1.
TEST(ContentStore, KeysBeginWithTheScope) {
  const uint8_t tail[3] = {0xAA, 0xBB, 0xCC};
  EXPECT_EQ(content_store_key(ContentScope{BackendKind::X86SIM, 0x01020304u}, tail, 3),
            (std::vector<uint8_t>{4, 0, 0, 0, 4, 3, 2, 1, 0xAA, 0xBB, 0xCC}));
  // A default scope is CPU with id 0, and an empty checksum leaves just the eight scope bytes.
  EXPECT_EQ(content_store_key(ContentScope{}, std::vector<uint8_t>{}), (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(FakeAlloc(BackendKind::X86SIM).content_scope(), (ContentScope{BackendKind::X86SIM, 0}));
}

TEST(ContentStore, SharedBufferWithOtherBytesIsNotHandedOut) {
  // The factory fills its buffer with something else than the key's bytes (a faulty or
  // colliding producer): later callers must not receive it as theirs.
  const char bytes[] = "the caller's weights";
  FakeAlloc alloc;
  int made = 0;
  auto factory = [&] {
    ++made;
    return std::make_shared<HostBuffer>(sizeof bytes);  // zeros
  };
  LogCapture logs;
  std::shared_ptr<IBuffer> published = alloc.get_or_create_by_content(bytes, sizeof bytes, factory);
  // The second call finds the published buffer, compares its bytes with the caller's, logs the
  // mismatch and runs the factory again for a private buffer.
  std::shared_ptr<IBuffer> mine = alloc.get_or_create_by_content(bytes, sizeof bytes, factory);
  EXPECT_EQ(made, 2);
  EXPECT_NE(mine, published);
  EXPECT_TRUE(logs.has(spdlog::level::warn, "[BM CACHE MISMATCH] by_content, size: " + std::to_string(sizeof bytes)));
  const std::vector<uint8_t> key = content_store_key(alloc.content_scope(), content_checksum(bytes, sizeof bytes));
  EXPECT_EQ(content_store().find(key), published);  // the private buffer is not published

  EXPECT_EQ(thrown_message([&] { alloc.get_or_create_by_content(nullptr, 4, factory); }),
            "get_or_create_by_content: bytes must not be null for 4 bytes");
}

TEST(ContentStore, FactoryRunsOutsideTheStoreLock) {
  const char bytes[] = "factory may use the store";
  FakeAlloc alloc;
  // The entry is published after the factory returns, so a lookup from inside it finds nothing for
  // the same key.
  std::shared_ptr<IBuffer> result = alloc.get_or_create_by_content(bytes, sizeof bytes, [&] {
    // A look-up from inside the factory would deadlock if the store's mutex were held.
    EXPECT_EQ(content_store().find(content_store_key(alloc.content_scope(), content_checksum(bytes, sizeof bytes))),
              nullptr);
    return std::make_shared<HostBuffer>(1);
  });
  EXPECT_NE(result, nullptr);
}

TEST(CpuDevice, Queries) {
  const CpuDevice device(3);
  EXPECT_EQ(device.kind(), DeviceKind::CPU);
  EXPECT_EQ(device.backend_kind(), BackendKind::CPU);
  EXPECT_EQ(device.id(), 3u);
  EXPECT_EQ(device.name(), "cpu:3");
  EXPECT_EQ(device.native_device(), nullptr);
}

TEST(DeviceKeyHash, FnvOverIdThenKind) {
  const DeviceKey key{4, 0x01020304u};
  // The kind fills the upper 32 bits and the id the lower ones. Written with the lowest byte
  // first, the id is therefore hashed before the kind: 04 03 02 01 04 00 00 00.
  const uint64_t value = (uint64_t{4} << 32) | 0x01020304u;
  uint8_t le[8];
  for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(value >> (8 * i));
  EXPECT_EQ(DeviceKeyHash{}(key), fnv1a_64(le, 8));
  // Swapping kind and id must change the hash, which a plain XOR of the two fields would not do.
  EXPECT_NE(DeviceKeyHash{}(DeviceKey{1, 0}), DeviceKeyHash{}(DeviceKey{0, 1}));
  EXPECT_EQ((DeviceKey{1, 2}), (DeviceKey{1, 2}));
  EXPECT_NE((DeviceKey{1, 2}), (DeviceKey{2, 1}));
}

// Kind and id together select the device. Holders share it, and after the last one lets go the
// next request makes a new device.
TEST(AcquireDevice, SharesOneDevicePerKeyWhileItLives) {
  std::shared_ptr<IDevice> first = acquireDevice(BackendKind::CPU, 3);
  std::shared_ptr<IDevice> second = acquireDevice(BackendKind::CPU, 3);
  EXPECT_EQ(first, second);
  EXPECT_EQ(first->name(), "cpu:3");
  EXPECT_NE(acquireDevice(BackendKind::CPU, 4), first);

  std::weak_ptr<IDevice> old = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(old.expired());  // the store holds no reference
  std::shared_ptr<IDevice> fresh = acquireDevice(BackendKind::CPU, 3);
  EXPECT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->id(), 3u);
}

// Kinds 3 to 5 have printable names, yet acquireDevice treats them like the meaningless 77 and
// reports the raw number. CORVEL alone gets a message about the build.
TEST(AcquireDevice, RefusedKinds) {
  const std::pair<uint32_t, const char*> cases[] = {
      {2, "acquireDevice: CORVEL backend not built (NIMORT_ENABLE_CORVEL_BACKEND=OFF)"},
      {3, "acquireDevice: unknown backend kind (raw value 3)"},
      {4, "acquireDevice: unknown backend kind (raw value 4)"},
      {5, "acquireDevice: unknown backend kind (raw value 5)"},
      {77, "acquireDevice: unknown backend kind (raw value 77)"},
  };
  for (const auto& [kind, message] : cases) {
    EXPECT_EQ(thrown_message([kind = kind] { acquireDevice(static_cast<BackendKind>(kind), 0); }), message);
  }
}

TEST(AcquireDevice, OpensDorvDevicesOnceAndPassesOpenFailuresThrough) {
  // Clears earlier recorded opens so that the count below is exact. The inner block releases the
  // device before the runtime is reset again.
  dorv::testing::reset();
  {
    std::shared_ptr<IDevice> npu = acquireDevice(BackendKind::DORV, 0);
    EXPECT_EQ(acquireDevice(BackendKind::DORV, 0), npu);
    EXPECT_EQ(npu->kind(), DeviceKind::NPU);
    EXPECT_EQ(npu->name(), "dorv:0");
    EXPECT_EQ(dorv::testing::calls("device", "open").size(), 1u);

    // The injected failure is used up by one open. The second request therefore meets the
    // runtime's own error, and the different text proves that it really tried to open again.
    dorv::testing::inject_failure(dorv::testing::fault::device_open, "no such NPU");
    EXPECT_EQ(thrown_text([] { acquireDevice(BackendKind::DORV, 1); }), "no such NPU");
    // Nothing was published: the next request opens anew (and fails: one NPU only).
    EXPECT_EQ(thrown_text([] { acquireDevice(BackendKind::DORV, 1); }), "no NPU at device index 1");
  }
  dorv::testing::reset();
}

TEST(AcquireDevice, ConcurrentRequestsMakeOneDevice) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each thread writes its own slot without a lock. The slots
  // also keep the devices alive, so an early result cannot expire before a late thread asks.
  std::vector<std::shared_ptr<IDevice>> got(kThreads);
  // Threads wait on this flag so that their requests start close together and compete for the
  // first creation. Id 900 is not used by the other tests here, so no device for it exists yet.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      got[i] = acquireDevice(BackendKind::CPU, 900);
    });
  }
  go = true;
  // Joining makes the writes to got visible here; reading the slots earlier would be a data race.
  for (auto& t : threads) t.join();
  for (const auto& device : got) EXPECT_EQ(device, got[0]);
}

// NIMORT_DISABLE_WEAKSTORE=1 in this process.
TEST(EnvBackendWeakStoreOff, ContentIsNotSharedButDevicesAre) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_backend_weakstore_off");
  const char bytes[] = "same content";
  FakeAlloc alloc;
  int made = 0;
  auto factory = [&] {
    ++made;
    return std::make_shared<HostBuffer>(1);
  };
  // The first buffer is still alive when the second is requested, so sharing would have been
  // possible. The store stays empty for this key as well.
  std::shared_ptr<IBuffer> a = alloc.get_or_create_by_content(bytes, sizeof bytes, factory);
  std::shared_ptr<IBuffer> b = alloc.get_or_create_by_content(bytes, sizeof bytes, factory);
  EXPECT_EQ(made, 2);
  EXPECT_NE(a, b);
  EXPECT_EQ(content_store().find(content_store_key(alloc.content_scope(), content_checksum(bytes, sizeof bytes))),
            nullptr);
  // The setting covers buffer content only: devices are still shared while one is alive.
  std::shared_ptr<IDevice> device = acquireDevice(BackendKind::CPU, 5);
  EXPECT_EQ(acquireDevice(BackendKind::CPU, 5), device);
}

}  // namespace
