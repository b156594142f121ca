// Behaviour of the emulated device: buffers, memory modes, kernels, runs, runlists,
// hardware contexts, failure injection and the call log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "brelan_test/env_suite.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "dorv_test_util.h"
#include "platform/os/dynlib.h"

namespace {

namespace t = dorv::testing;
using namespace std::chrono_literals;

using dorv_test::error_text;
using dorv_test::run_on;
using dorv_test::vadd;

// Resets the process-wide state around each test and offers open() for the usual device, container
// and context. Tests that look at registration itself, or at contexts without a container, leave
// open() out and fill the members by hand.
class Device : public ::testing::Test {
 protected:
  // Gives each test coherent memory, one device, no host kernels and an empty call log that is
  // switched on.
  void SetUp() override { t::reset(); }
  // Host kernels often capture locals of the test body by reference. Those locals are gone by now,
  // so the kernels must not stay registered for a later test.
  void TearDown() override { t::reset(); }

  // A device with a registered container holding the named kernels.
  void open(std::vector<dorv::format::kupabin_kernel> kernels = {{"vadd", 3}, {"KVU_1x4", 8}}) {
    dev = dorv::device(0);
    // The third field becomes the container's partitions, one for each fingerprint; here there is
    // a single one.
    container = dorv::kupabin(dorv::format::write_kupabin({{}, std::move(kernels), {0x1122334455667788ull}}));
    // Must come before the context is made: a context on a container the device does not know is
    // refused.
    id = dev.register_kupabin(container);
    ctx = dorv::hw_context(dev, id, dorv::hw_context::shared);
  }

  dorv::device dev;
  dorv::kupabin container;
  dorv::uuid id;
  dorv::hw_context ctx;
};

// ---------------------------------------------------------------- end to end

struct vadd_case {
  t::memory_mode mode;
  bool sync_inputs;
  bool sync_output;
  // True expects every element to be right, false expects none to be; a partly right result fails
  // either way.
  bool expect_sum;
};

// Built on Device, so the reset before and after applies to each parameter set and no memory mode
// leaks into the next one.
class Vadd : public Device, public ::testing::WithParamInterface<vadd_case> {};

TEST_P(Vadd, SumReadBackDependsOnModeAndSyncs) {
  const vadd_case c = GetParam();
  // Set before any buffer is made, so that all three buffers get the mode under test.
  t::set_memory_mode(c.mode);
  t::register_kernel("vadd", vadd);
  open();
  dorv::kernel k(ctx, "vadd");
  constexpr std::size_t n = 1000;
  dorv::bo a(ctx, n * 4, dorv::bo::host_only, k.group_id(0));
  dorv::bo b(ctx, n * 4, dorv::bo::host_only, k.group_id(1));
  dorv::bo out(ctx, n * 4, dorv::bo::host_only, k.group_id(2));
  auto* pa = a.map<std::int32_t*>();
  auto* pb = b.map<std::int32_t*>();
  for (std::size_t i = 0; i < n; ++i) {
    pa[i] = static_cast<std::int32_t>(i);
    // The sum is 3i + 7 + i = 4i + 7, at least 7. A buffer still holding zeros therefore cannot
    // match at any index, which is what lets the failing cases expect exactly 0 right elements.
    pb[i] = static_cast<std::int32_t>(3 * i + 7);
  }
  if (c.sync_inputs) {
    a.sync(dorv::host_to_device, a.size(), 0);
    b.sync(dorv::host_to_device, b.size(), 0);
  }
  dorv::run r(k);
  r.set_arg_at_index(0, a);
  r.set_arg_at_index(1, b);
  r.set_arg_at_index(2, out);
  r.start();
  EXPECT_EQ(r.wait2(0ms), dorv::run::state::completed);
  // In strict mode the kernel's result sits in the device image until this sync; without it the
  // host view read below still holds zeros.
  if (c.sync_output) out.sync(dorv::device_to_host, out.size(), 0);

  const auto* po = out.map<const std::int32_t*>();
  std::size_t right = 0;
  // Each comparison adds 0 or 1, so the total is the number of matching elements.
  for (std::size_t i = 0; i < n; ++i) right += po[i] == static_cast<std::int32_t>(4 * i + 7);
  if (c.expect_sum) {
    EXPECT_EQ(right, n);
  } else {
    EXPECT_EQ(right, 0u) << "the device saw data it should not have";
  }
}

// Coherent mode gives the sum with or without syncs, as host view and device image are the same
// memory. Strict mode needs both directions, and leaving out either one loses the whole result.
INSTANTIATE_TEST_SUITE_P(
    Modes, Vadd,
    ::testing::Values(vadd_case{t::memory_mode::coherent, true, true, true},
                      vadd_case{t::memory_mode::coherent, false, false, true},
                      vadd_case{t::memory_mode::strict, true, true, true},
                      vadd_case{t::memory_mode::strict, false, true, false},  // inputs never reached the device
                      vadd_case{t::memory_mode::strict, true, false, false}),  // result never came back
    [](const auto& info) {
      // The suffixes name only the syncs left out, which keeps each name distinct: the second case
      // becomes CoherentNoInputSyncNoOutputSync. googletest refuses duplicate names in a suite.
      const vadd_case& c = info.param;
      return std::string(c.mode == t::memory_mode::strict ? "Strict" : "Coherent") +
             (c.sync_inputs ? "" : "NoInputSync") + (c.sync_output ? "" : "NoOutputSync");
    });

TEST_F(Device, StrictModeKeepsHostViewAndDeviceImageApartUntilSync) {
  t::set_memory_mode(t::memory_mode::strict);
  open();
  dorv::ext::bo buf(dev, 8192);
  EXPECT_TRUE(t::info(buf).strict);
  std::memset(buf.map(), 0xAB, 8192);
  EXPECT_EQ(t::device_image(buf)[0], 0);
  // Size comes first, then offset: bytes 4096 to 4195 move. The checks below look at the first and
  // last byte of that range and at the neighbour on each side, so an error of one byte at either
  // end is caught.
  buf.sync(dorv::host_to_device, 100, 4096);  // only this range moves
  EXPECT_EQ(t::device_image(buf)[4095], 0);
  EXPECT_EQ(t::device_image(buf)[4096], 0xAB);
  EXPECT_EQ(t::device_image(buf)[4195], 0xAB);
  EXPECT_EQ(t::device_image(buf)[4196], 0);
  // Written straight into the image, so the host view must keep its 0xAB until the sync back.
  t::device_image(buf)[10] = 0x11;
  EXPECT_EQ(buf.map<std::uint8_t*>()[10], 0xAB);
  buf.sync(dorv::device_to_host);
  EXPECT_EQ(buf.map<std::uint8_t*>()[10], 0x11);
  // The host had 0xAB here, but the byte was never sent to the device. The full sync back
  // overwrites it with the image's 0, which shows that a sync also discards host data outside the
  // range sent earlier.
  EXPECT_EQ(buf.map<std::uint8_t*>()[5000], 0);  // whole buffer came back

  // A sub-buffer syncs its own range of the shared memory.
  dorv::bo sub(buf, 16, 6000);
  std::memset(sub.map(), 0x77, 16);
  sub.sync(dorv::host_to_device);
  EXPECT_EQ(t::device_image(buf)[5999], 0);
  EXPECT_EQ(t::device_image(buf)[6000], 0x77);
  EXPECT_EQ(t::device_image(buf)[6015], 0x77);
  EXPECT_EQ(t::device_image(buf)[6016], 0);
  // The two images are one memory seen at different offsets, not copies that happen to agree.
  EXPECT_EQ(t::device_image(sub).data(), t::device_image(buf).data() + 6000);
}

TEST_F(Device, StrictUserMemoryBufferReadsAndWritesTheCallersBytesOnSync) {
  t::set_memory_mode(t::memory_mode::strict);
  open();
  alignas(4096) static std::uint8_t host[4096];
  std::memset(host, 5, sizeof host);
  dorv::ext::bo buf(dev, host, sizeof host);
  // The host view is the caller's array itself. Only the device image is separate memory, and it
  // starts out as zeros, not as a copy of the array.
  EXPECT_EQ(buf.map(), host);
  EXPECT_EQ(t::device_image(buf)[0], 0);
  buf.sync(dorv::host_to_device);
  EXPECT_EQ(t::device_image(buf)[0], 5);
  t::device_image(buf)[1] = 9;
  buf.sync(dorv::device_to_host);
  // The sync back writes into the caller's array, so the caller must keep it alive as long as the
  // buffer may be synced.
  EXPECT_EQ(host[1], 9);
}

// ---------------------------------------------------------------- buffers

TEST_F(Device, AddressesAreStableAlignedNonZeroAndDistinct) {
  // The buffers below mix sizes, owners and constructors: 1 byte, one page, a size that is no
  // multiple of a page, no bytes at all, and a buffer made through the native device pointer.
  open();
  std::vector<dorv::bo> bos;
  bos.push_back(dorv::bo(ctx, 1, dorv::bo::host_only, 0));
  bos.push_back(dorv::bo(ctx, 4096, dorv::bo::cacheable, 5));
  bos.push_back(dorv::ext::bo(dev, 10000));
  bos.push_back(dorv::ext::bo(ctx, 0));
  bos.push_back(dorv::bo(static_cast<void*>(dev), 64, dorv::bo::host_only, 0));
  for (std::size_t i = 0; i < bos.size(); ++i) {
    const std::uint64_t a = bos[i].address();
    EXPECT_NE(a, 0u);
    EXPECT_EQ(a % 4096, 0u);
    // Asked a second time, the buffer must give the same address, since kernels may hold it as a
    // plain number.
    EXPECT_EQ(bos[i].address(), a);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bos[i].map()) % 4096, 0u);
    for (std::size_t j = 0; j < i; ++j) {
      // Ranges never overlap: every buffer owns at least one page of address space.
      const std::uint64_t lo = std::min(a, bos[j].address());
      const std::uint64_t hi = std::max(a, bos[j].address());
      // Only the size of the lower buffer matters for an overlap: it has to end before the higher
      // one starts.
      const std::size_t lo_size = lo == a ? bos[i].size() : bos[j].size();
      // The minimum of 1 keeps an empty buffer from sharing its address with another; a plain size
      // of 0 would let a distance of 0 pass.
      EXPECT_GE(hi - lo, std::max<std::size_t>(lo_size, 1));
    }
  }
  // Sizes below 32 bits of address plus the patch offset keep patched addresses exact.
  EXPECT_LT(bos.back().address() + 0x80000000ull, 1ull << 44);
}

