// The buffer manager on the content store: sharing of ReadOnly records by checksum,
// content, size and constant pattern, the scope of a key, the byte comparison on a hit,
// and the log lines of each path.

#include "backend/buffer_manager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "backend/backend_factory.h"
#include "backend/content_store.h"
#include "backend/context_manager.h"
#include "backend/cpu/cpu_allocator.h"
#include "backend/cpu/cpu_context.h"
#include "backend/device_store.h"
#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_context.h"
#include "brelan_test/env_suite.h"
#include "dorv/dorv.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"
#include "utils/hash.h"

namespace {

using namespace nimort;
using nimort::testing::bytes_of;
using nimort::testing::HostBuffer;
using nimort::testing::LogCapture;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;
constexpr auto kDebug = spdlog::level::debug;
constexpr auto kWarn = spdlog::level::warn;

// Bytes standing for a mapped file region; counts how often its owner released it.
struct Region {
  explicit Region(std::vector<uint8_t> content) : bytes(std::move(content)) {}
  MmapPtr take() {
    return MmapPtr(bytes.data(), [this](uint8_t*) { ++releases; });
  }
  std::vector<uint8_t> bytes;
  int releases = 0;
};

BufferInfo record(uint64_t size, BufferAccess access, SrcType type = SrcType::MMapFile,
                  std::vector<uint8_t> checksum = {}) {
  BufferInfo info;
  info.size = size;
  info.access = access;
  info.source_type = type;
  info.checksum = std::move(checksum);
  return info;
}

// A checksum no other test uses.
std::vector<uint8_t> unique_checksum() {
  static uint8_t counter = 0;
  std::vector<uint8_t> checksum(16, 0xC5);
  checksum[0] = ++counter;
  return checksum;
}

// Two runners' managers over two CPU allocators of one CPU context.
class CpuManagers : public ::testing::Test {
 protected:
  std::shared_ptr<IContext> context = std::make_shared<CpuContext>(nullptr);
  BufferManager first{std::make_shared<CpuAllocator>(context)};
  BufferManager second{std::make_shared<CpuAllocator>(context)};
  LogCapture logs;
};

TEST_F(CpuManagers, MappedReadOnlyRecordsShareByChecksum) {
  const std::vector<uint8_t> checksum = unique_checksum();
  Region a({1, 2, 3, 4, 5});
  Region b({1, 2, 3, 4, 5});
  const BufferInfo info = record(5, BufferAccess::ReadOnly, SrcType::MMapFile, checksum);
  std::shared_ptr<IBuffer> one = first.allocate(info, a.take());
  EXPECT_EQ(one->data(), a.bytes.data());  // over the mapping, which it took over
  std::shared_ptr<IBuffer> two = second.allocate(info, b.take());
  EXPECT_EQ(two, one);
  EXPECT_EQ(b.releases, 1);  // the second runner's mapping was released unused
  EXPECT_EQ(a.releases, 0);
  EXPECT_EQ(logs.at(kDebug), (std::vector<std::string>{"[BM CACHE MISS] mmap(checksum), size: 5",
                                                       "[BM CACHE HIT] mmap(checksum), size: 5"}));

  one.reset();
  two.reset();
  EXPECT_EQ(a.releases, 1);
  logs.clear();
  Region c({1, 2, 3, 4, 5});
  std::shared_ptr<IBuffer> again = second.allocate(info, c.take());
  EXPECT_EQ(again->data(), c.bytes.data());
  EXPECT_EQ(logs.at(kDebug), std::vector<std::string>{"[BM CACHE MISS] mmap(checksum), size: 5"});
}

TEST_F(CpuManagers, OtherAccessModesAreNeverShared) {
  const std::vector<uint8_t> checksum = unique_checksum();
  for (BufferAccess access : {BufferAccess::ReadWrite, BufferAccess::KernelReadOnly, BufferAccess::KernelWriteOnly}) {
    logs.clear();
    Region a({7, 7});
    Region b({7, 7});
    const BufferInfo info = record(2, access, SrcType::MMapFile, checksum);
    std::shared_ptr<IBuffer> one = first.allocate(info, a.take());
    std::shared_ptr<IBuffer> two = first.allocate(info, b.take());
    EXPECT_NE(one, two);
    EXPECT_EQ(logs.at(kDebug), std::vector<std::string>(2, "[BM CACHE SKIP] ReadWrite, mmap, size: 2"));

    int made = 0;
    auto factory = [&] {
      ++made;
      return std::make_shared<HostBuffer>(2);
    };
    logs.clear();
    EXPECT_NE(first.allocate_with_factory(a.bytes.data(), 2, info, factory),
              first.allocate_with_factory(a.bytes.data(), 2, info, factory));
    EXPECT_NE(first.allocate_with_checksum(checksum, info, factory),
              first.allocate_with_checksum(checksum, info, factory));
    EXPECT_EQ(made, 4);
    EXPECT_EQ(logs.count(kDebug, "[BM CACHE SKIP] ReadWrite, allocate_with_factory, size: 2"), 2u);
    EXPECT_EQ(logs.count(kDebug, "[BM CACHE SKIP] ReadWrite, with_checksum, size: 2"), 2u);
  }
}

TEST_F(CpuManagers, ZeroBuffersSharedPerSize) {
  const BufferInfo ro64 = record(64, BufferAccess::ReadOnly, SrcType::ZeroInitialized);
  std::shared_ptr<IBuffer> one = first.allocate(ro64);
  std::shared_ptr<IBuffer> two = second.allocate_zero_initialized(ro64);
  EXPECT_EQ(one, two);
  EXPECT_EQ(bytes_of(*one), std::vector<uint8_t>(64, 0));
  std::shared_ptr<IBuffer> other_size = first.allocate(record(65, BufferAccess::ReadOnly, SrcType::ZeroInitialized));
  EXPECT_NE(other_size, one);
  EXPECT_EQ(logs.at(kDebug), (std::vector<std::string>{"[BM CACHE MISS] zero_initialized, size: 64",
                                                       "[BM CACHE HIT] zero_initialized, size: 64",
                                                       "[BM CACHE MISS] zero_initialized, size: 65"}));
  // The key: scope, "OREZ", the size.
  std::vector<uint8_t> key = {0x4F, 0x52, 0x45, 0x5A, 64, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(content_store().find(content_store_key(ContentScope{BackendKind::CPU, 0}, key)), one);

  logs.clear();
  const BufferInfo rw = record(64, BufferAccess::ReadWrite, SrcType::ZeroInitialized);
  std::shared_ptr<IBuffer> own = first.allocate(rw);
  EXPECT_NE(own, one);
  EXPECT_EQ(bytes_of(*own), std::vector<uint8_t>(64, 0));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(CpuManagers, ConstantRecordsGetTheirPatternAndOwnKey) {
  BufferInfo ff = record(8, BufferAccess::ReadOnly, SrcType::ConstInitialized);
  ff.attributes = {{"const_value", "0x1ff"}};
  BufferInfo seven = ff;
  seven.attributes = {{"const_value", "7"}};
  const BufferInfo zero = record(8, BufferAccess::ReadOnly, SrcType::ZeroInitialized);

  std::shared_ptr<IBuffer> zeros = first.allocate(zero);
  std::shared_ptr<IBuffer> a = first.allocate(ff);
  std::shared_ptr<IBuffer> b = second.allocate(ff);
  std::shared_ptr<IBuffer> c = first.allocate_const_initialized(seven);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, zeros);
  EXPECT_NE(a, c);
  EXPECT_EQ(bytes_of(*a), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(bytes_of(*c), std::vector<uint8_t>(8, 7));
  EXPECT_EQ(logs.at(kDebug),
            (std::vector<std::string>{
                "[BM CACHE MISS] zero_initialized, size: 8", "[BM CACHE MISS] const_initialized, size: 8",
                "[BM CACHE HIT] const_initialized, size: 8", "[BM CACHE MISS] const_initialized, size: 8"}));
  const std::vector<uint8_t> key = {0x43, 0x4E, 0x53, 0x54, 8, 0, 0, 0, 0, 0, 0, 0, 0xFF};
  EXPECT_EQ(content_store().find(content_store_key(ContentScope{BackendKind::CPU, 0}, key)), a);

  // Attaching the records (which initialises each buffer once) leaves the zero buffer zero.
  a->set_info(ff);
  zeros->set_info(zero);
  EXPECT_EQ(bytes_of(*zeros), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(bytes_of(*a), std::vector<uint8_t>(8, 0xFF));

  // Without a pattern: the zero path. Not ReadOnly: filled, not shared, nothing logged.
  logs.clear();
  BufferInfo no_pattern = record(8, BufferAccess::ReadOnly, SrcType::ConstInitialized);
  EXPECT_EQ(first.allocate(no_pattern), zeros);
  EXPECT_EQ(logs.at(kDebug), std::vector<std::string>{"[BM CACHE HIT] zero_initialized, size: 8"});
  logs.clear();
  BufferInfo rw = ff;
  rw.access = BufferAccess::ReadWrite;
  std::shared_ptr<IBuffer> own = first.allocate(rw);
  EXPECT_NE(own, a);
  EXPECT_EQ(bytes_of(*own), std::vector<uint8_t>(8, 0xFF));
  EXPECT_TRUE(logs.lines().empty());

  BufferInfo bad = ff;
  bad.attributes = {{"const_value", "zz"}};
  EXPECT_EQ(thrown_text([&] { first.allocate(bad); }), "invalid stoul argument");
}

TEST_F(CpuManagers, AllZeroChecksumSharesByMappedContent) {
  Region a({9, 8, 7, 6, 0x51});
  Region b({9, 8, 7, 6, 0x51});
  const BufferInfo info = record(5, BufferAccess::ReadOnly, SrcType::MMapFile, std::vector<uint8_t>(16, 0));
  std::shared_ptr<IBuffer> one = first.allocate(info, a.take());
  std::shared_ptr<IBuffer> two = second.allocate(info, b.take());
  EXPECT_EQ(one, two);
  EXPECT_EQ(logs.at(kDebug), (std::vector<std::string>{"[BM CACHE MISS] readonly(mmap), size: 5",
                                                       "[BM CACHE HIT] readonly(mmap), size: 5"}));
  Region d({9, 8, 7, 6, 0x51});
  EXPECT_EQ(second.allocate_readonly(5, d.take()), one);
  Region c({9, 8, 7, 6, 0x52});
  EXPECT_NE(second.allocate_readonly(5, c.take()), one);
}

TEST_F(CpuManagers, FactoriesAndChecksums) {
  const std::vector<uint8_t> content = {0x10, 0x20, 0x30};
  int made = 0;
  auto factory = [&] {
    ++made;
    auto buffer = std::make_shared<HostBuffer>(content.size());
    buffer->bytes() = content;
    return buffer;
  };
  const BufferInfo ro = record(3, BufferAccess::ReadOnly, SrcType::CopyData);
  std::shared_ptr<IBuffer> by_content = first.allocate_with_factory(content.data(), 3, ro, factory);
  EXPECT_EQ(second.allocate_with_factory(content.data(), 3, ro, factory), by_content);
  BufferInfo with_checksum = ro;
  with_checksum.checksum = unique_checksum();
  std::shared_ptr<IBuffer> by_checksum = first.allocate_with_factory(content.data(), 3, with_checksum, factory);
  EXPECT_NE(by_checksum, by_content);
  EXPECT_EQ(second.allocate_with_factory(content.data(), 3, with_checksum, factory), by_checksum);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(logs.at(kDebug), (std::vector<std::string>{
                                 "[BM CACHE MISS] with_factory, size: 3", "[BM CACHE HIT] with_factory, size: 3",
                                 "[BM CACHE MISS] with_factory, size: 3", "[BM CACHE HIT] with_factory, size: 3"}));
  EXPECT_EQ(thrown_message([&] { first.allocate_with_factory(nullptr, 3, ro, factory); }),
            "BufferManager::allocate_with_factory: data is null for 3 bytes");

  // with_checksum trusts its key, an all-zero one too; an empty one skips.
  logs.clear();
  made = 0;
  auto zeros = [&] {
    ++made;
    return std::make_shared<HostBuffer>(3);
  };
  const std::vector<uint8_t> all_zero(16, 0);
  std::shared_ptr<IBuffer> keyed = first.allocate_with_checksum(all_zero, ro, zeros);
  EXPECT_EQ(second.allocate_with_checksum(all_zero, ro, zeros), keyed);
  EXPECT_NE(first.allocate_with_checksum({}, ro, zeros), keyed);
  EXPECT_EQ(made, 2);
  EXPECT_EQ(logs.at(kDebug),
            (std::vector<std::string>{"[BM CACHE MISS] with_checksum, size: 3", "[BM CACHE HIT] with_checksum, size: 3",
                                      "[BM CACHE SKIP] no checksum, with_checksum, size: 3"}));
}

TEST_F(CpuManagers, PlainRecordsAndSubBuffers) {
  EXPECT_EQ(thrown_message([&] { first.allocate(record(4, BufferAccess::ReadOnly, SrcType::ProduceBuffer)); }),
            "BufferManager::allocate(info) cannot initialize ProduceBuffer; use SubgraphBufferAllocator");
  const BufferInfo plain = record(4, BufferAccess::ReadOnly, SrcType::Uninitialized);
  std::shared_ptr<IBuffer> one = first.allocate(plain);
  EXPECT_NE(first.allocate(plain), one);
  EXPECT_EQ(one->size(), 4u);
  EXPECT_TRUE(logs.lines().empty());

  BufferInfo sub = record(2, BufferAccess::ReadOnly, SrcType::Uninitialized);
  sub.parent_tag = 3;
  sub.offset = 2;
  std::shared_ptr<IBuffer> view = first.allocate_sub(one, sub);
  EXPECT_EQ(view->data(), static_cast<uint8_t*>(one->data()) + 2);
  EXPECT_EQ(logs.at(kDebug), std::vector<std::string>{"[BM] allocate_sub: parent_tag=3, size=2, offset=2"});
  EXPECT_EQ(thrown_message([] { BufferManager m(nullptr); }), "BufferManager requires an allocator");
  EXPECT_EQ(first.allocator()->kind(), BackendKind::CPU);
}

TEST_F(CpuManagers, SharedBuffersMustHoldTheCallersBytes) {
  // Two archives declare one checksum for different weights.
  const std::vector<uint8_t> checksum = unique_checksum();
  Region theirs({1, 1, 1, 1});
  Region mine({2, 2, 2, 2});
  const BufferInfo info = record(4, BufferAccess::ReadOnly, SrcType::MMapFile, checksum);
  ContentOutcome outcome = ContentOutcome::Hit;
  std::shared_ptr<IBuffer> published = first.allocate(info, theirs.take(), &outcome);
  EXPECT_EQ(outcome, ContentOutcome::Miss);
  std::shared_ptr<IBuffer> got = second.allocate(info, mine.take(), &outcome);
  EXPECT_EQ(outcome, ContentOutcome::Mismatch) << "the caller learns that the declared checksum misled";
  EXPECT_NE(got, published);
  EXPECT_EQ(bytes_of(*got), (std::vector<uint8_t>{2, 2, 2, 2}));
  EXPECT_EQ(mine.releases, 0);  // the private buffer took the mapping over
  EXPECT_EQ(logs.at(kWarn), std::vector<std::string>{"[BM CACHE MISMATCH] mmap(checksum), size: 4"});
  EXPECT_EQ(content_store().find(content_store_key(ContentScope{}, checksum)), published);
  // An equal-bytes request still shares the published one.
  Region equal({1, 1, 1, 1});
  EXPECT_EQ(second.allocate(info, equal.take(), &outcome), published);
  EXPECT_EQ(outcome, ContentOutcome::Hit);

  // The same for a factory keyed by a checksum: 6 bytes compared.
  logs.clear();
  BufferInfo copy = record(6, BufferAccess::ReadOnly, SrcType::CopyData, unique_checksum());
  const std::vector<uint8_t> x = {1, 2, 3, 4, 5, 6};
  const std::vector<uint8_t> y = {1, 2, 3, 4, 5, 7};
  auto filled = [](const std::vector<uint8_t>& bytes) {
    return [bytes] {
      auto buffer = std::make_shared<HostBuffer>(bytes.size());
      buffer->bytes() = bytes;
      return buffer;
    };
  };
  std::shared_ptr<IBuffer> with_x = first.allocate_with_factory(x.data(), 6, copy, filled(x));
  std::shared_ptr<IBuffer> with_y = second.allocate_with_factory(y.data(), 6, copy, filled(y), &outcome);
  EXPECT_EQ(outcome, ContentOutcome::Mismatch);
  EXPECT_NE(with_y, with_x);
  EXPECT_EQ(bytes_of(*with_y), y);
  // A shared buffer holding more bytes than the caller's, with an equal start, is a hit.
  EXPECT_EQ(second.allocate_with_factory(x.data(), 5, copy, filled(x)), with_x);
  EXPECT_EQ(logs.at(kWarn), std::vector<std::string>{"[BM CACHE MISMATCH] with_factory, size: 6"});
  // A skipped cache reads as a miss; a trusted checksum key as a hit.
  outcome = ContentOutcome::Hit;
  first.allocate_with_checksum({}, copy, filled(x), &outcome);
  EXPECT_EQ(outcome, ContentOutcome::Miss);
  EXPECT_EQ(first.allocate_with_checksum(copy.checksum, copy, filled(y), &outcome), with_x);
  EXPECT_EQ(outcome, ContentOutcome::Hit);

  // A content key whose entry holds other bytes (a hash collision), or fewer bytes.
  logs.clear();
  Region content({5, 6, 7, 8});
  const std::vector<uint8_t> key = content_store_key(ContentScope{}, content_checksum(content.bytes.data(), 4));
  auto impostor = std::make_shared<HostBuffer>(4);
  content_store().store(key, impostor);
  std::shared_ptr<IBuffer> own = first.allocate_readonly(4, content.take());
  EXPECT_NE(own, impostor);
  EXPECT_EQ(bytes_of(*own), (std::vector<uint8_t>{5, 6, 7, 8}));
  auto short_one = std::make_shared<HostBuffer>(3);
  short_one->bytes() = {5, 6, 7};
  content_store().store(key, short_one);
  Region again({5, 6, 7, 8});
  EXPECT_NE(first.allocate_readonly(4, again.take()), short_one);
  EXPECT_EQ(logs.count(kWarn, "[BM CACHE MISMATCH] readonly(mmap), size: 4"), 2u);
}

// Each test starts on a fresh emulated device and leaves one behind.
class DorvManagers : public ::testing::Test {
 protected:
  void SetUp() override {
    dorv::testing::reset();
    dorv::testing::set_device_count(2);
    dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  }
  void TearDown() override { dorv::testing::reset(); }
};

TEST_F(DorvManagers, EqualContentOnOtherBackendsAndDevicesIsNotShared) {
  auto npu0 = std::make_shared<DORVContext>("lib", QosMap{}, acquireDevice(BackendKind::DORV, 0));
  auto npu1 = std::make_shared<DORVContext>("lib", QosMap{}, acquireDevice(BackendKind::DORV, 1));
  BufferManager on0(createAllocator(npu0));
  BufferManager on1(createAllocator(npu1));
  BufferManager on_cpu(std::make_shared<CpuAllocator>(std::make_shared<CpuContext>(nullptr)));
  EXPECT_EQ(on1.allocator()->content_scope(), (ContentScope{BackendKind::DORV, 1}));

  const std::vector<uint8_t> checksum = unique_checksum();
  const BufferInfo info = record(4, BufferAccess::ReadOnly, SrcType::MMapFile, checksum);
  // Declared before the buffers: a CPU buffer keeps its mapping.
  Region r0({3, 3, 3, 3}), r1({3, 3, 3, 3}), r2({3, 3, 3, 3}), r3({3, 3, 3, 3});
  std::shared_ptr<IBuffer> a = on0.allocate(info, r0.take());
  std::shared_ptr<IBuffer> b = on1.allocate(info, r1.take());
  std::shared_ptr<IBuffer> c = on_cpu.allocate(info, r2.take());
  EXPECT_NE(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(b, c);
  EXPECT_EQ(a->kind(), DeviceKind::NPU);
  EXPECT_EQ(c->kind(), DeviceKind::CPU);

  // A device reached through a host's hardware context counts by its runtime index.
  dorv::hw_context host(dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared);
  const uint64_t address = reinterpret_cast<uintptr_t>(&host);
  BufferManager external(createAllocator(WrapExternalContext(BackendKind::DORV, &address)));
  EXPECT_EQ(external.allocator()->content_scope(), (ContentScope{BackendKind::DORV, 0}));
  EXPECT_EQ(external.allocate(info, r3.take()), a);
}

TEST_F(DorvManagers, ConstantPatternAsTheDeviceBufferReadsItAndSynced) {
  auto context = std::make_shared<DORVContext>("lib", QosMap{}, nullptr);
  BufferManager manager(createAllocator(context));
  BufferInfo info = record(6, BufferAccess::ReadOnly, SrcType::ConstInitialized);
  info.attributes = {{"const_value", "0xA1B2"}};
  LogCapture logs;
  std::shared_ptr<IBuffer> buffer = manager.allocate(info);
  const std::vector<uint8_t> pattern = {0xA1, 0xB2, 0xA1, 0xB2, 0xA1, 0xB2};
  const auto image = dorv::testing::device_image(*static_cast<dorv::bo*>(buffer->native_handle()));
  EXPECT_EQ(std::vector<uint8_t>(image.begin(), image.end()), pattern);  // synced to the device
  EXPECT_EQ(manager.allocate(info), buffer);
  EXPECT_EQ(logs.count(kDebug, "[BM CACHE MISS] const_initialized, size: 6"), 1u);
  EXPECT_EQ(logs.count(kDebug, "[BM CACHE HIT] const_initialized, size: 6"), 1u);
  const std::vector<uint8_t> key = {0x43, 0x4E, 0x53, 0x54, 6, 0, 0, 0, 0, 0, 0, 0, 0xA1, 0xB2};
  EXPECT_EQ(content_store().find(content_store_key(ContentScope{BackendKind::DORV, 0}, key)), buffer);

  // A ReadOnly record attached afterwards still initialises the same content.
  buffer->set_info(info);
  EXPECT_EQ(bytes_of(*buffer), pattern);
  // "0x" reads as no pattern: the zero path.
  BufferInfo empty = info;
  empty.attributes = {{"const_value", "0x"}};
  logs.clear();
  std::shared_ptr<IBuffer> zeros = manager.allocate(empty);
  EXPECT_EQ(bytes_of(*zeros), std::vector<uint8_t>(6, 0));
  EXPECT_TRUE(logs.has(kDebug, "[BM CACHE MISS] zero_initialized, size: 6"));
}

TEST(BufferManagerFill, EachBackendReadsTheTextItsOwnWay) {
  EXPECT_EQ(BufferManager::const_value_fill(BackendKind::DORV, "0xA1B2"), (std::vector<uint8_t>{0xA1, 0xB2}));
  EXPECT_EQ(BufferManager::const_value_fill(BackendKind::CPU, "0xA1B2"), std::vector<uint8_t>{0xB2});
  EXPECT_EQ(BufferManager::const_value_fill(BackendKind::X86SIM, "0x1ff"), std::vector<uint8_t>{0xFF});
  EXPECT_EQ(thrown_text([] { BufferManager::const_value_fill(BackendKind::CPU, "abc"); }), "invalid stoul argument");
}

// NIMORT_DISABLE_WEAKSTORE=1 in this process.
TEST(EnvBackendWeakStoreOff, EveryCachedPathIsAMiss) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_backend_weakstore_off");
  BufferManager manager(std::make_shared<CpuAllocator>(std::make_shared<CpuContext>(nullptr)));
  LogCapture logs;
  const std::vector<uint8_t> content = {4, 4};
  const BufferInfo zero = record(2, BufferAccess::ReadOnly, SrcType::ZeroInitialized);
  BufferInfo constant = record(2, BufferAccess::ReadOnly, SrcType::ConstInitialized);
  constant.attributes = {{"const_value", "3"}};
  const BufferInfo mapped = record(2, BufferAccess::ReadOnly, SrcType::MMapFile, {1, 2});
  auto factory = [&] { return std::make_shared<HostBuffer>(2); };
  Region r1(content), r2(content), r3(content), r4(content);
  EXPECT_NE(manager.allocate(zero), manager.allocate(zero));
  EXPECT_NE(manager.allocate(constant), manager.allocate(constant));
  EXPECT_NE(manager.allocate(mapped, r1.take()), manager.allocate(mapped, r2.take()));
  EXPECT_NE(manager.allocate_readonly(2, r3.take()), manager.allocate_readonly(2, r4.take()));
  EXPECT_NE(manager.allocate_with_factory(content.data(), 2, mapped, factory),
            manager.allocate_with_factory(content.data(), 2, mapped, factory));
  EXPECT_NE(manager.allocate_with_checksum({1}, mapped, factory), manager.allocate_with_checksum({1}, mapped, factory));
  const std::vector<std::string> lines = logs.at(kDebug);
  EXPECT_EQ(lines.size(), 12u);
  for (const std::string& line : lines) EXPECT_EQ(line.rfind("[BM CACHE MISS] ", 0), 0u) << line;
}

}  // namespace