TEST_F(Device, SubBuffersAreViewsAtParentAddressPlusOffset) {
  open();
  dorv::ext::bo parent(dev, 16384);
  dorv::bo sub(parent, 4096, 8192);
  // Offsets of nested views add up: 100 within sub, which itself starts at 8192, is 8292 in
  // parent.
  dorv::bo subsub(sub, 16, 100);
  EXPECT_EQ(sub.address(), parent.address() + 8192);
  EXPECT_EQ(subsub.address(), parent.address() + 8292);
  EXPECT_EQ(sub.size(), 4096u);
  EXPECT_EQ(sub.map<std::uint8_t*>(), parent.map<std::uint8_t*>() + 8192);
  const std::uint32_t v = 0xDEADBEEF;
  subsub.write(&v, 4, 4);
  std::uint32_t back = 0;
  // Byte 4 of subsub is byte 8292 + 4 = 8296 of parent, so the value written through the view is
  // read back here.
  parent.read(&back, 4, 8296);
  EXPECT_EQ(back, v);
  // The root is parent, not sub: a view of a view refers directly to the memory at the bottom, and
  // its offset counts from there.
  EXPECT_EQ(t::info(subsub).root_id, t::id_of(parent));
  EXPECT_EQ(t::info(subsub).offset, 8292u);
  // Bounds: the end of the parent is allowed, one byte more is not.
  EXPECT_NO_THROW(dorv::bo(parent, 0, 16384));
  EXPECT_NO_THROW(dorv::bo(parent, 16384, 0));
}

TEST_F(Device, BufferInfoNamesTheHardwareContextOfItsRootBuffer) {
  open();
  dorv::hw_context other(dev, id, dorv::hw_context::shared);
  // Declared before the buffer that uses it, so it is destroyed after that buffer.
  std::vector<std::uint8_t> host(4096);
  const dorv::bo own(ctx, 64, dorv::bo::host_only, 1);
  const dorv::bo user(other, host.data(), host.size(), dorv::bo::host_only, 1);
  const dorv::ext::bo on_context(other, 64, dorv::ext::bo::read_only);
  const dorv::ext::bo on_device(dev, 64);
  EXPECT_EQ(t::info(own).context, t::id_of(ctx));
  EXPECT_EQ(t::info(user).context, t::id_of(other));
  EXPECT_EQ(t::info(on_context).context, t::id_of(other));
  // A buffer made on the device itself belongs to no context, which is reported as 0.
  EXPECT_EQ(t::info(on_device).context, 0u);
  // The context is stored with the root memory, so a view reports the one its parent was made on.
  EXPECT_EQ(t::info(dorv::bo(user, 16, 16)).context, t::id_of(other));
  EXPECT_NE(t::id_of(ctx), t::id_of(other));
}

TEST_F(Device, SubBufferKeepsTheMemoryAliveAfterTheParentHandleIsGone) {
  open();
  dorv::bo sub;
  {
    dorv::ext::bo parent(dev, 8192);
    std::memset(parent.map(), 7, 8192);
    sub = dorv::bo(parent, 100, 4000);
  }
  // The last byte of the view, byte 4099 of a parent whose handle is gone. The view holds a
  // reference to the shared storage, which keeps the memory in place.
  EXPECT_EQ(sub.map<std::uint8_t*>()[99], 7);
}

TEST_F(Device, RangesOutsideABufferAreRefused) {
  open();
  dorv::ext::bo buf(dev, 4096);
  // Covers bytes 96 to 1095 of buf. Its own end at 1000 must be the limit for its calls, even
  // where the parent has room beyond it.
  dorv::bo sub(buf, 1000, 96);
  const std::size_t huge = SIZE_MAX;
  char src[8] = {};
  struct range_case {
    const char* what;
    std::function<void()> call;
  };
  // Most ranges end just outside: 97 + 4000 is 4097, and 8 bytes at 4089 also end at 4097. The
  // wrapping ones would look small to a check that adds first: 2 + SIZE_MAX is 1, and 8 +
  // (SIZE_MAX - 4) is 3. The write at 996 of sub would end at 1004, which fits the parent but not
  // the view.
  const std::vector<range_case> cases = {
      {"sub past end", [&] { dorv::bo(buf, 97, 4000); }},
      {"sub offset past end", [&] { dorv::bo(buf, 0, 4097); }},
      {"sub offset wraps", [&] { dorv::bo(buf, 2, huge); }},
      {"sub size wraps", [&] { dorv::bo(buf, huge, 2); }},
      {"sub of sub past its end", [&] { dorv::bo(sub, 1, 1000); }},
      {"sync past end", [&] { buf.sync(dorv::host_to_device, 4097, 0); }},
      {"sync offset wraps", [&] { buf.sync(dorv::device_to_host, 8, huge - 4); }},
      {"sync of sub past its end", [&] { sub.sync(dorv::host_to_device, 1001, 0); }},
      {"write past end", [&] { buf.write(src, 8, 4090); }},
      {"write of sub past its end", [&] { sub.write(src, 8, 996); }},
      {"read past end", [&] { buf.read(src, 8, 4089); }},
      {"bad direction", [&] { buf.sync(static_cast<dorv::kupaBOSyncDirection>(2), 1, 0); }},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(c.call(), dorv::error) << c.what;
  }
  EXPECT_ERROR_CONTAINS(dorv::bo(buf, 97, 4000), "exceeds the parent buffer object of 4096 bytes");
}

TEST_F(Device, CopiesShareTheBufferAndDerivedHandlesSurviveAsTheirBase) {
  open();
  // Stored as the base type on purpose: callers keep buffers this way, so nothing that matters may
  // live only in the derived handle.
  dorv::bo base = dorv::ext::bo(dev, 4096, dorv::ext::bo::read_only);
  dorv::bo copy = base;
  copy.map<std::uint8_t*>()[3] = 42;
  EXPECT_EQ(base.map<std::uint8_t*>()[3], 42);
  EXPECT_EQ(copy.address(), base.address());
  // The access mode chosen through the derived constructor is still there after the conversion to
  // the base.
  EXPECT_EQ(t::info(base).mode, 1);

  dorv::bo empty;
  EXPECT_FALSE(empty);
  // On an empty handle the size and address queries answer 0, while map(), which would have to
  // give memory, throws.
  EXPECT_EQ(empty.size(), 0u);
  EXPECT_EQ(empty.address(), 0u);
  EXPECT_THROW(empty.map(), dorv::error);
}

TEST_F(Device, BufferOnNativeDeviceHandleKeepsFlagsAndGroup) {
  open();
  void* native = dev;
  ASSERT_NE(native, nullptr);
  dorv::bo dummy(native, 4096, dorv::bo::host_only, 0);
  EXPECT_EQ(t::info(dummy).flags, 0x20000000u);
  int not_a_device = 0;
  // A pointer that is no device handle has to end in an error, just as null does on the next line.
  EXPECT_THROW(dorv::bo(&not_a_device, 16, 0, 0), dorv::error);
  EXPECT_THROW(dorv::bo(static_cast<void*>(nullptr), 16, 0, 0), dorv::error);
}

// ---------------------------------------------------------------- contexts and kernels

TEST_F(Device, ContainerIsReadFromFileAndBytesAlike) {
  const auto bytes = dorv::format::write_kupabin({{}, {{"KVU_a", 4}, {"b", 2}}, {1, 2, 3}});
  // mkstemp writes the chosen name over the X's, so the path must be a writable array.
  char path[] = "/tmp/dorv_kupabin_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  close(fd);
  dorv::kupabin from_file{std::string(path)};
  // Removed before the first query, so the container must have read all it needs while it was
  // constructed.
  std::remove(path);
  dorv::kupabin from_bytes(bytes);
  for (const dorv::kupabin* k : {&from_file, &from_bytes}) {
    ASSERT_EQ(k->get_kernels().size(), 2u);
    EXPECT_EQ(k->get_kernels()[0].get_name(), "KVU_a");
    EXPECT_EQ(k->get_kernel("b").get_num_args(), 2u);
    ASSERT_EQ(k->get_qte_partitions().size(), 3u);
    EXPECT_EQ(k->get_qte_partitions()[2].get_inference_fingerprint(), 3u);
    // Equal bytes give an equal id, whichever way they were read.
    EXPECT_EQ(k->get_uuid(), from_bytes.get_uuid());
  }
  EXPECT_ERROR_CONTAINS(from_bytes.get_kernel("c"), "no kernel named 'c'");
  EXPECT_ERROR_CONTAINS(dorv::kupabin(std::string("/nonexistent/x.kupabin")), "/nonexistent/x.kupabin");
  EXPECT_THROW(dorv::kupabin(std::vector<char>{'K', 'U'}), dorv::error);
  EXPECT_EQ(t::calls("kupabin", "open").size(), 4u);  // both opens and both failures

  dorv::kupabin empty;
  EXPECT_TRUE(empty.get_kernels().empty());
  EXPECT_TRUE(empty.get_qte_partitions().empty());
  EXPECT_FALSE(empty.get_uuid());
}

TEST_F(Device, KupabinKernelsNeedRegistrationAndKnownNames) {
  // Does not use open(), which would register the container; the first check needs it
  // unregistered.
  dev = dorv::device(0);
  container = dorv::kupabin(dorv::format::write_kupabin({{}, {{"KVU_1x4", 8}}, {}}));
  EXPECT_ERROR_CONTAINS(dorv::hw_context(dev, container.get_uuid(), dorv::hw_context::shared), "is not registered");
  id = dev.register_kupabin(container);
  EXPECT_EQ(id, container.get_uuid());
  ctx = dorv::hw_context(dev, id, dorv::qos_type{{"gops", 10}});
  EXPECT_EQ(ctx.get_uuid(), id);
  EXPECT_EQ(t::current_qos(ctx).at("gops"), 10u);
  dorv::kernel k(ctx, "KVU_1x4");
  EXPECT_EQ(k.get_name(), "KVU_1x4");
  // The kernel has 8 arguments, so 7 is the last valid index and 8 the first one refused.
  EXPECT_EQ(k.group_id(7), 7);
  EXPECT_ERROR_CONTAINS(k.group_id(8), "out of range");
  EXPECT_THROW(k.group_id(-1), dorv::error);
  EXPECT_ERROR_CONTAINS(dorv::kernel(ctx, "vadd"), "kernel 'vadd' not found");
  EXPECT_THROW(dorv::ext::kernel(ctx, "vadd"), dorv::error);
  // After a reset there is one device, so index 0 exists and index 1 does not.
  EXPECT_ERROR_CONTAINS(dorv::device(1), "no NPU at device index 1");
  EXPECT_THROW(dorv::hw_context(dorv::device(), id), dorv::error);
  EXPECT_THROW(dorv::hw_context(dev, dorv::uuid(), dorv::hw_context::shared), dorv::error);
}

TEST_F(Device, DevicesOfOneIndexShareRegistrations) {
  dorv::device first(0);
  dorv::device second(0);
  // Both handles lead to one device object, which is why a container registered through the first
  // is known to the second.
  EXPECT_EQ(static_cast<void*>(first), static_cast<void*>(second));
  container = dorv::kupabin(dorv::format::write_kupabin({{}, {{"k", 1}}, {}}));
  first.register_kupabin(container);
  EXPECT_NO_THROW(dorv::hw_context(second, container.get_uuid()));
  t::set_device_count(2);
  dorv::device other(1);
  // Registrations belong to one device: the container known to device 0 is not known to device 1.
  EXPECT_THROW(dorv::hw_context(other, container.get_uuid()), dorv::error);
}

TEST_F(Device, AddConfigMakesElfKernelsAvailableOnce) {
  dev = dorv::device(0);
  // Made without a container, so the context knows no kernels until an ELF is added.
  ctx = dorv::hw_context(dev, dorv::qos_type{}, dorv::hw_context::shared);
  EXPECT_THROW(dorv::ext::kernel(ctx, "KVU"), dorv::error);
  const auto bytes = dorv::format::write_control_elf({{"KVU"}, {9, 9}});
  // Built from an iterator range, so zero bytes inside the ELF stay part of the string.
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  dorv::elf code(stream);
  ctx.add_config(code);
  dorv::kernel stored = dorv::ext::kernel(ctx, "KVU");  // kept as its base
  dorv::run r(stored);
  EXPECT_EQ(r.get_kernel().get_name(), "KVU");

  // Same kernel name again, from other bytes.
  const auto clash = dorv::format::write_control_elf({{"other", "KVU"}, {}});
  dorv::elf again(clash.data(), clash.size());
  EXPECT_ERROR_CONTAINS(ctx.add_config(again), "kernel already exists");
  EXPECT_THROW(dorv::ext::kernel(ctx, "other"), dorv::error) << "a refused ELF adds nothing";
  EXPECT_EQ(t::kernel_names(ctx), std::vector<std::string>{"KVU"});
  EXPECT_THROW(ctx.add_config(dorv::elf()), dorv::error);
}

TEST_F(Device, ElfIsReadFromMemoryPathAndStreamAndCopiesTheBytes) {
  auto bytes = dorv::format::write_control_elf({{"a", "b"}, {1}});
  dorv::elf from_memory(bytes.data(), bytes.size());
  // Wipes the source after construction; the names can still be read only if the ELF keeps its own
  // copy.
  std::fill(bytes.begin(), bytes.end(), 0);
  EXPECT_EQ(from_memory.get_kernel_names(), (std::vector<std::string>{"a", "b"}));

  const auto good = dorv::format::write_control_elf({{"c"}, {}});
  char path[] = "/tmp/dorv_elf_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, good.data(), good.size()), static_cast<ssize_t>(good.size()));
  close(fd);
  dorv::elf from_path{std::string(path)};
  std::remove(path);
  EXPECT_EQ(from_path.get_kernel_names(), std::vector<std::string>{"c"});
  EXPECT_ERROR_CONTAINS(dorv::elf(std::string("/nonexistent/k.elf")), "/nonexistent/k.elf");
  std::istringstream junk("this is not a control-code ELF file");
  EXPECT_ERROR_CONTAINS(dorv::elf{junk}, "bad magic");
}

TEST_F(Device, ModuleKernelGivesItsControlCodeToTheHostKernel) {
  open();
  std::vector<std::uint8_t> seen;
  // The lambda fills a local by reference when the run executes, which happens inside wait2 below,
  // so seen stays empty until then.
  t::register_kernel("KVU_1x4", [&](t::kernel_call& c) { seen = c.control_code(); });
  // The ELF names no kernels. The name and argument count come from the container, and only the
  // control code comes from the module.
  const auto bytes = dorv::format::write_control_elf({{}, {0xC0, 0xDE}});
  std::istringstream stream(std::string(bytes.begin(), bytes.end()));
  dorv::module mod{dorv::elf(stream)};
  dorv::ext::kernel k(ctx, mod, "KVU_1x4");
  EXPECT_EQ(k.group_id(3), 3);  // argument count still comes from the container
  dorv::run r(k);
  r.start();
  r.wait2(0ms);
  EXPECT_EQ(seen, (std::vector<std::uint8_t>{0xC0, 0xDE}));
  EXPECT_ERROR_CONTAINS(dorv::ext::kernel(ctx, mod, "nope"), "kernel 'nope' not found");
  EXPECT_THROW(dorv::ext::kernel(ctx, dorv::module(), "KVU_1x4"), dorv::error);
}

TEST_F(Device, QosUpdatesAreLoggedAndRefusedKeysNamed) {
  open();
  t::reject_qos_key("perf_pref");
  ctx.update_qos({{"gops", 15}});
  // One refused key turns the whole update down: gops must not become 2 although that key alone
  // would be accepted.
  EXPECT_ERROR_CONTAINS(ctx.update_qos({{"perf_pref", 1}, {"gops", 2}}), "perf_pref");
  ctx.update_qos({});
  const auto updates = t::calls("hw_context", "update_qos");
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[0].qos, (dorv::qos_type{{"gops", 15}}));
  // The refused update is logged too, with both keys, so a test can see what was asked for as well
  // as what took effect.
  EXPECT_EQ(updates[1].qos, (dorv::qos_type{{"gops", 2}, {"perf_pref", 1}}));
  EXPECT_TRUE(updates[2].qos.empty());
  // Still the value of the first update: the second was refused, and the empty third one removes
  // nothing.
  EXPECT_EQ(t::current_qos(ctx), (dorv::qos_type{{"gops", 15}}));
}

TEST_F(Device, ContextGivesItsDeviceCoreDumpAndHandle) {
  open();
  EXPECT_EQ(static_cast<void*>(ctx.get_device()), static_cast<void*>(dev));
  EXPECT_TRUE(ctx.get_qte_coredump().empty());
  t::set_coredump({1, 2, 3});
  EXPECT_EQ(ctx.get_qte_coredump(), (std::vector<std::uint8_t>{1, 2, 3}));
  dorv::hw_context copy = ctx;
  EXPECT_EQ(copy.native_handle(), ctx.native_handle());
  EXPECT_NE(ctx.native_handle(), nullptr);
  EXPECT_EQ(dorv::hw_context().native_handle(), nullptr);
  // Profiling reads the first pointer stored in the handle as the context's id.
  void* first_pointer = nullptr;
  // This ties down the layout of the handle: a member or a virtual function placed ahead of the
  // implementation pointer would change the bytes read here.
  std::memcpy(&first_pointer, static_cast<const void*>(&ctx), sizeof first_pointer);
  EXPECT_EQ(first_pointer, ctx.native_handle());
}

// ---------------------------------------------------------------- runs and runlists

TEST_F(Device, RunArgumentsAreTakenAtStartAndValuesKeepTheirBytes) {
  open();
  std::vector<std::uint64_t> seen;
  // Each execution adds three values, so seen[0] to seen[2] belong to the first run and seen[3] to
  // seen[5] to the second.
  t::register_kernel("KVU_1x4", [&](t::kernel_call& c) {
    seen.push_back(c.scalar(0));
    seen.push_back(c.scalar(6));
    seen.push_back(c.arg(1).address);
  });
  dorv::kernel k(ctx, "KVU_1x4");
  dorv::ext::bo first(dev, 64), second(dev, 64);
  dorv::run r(k);
  r.set_arg_at_index(0, std::uint64_t{1});
  r.set_arg_at_index(6, std::uint32_t{0x1234});
  r.set_arg_at_index(1, first);
  r.start();
  // The run is queued but has not executed yet, as that happens in the wait. The first execution
  // must still see the first buffer, so start() has to take its own copy of the arguments.
  r.set_arg_at_index(1, second);  // after start: the next run sees it
  r.wait2(0ms);
  r.start();
  r.wait2();
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen[0], 1u);
  EXPECT_EQ(seen[1], 0x1234u);
  EXPECT_EQ(seen[2], first.address());
  EXPECT_EQ(seen[5], second.address());
  const auto binds = t::calls("run", "set_arg");
  // Three bindings before the first start and one after it.
  ASSERT_EQ(binds.size(), 4u);
  // The value keeps the four bytes of its type, lowest first, and is not widened in the log;
  // scalar(6) widens it when the kernel reads it.
  EXPECT_EQ(binds[1].bytes, (std::vector<std::uint8_t>{0x34, 0x12, 0, 0}));
  EXPECT_EQ(binds[2].target, t::id_of(first));
}

TEST_F(Device, RunKeepsItsBufferArgumentAliveAfterTheViewIsDropped) {
  open();
  std::uint8_t seen = 0;
  t::register_kernel("vadd", [&](t::kernel_call& c) { seen = c.buffer(2)[0]; });
  // The kernel handle is a temporary, so the run must also keep its kernel alive.
  dorv::run r{dorv::kernel(ctx, "vadd")};
  {
    dorv::ext::bo parent(dev, 4096);
    parent.map<std::uint8_t*>()[100] = 77;
    // The view is a temporary and parent ends with this block. From then on the run's argument
    // table holds the only reference, through the view to the root memory.
    r.set_arg_at_index(2, dorv::bo(parent, 16, 100));
  }
  r.start();
  r.wait2(0ms);
  EXPECT_EQ(seen, 77);
}

TEST_F(Device, StartedWorkRunsOnlyWhenWaitedForAndInStartOrder) {
  open();
  std::vector<std::uint64_t> order;
  t::register_kernel("vadd", [&](t::kernel_call& c) { order.push_back(c.scalar(0)); });
  dorv::kernel k(ctx, "vadd");
  dorv::run a(k), b(k);
  a.set_arg_at_index(0, std::uint8_t{1});
  b.set_arg_at_index(0, std::uint8_t{2});
  a.start();
  b.start();
  EXPECT_TRUE(order.empty()) << "nothing reaches the device before a wait";
  EXPECT_EQ(a.get_state(), dorv::run::state::queued);
  // Waiting for b executes the queue from its front until b is done, so a runs as well without
  // having been waited for.
  b.wait2(0ms);  // a was submitted first, so it runs first
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(a.get_state(), dorv::run::state::completed);
  // A run that has finished returns its result again and is not executed a second time, so the
  // order list keeps its two entries.
  EXPECT_EQ(a.wait2(0ms), dorv::run::state::completed);
  EXPECT_EQ(order.size(), 2u);
}

TEST_F(Device, RunlistRunsItsRunsInOrderWithArgumentsOfExecuteTime) {
  open();
  std::vector<std::uint64_t> order;
  t::register_kernel("vadd", [&](t::kernel_call& c) { order.push_back(c.scalar(0)); });
  dorv::kernel k(ctx, "vadd");
  std::vector<dorv::run> runs;
  for (int i = 0; i < 4; ++i) {
    runs.emplace_back(k);
    // The runs carry 10, 11, 12 and 13, so the order list shows both which run executed and which
    // argument it saw.
    runs.back().set_arg_at_index(0, std::uint32_t(10 + i));
  }
  dorv::runlist slot0(ctx), slot1(ctx);
  for (auto& r : runs) slot0.add(r);
  slot1.add(runs[3]);  // one run in two lists
  slot1.add(runs[0]);
  EXPECT_EQ(slot0.size(), 4u);
  runs[2].set_arg_at_index(0, std::uint32_t(99));  // before execute: taken
  slot0.execute();
  runs[1].set_arg_at_index(0, std::uint32_t(55));  // after execute: not taken
  EXPECT_EQ(slot0.wait(0ms), dorv::run::state::completed);
  // The third value is 99 because it was bound before execute(). The second is still 11 because 55
  // came after it.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{10, 11, 99, 13}));
  order.clear();
  slot1.execute();
  slot1.wait(0ms);
  // Follows the order in which the runs were added to slot1, not the order in which they were
  // created.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{13, 10}));

  // A run made on another context does not belong in this list.
  dorv::hw_context other(dev, id);
  dorv::run foreign{dorv::kernel(other, "vadd")};
  EXPECT_ERROR_CONTAINS(slot0.add(foreign), "another hardware context");
}

TEST_F(Device, FailingHostKernelFailsTheWaitAndStopsTheRestOfItsRunlist) {
  open();
  std::vector<std::uint64_t> order;
  t::register_kernel("vadd", [&](t::kernel_call& c) {
    order.push_back(c.scalar(0));
    // An exception out of a host kernel must not escape as it is: it marks the job as failed, and
    // the wait reports it as a dorv::error that names the kernel.
    if (c.scalar(0) == 2) throw std::runtime_error("bad packet");
  });
  dorv::kernel k(ctx, "vadd");
  dorv::runlist list(ctx);
  std::vector<dorv::run> runs;
  for (std::uint8_t i = 1; i <= 3; ++i) {
    runs.emplace_back(k);
    runs.back().set_arg_at_index(0, i);
    list.add(runs.back());
  }
  list.execute();
  EXPECT_ERROR_CONTAINS(list.wait(0ms), "kernel 'vadd' failed: bad packet");
  // The second run was reached and failed; the third never started.
  EXPECT_EQ(order, (std::vector<std::uint64_t>{1, 2}));
  // Having failed as part of a list does not block the run: it can be started by itself, and fails
  // again because its argument is still 2.
  runs[1].start();
  EXPECT_THROW(runs[1].wait2(0ms), dorv::error);
  EXPECT_EQ(runs[1].get_state(), dorv::run::state::error);
}

TEST_F(Device, RunMisuseIsRefused) {
  open();
  dorv::kernel k(ctx, "vadd");
  dorv::run r(k);
  dorv::ext::bo buf(dev, 16);
  EXPECT_ERROR_CONTAINS(r.wait2(0ms), "not started");
  // The kernel takes 3 arguments, so 3 is the first index out of range.
  EXPECT_ERROR_CONTAINS(r.set_arg_at_index(3, buf), "out of range");
  EXPECT_THROW(r.set_arg_at_index(-1, buf), dorv::error);
  EXPECT_ERROR_CONTAINS(r.set_arg_at_index(0, dorv::bo()), "empty bo");
  EXPECT_THROW(r.set_arg_at_index(0, nullptr, 4), dorv::error);
  r.start();
  // Nothing has executed yet, but a started run counts as in flight until its work is finished;
  // after the wait it may be started again.
  EXPECT_ERROR_CONTAINS(r.start(), "already in flight");
  r.wait2(0ms);
  EXPECT_NO_THROW(r.start());
  dorv::run empty;
  EXPECT_ERROR_CONTAINS(empty.start(), "empty run");
  dorv::runlist list(ctx);
  EXPECT_ERROR_CONTAINS(list.wait(0ms), "not executed");
  // Index 1 exists only once the count is raised, and a second device is needed to have a buffer
  // that belongs elsewhere.
  t::set_device_count(2);
  dorv::ext::bo elsewhere(dorv::device(1), 16);
  EXPECT_ERROR_CONTAINS(r.set_arg_at_index(0, elsewhere), "another device");
}

TEST_F(Device, RunWithoutHostKernelCompletesWithoutTouchingMemory) {
  open();
  dorv::ext::bo buf(dev, 16);
  dorv::run r{dorv::kernel(ctx, "KVU_1x4")};
  r.set_arg_at_index(3, buf);
  r.start();
  EXPECT_EQ(r.wait2(0ms), dorv::run::state::completed);
  // The execution is logged apart from the start, so a test can tell that the device got to the
  // run even though no host kernel was there.
  EXPECT_EQ(t::calls("run", "execute").size(), 1u);
}

TEST_F(Device, HostKernelFindsBuffersByDeviceAddress) {
  open();
  // A raw transaction kernel: argument 3 holds offset + device address of a buffer.
  t::register_kernel("KVU_1x4", [](t::kernel_call& c) {
    // Takes off the constant that was added when the argument was bound, which leaves the buffer's
    // plain device address.
    const std::uint64_t addr = c.scalar(3) - 0x80000000ull;
    // The address need not be the start of a buffer: 8 bytes in, the look-up still finds the
    // buffer and returns memory from that point, so bytes[0] is byte 8.
    auto bytes = c.at_address(addr + 8, 4);
    bytes[0] = 0x5A;
  });
  dorv::ext::bo buf(dev, 4096);
  dorv::run r{dorv::kernel(ctx, "KVU_1x4")};
  r.set_arg_at_index(3, std::uint64_t{0x80000000ull + buf.address()});
  r.start();
  r.wait2(0ms);
  EXPECT_EQ(buf.map<std::uint8_t*>()[8], 0x5A);

  // Replaces the kernel of the same name. Its request ends at 4090 + 8 = 4098, past the 4096
  // bytes; the error is thrown inside the kernel and reaches the caller through the wait.
  t::register_kernel("KVU_1x4", [&](t::kernel_call& c) { c.at_address(buf.address() + 4090, 8); });
  r.start();
  EXPECT_ERROR_CONTAINS(r.wait2(0ms), "no buffer object holds 8 bytes");
}

TEST_F(Device, ConcurrentRunsFromSeveralThreadsAllComplete) {
  t::register_kernel("vadd", vadd);
  open();
  dorv::kernel k(ctx, "vadd");
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int th = 0; th < 4; ++th) {
    // th is captured by value because the loop goes on changing it. The rest is shared by
    // reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, th] {
      for (int i = 0; i < 50; ++i) {
        dorv::ext::bo a(dev, 64), b(dev, 64), out(dev, 64);
        a.map<std::int32_t*>()[0] = th;
        b.map<std::int32_t*>()[0] = i;
        // The threads share one device queue, so a wait in one of them may execute work that
        // another started. Each thread must still find its own result.
        run_on(k, a, b, out);
        right += out.map<std::int32_t*>()[0] == th + i;
      }
    });
  }
  for (auto& th : threads) th.join();
  // 4 threads with 50 sums each.
  EXPECT_EQ(right.load(), 200);
}

// ---------------------------------------------------------------- failure injection

TEST_F(Device, InjectedFailuresThrowAtTheirPointThenPass) {
  open();
  t::register_kernel("vadd", [](t::kernel_call&) {});
  // Both files are built before any failure is armed, so each case does only the call it is about.
  const auto elf_bytes = dorv::format::write_control_elf({{"fresh"}, {}});
  const auto kupabin_bytes = dorv::format::write_kupabin({{}, {{"x", 1}}, {}});
  dorv::kernel k(ctx, "vadd");
  dorv::ext::bo buf(dev, 16);
  struct point_case {
    t::fault point;
    std::function<void()> call;
  };
  dorv::run started(k);
  dorv::runlist executed(ctx);
  executed.add(started);
  // Each case pairs a failure point with a call that passes through it. The braces in dorv::run{k}
  // matter: as a statement, dorv::run(k) would declare a new variable k.
  const std::vector<point_case> cases = {
      {t::fault::device_open, [] { dorv::device(0); }},
      {t::fault::kupabin_parse, [&] { dorv::kupabin{kupabin_bytes}; }},
      {t::fault::elf_parse, [&] { dorv::elf(elf_bytes.data(), elf_bytes.size()); }},
      {t::fault::kernel_create, [&] { dorv::kernel(ctx, "vadd"); }},
      {t::fault::add_config, [&] { ctx.add_config(dorv::elf(elf_bytes.data(), elf_bytes.size())); }},
      {t::fault::update_qos, [&] { ctx.update_qos({{"gops", 1}}); }},
      {t::fault::bo_create, [&] { dorv::ext::bo(dev, 16); }},
      {t::fault::sync, [&] { buf.sync(dorv::host_to_device); }},
      {t::fault::run_start, [&] { started.start(); started.wait2(0ms); }},
      {t::fault::run_wait, [&] { started.start(); started.wait2(0ms); }},
      {t::fault::runlist_execute, [&] { executed.execute(); executed.wait(0ms); }},
      {t::fault::runlist_wait, [&] { executed.execute(); executed.wait(0ms); }},
      {t::fault::coredump, [&] { ctx.get_qte_coredump(); }},
      {t::fault::hw_context_create, [&] { dorv::hw_context(dev, dorv::qos_type{}, dorv::hw_context::shared); }},
      {t::fault::run_create, [&] { dorv::run{k}; }},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    t::inject_failure(cases[i].point, "injected #" + std::to_string(i));
    EXPECT_ERROR_CONTAINS(cases[i].call(), "injected #" + std::to_string(i));
    // Repeating the call also shows that a failure leaves nothing half done. A refused add_config
    // must not have stored "fresh", or the repeat would clash with it, and after a failed wait the
    // run or list must accept being started again.
    EXPECT_NO_THROW(cases[i].call()) << "case " << i << " should fail once only";
  }
}

TEST_F(Device, InjectionCanSkipCallsAndRepeat) {
  // Twice, after skipping one call: the first open passes, the second and third fail, the fourth
  // passes. The empty message brings up the default text, which names the point.
  t::inject_failure(t::fault::device_open, "", 2, 1);
  EXPECT_NO_THROW(dorv::device(0));
  EXPECT_ERROR_CONTAINS(dorv::device(0), "injected failure: device open");
  EXPECT_THROW(dorv::device(0), dorv::error);
  EXPECT_NO_THROW(dorv::device(0));
  t::inject_failure(t::fault::device_open);
  // The failure is still due when it is cleared, so the next open must pass.
  t::clear_failures();
  EXPECT_NO_THROW(dorv::device(0));
}

TEST_F(Device, InjectedWaitStatusIsReturnedInsteadOfTheResult) {
  open();
  dorv::run r{dorv::kernel(ctx, "vadd")};
  t::set_wait_status(dorv::run::state::timeout);
  r.start();
  EXPECT_EQ(r.wait2(0ms), dorv::run::state::timeout);
  // The run can be started again after the injected timeout, so it is not left in flight. The
  // status was used up by the first wait, and this one returns the real result.
  r.start();
  EXPECT_EQ(r.wait2(0ms), dorv::run::state::completed);
}

// ---------------------------------------------------------------- log, reset, probe

TEST_F(Device, CallLogRecordsSyncDirectionAndRangeInOrder) {
  open();
  dorv::ext::bo buf(dev, 8192);
  // Drops the records made by open() and by creating the buffer, so that log[0] is the first sync.
  t::clear_calls();
  buf.sync(dorv::host_to_device, 100, 4096);
  buf.write("abc", 3, 10);
  buf.sync(dorv::device_to_host);
  const auto log = t::calls();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].method, "sync");
  EXPECT_EQ(log[0].direction, 0);
  EXPECT_EQ(log[0].size, 100u);
  EXPECT_EQ(log[0].offset, 4096u);
  EXPECT_EQ(log[0].address, buf.address());
  EXPECT_EQ(log[1].method, "write");
  EXPECT_EQ(log[2].direction, 1);
  // A sync without a range is recorded with the size it covers, here the whole buffer.
  EXPECT_EQ(log[2].size, 8192u);
  EXPECT_EQ(log[2].object, t::id_of(buf));

  t::set_call_log(false);
  buf.sync(dorv::host_to_device);
  // Switching the log off stops new records but keeps the three already there.
  EXPECT_EQ(t::calls().size(), 3u);
  t::set_call_log(true);
  buf.sync(dorv::host_to_device);
  EXPECT_EQ(t::calls().size(), 4u);
  // Clearing the log, as a test does before the calls it reads, switches it on.
  t::set_call_log(false);
  t::clear_calls();
  buf.sync(dorv::host_to_device);
  EXPECT_EQ(t::calls().size(), 1u);
}

// In a process of its own (the call log's default is what a fresh process has): a host that
// serves requests on the device without touching the log's controls keeps no record of its
// calls, so its memory does not grow with them. A test that clears the log reads what follows.
TEST(EnvDeviceCallLog, AHostThatNeverTouchesTheLogKeepsNoRecordOfItsCalls) {
  // A plain TEST without the Device fixture, because the fixture's reset would switch the log on
  // before the first request.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("dorv_env_call_log");
  t::register_kernel("vadd", vadd);
  dorv::device dev(0);
  dorv::kupabin container(dorv::format::write_kupabin({{}, {{"vadd", 3}}, {1}}));
  dorv::hw_context ctx(dev, dev.register_kupabin(container), dorv::hw_context::shared);
  dorv::kernel k(ctx, "vadd");
  // One whole request: three new buffers, two syncs to the device and one back. The sum of x and x
  // read from the output must be 2x.
  const auto request = [&](std::int32_t x) {
    dorv::ext::bo a(dev, 64), b(dev, 64), out(dev, 64);
    a.write(&x, 4, 0);
    b.write(&x, 4, 0);
    a.sync(dorv::host_to_device);
    b.sync(dorv::host_to_device);
    run_on(k, a, b, out);
    out.sync(dorv::device_to_host);
    std::int32_t sum = 0;
    out.read(&sum, 4, 0);
    return sum == 2 * x;
  };
  for (std::int32_t i = 0; i < 500; ++i) ASSERT_TRUE(request(i));
  // Reading the log does not switch it on, so this check leaves the state as it found it;
  // clear_calls() on the next line does switch it on.
  EXPECT_TRUE(t::calls().empty());
  t::clear_calls();
  ASSERT_TRUE(request(7));
  EXPECT_EQ(t::calls("run", "start").size(), 1u);
  // Two syncs for the inputs and one for the output, all from the single request made after the
  // clear.
  EXPECT_EQ(t::calls("bo", "sync").size(), 3u);
}

TEST_F(Device, ResetForgetsKernelsRegistrationsAndSettings) {
  t::register_kernel("vadd", vadd);
  t::set_memory_mode(t::memory_mode::strict);
  open();
  dorv::run pending{dorv::kernel(ctx, "vadd")};
  // Left in the queue on purpose, so that the reset finds work that has not executed.
  pending.start();
  t::reset();
  EXPECT_EQ(t::get_memory_mode(), t::memory_mode::coherent);
  EXPECT_TRUE(t::calls().empty());
  // False means that there was nothing to remove: the reset has already dropped the kernel.
  EXPECT_FALSE(t::remove_kernel("vadd"));
  // The run still holds its job, which the reset marked as failed, so the wait ends with that
  // error instead of waiting for a queue that is gone.
  EXPECT_ERROR_CONTAINS(pending.wait2(0ms), "device was reset");
  dorv::device fresh(0);
  // dev still holds the old device object, so the new one cannot have been given the same address,
  // and the comparison is meaningful.
  EXPECT_NE(static_cast<void*>(fresh), static_cast<void*>(dev));
  // The container was registered with the old device; the new one starts without registrations.
  EXPECT_THROW(dorv::hw_context(fresh, id), dorv::error);
  EXPECT_NO_THROW(dorv::ext::bo(dev, 16)) << "old handles stay usable";
}

TEST(DeviceLibrary, IsFoundByItsNameAndExportsTheVersionFeatureProbe) {
  // The runtimes probe the library by file name, with the platform's look-up of a loaded
  // library; the loaded one must answer. (A bare dlopen with RTLD_NOLOAD searches from the
  // caller's object, which a sanitizer's interceptor changes.)
  platform::os::DynLib lib = platform::os::DynLib::open_loaded("libdorv_coreutil.so");
  // Checked before the symbol look-up, so that a library that was not found is reported with the
  // loader's own message.
  ASSERT_TRUE(lib.valid()) << platform::os::last_dynlib_error();
  // The symbol is looked up by its plain exported name, so the function must keep C linkage and
  // this signature.
  auto probe = lib.function<int (*)()>("dorvVersionFeature");
  ASSERT_NE(probe, nullptr);
  EXPECT_EQ(probe(), 1);
  lib.close();
}

}  // namespace
