// The backend factory, external hardware contexts and host buffers.

#include "backend/backend_factory.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "backend/context_manager.h"
#include "backend/cpu/cpu_backend.h"
#include "backend/cpu/cpu_context.h"
#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_backend.h"
#include "backend/dorv/dorv_context.h"
#include "backend/x86sim/x86sim_backend.h"
#include "backend/x86sim/x86sim_context.h"
#include "brelan_test/env_suite.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"
#include "support/test_files.h"

namespace {

using namespace nimort;
using nimort::testing::AlignedBlock;
using nimort::testing::FakeAlloc;
using nimort::testing::FakeContext;
using nimort::testing::LogCapture;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;

// Clears the dorv test runtime around each test, because HostBuffers counts its recorded calls: it
// expects no device open at first and exactly one bo later, which calls left by an earlier test
// would spoil.
class Factory : public ::testing::Test {
 protected:
  void SetUp() override { dorv::testing::reset(); }
  void TearDown() override { dorv::testing::reset(); }
};

// A null allocator makes the factory supply one, while a given allocator is kept, as the pointer
// comparisons show. The casts are needed because createBackend returns the Backend interface.
TEST_F(Factory, BackendPerKind) {
  LogCapture logs;
  std::shared_ptr<IContext> npu = std::make_shared<DORVContext>("lib", QosMap{}, nullptr);
  std::shared_ptr<Backend> dorv_backend = createBackend(BackendKind::DORV, npu, nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<DORVBackend>(dorv_backend), nullptr);
  EXPECT_EQ(dorv_backend->allocator()->kind(), BackendKind::DORV);
  EXPECT_EQ(dorv_backend->context(), npu);
  std::shared_ptr<IAlloc> given = createAllocator(npu);
  EXPECT_EQ(createBackend(BackendKind::DORV, npu, given)->allocator(), given);

  std::shared_ptr<IContext> cpu = std::make_shared<CpuContext>(nullptr);
  EXPECT_NE(std::dynamic_pointer_cast<CpuBackend>(createBackend(BackendKind::CPU, cpu, nullptr)), nullptr);
  auto cpu_alloc = std::make_shared<FakeAlloc>(BackendKind::CPU);
  EXPECT_EQ(createBackend(BackendKind::CPU, cpu, cpu_alloc)->allocator(), cpu_alloc);

  std::shared_ptr<IContext> sim = std::make_shared<X86simContext>();
  EXPECT_NE(std::dynamic_pointer_cast<X86simBackend>(createBackend(BackendKind::X86SIM, sim, nullptr)), nullptr);
  // Two creations each for DORV and CPU, without and with an allocator, and one for X86SIM. The
  // counts are read before the refused creations below, so those cannot change them.
  EXPECT_EQ(logs.count(spdlog::level::debug, "Creating DORV backend"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Creating CPU backend"), 2u);
  EXPECT_EQ(logs.count(spdlog::level::debug, "Creating X86SIM backend"), 1u);

  // The constructors' refusals pass through.
  EXPECT_EQ(thrown_message([&] { createBackend(BackendKind::CPU, npu, nullptr); }), "CpuBackend requires CpuContext");
  EXPECT_EQ(thrown_message([&] { createBackend(BackendKind::DORV, cpu, nullptr); }),
            "DORVBackend requires NPU device context");
}

// Kinds 2, 3 and 5 have names but no backend in this build, and 9 names no kind. The context is a
// valid one, so the kind alone causes the refusal.
TEST_F(Factory, BackendRefusals) {
  std::shared_ptr<IContext> cpu = std::make_shared<CpuContext>(nullptr);
  const std::pair<uint32_t, const char*> cases[] = {
      {2, "CORVEL backend not built (NIMORT_ENABLE_CORVEL_BACKEND=OFF)"},
      {3, "QTESIM backend not built on this platform"},
      {5, "TVG backend not built (NIMORT_ENABLE_TVG_BACKEND=OFF)"},
      {9, "Unknown backend kind: UNKNOWN"},
  };
  for (const auto& [kind, text] : cases) {
    // The init capture is needed because a lambda cannot capture a structured binding by name
    // before C++20.
    EXPECT_EQ(thrown_message([&, kind = kind] { createBackend(static_cast<BackendKind>(kind), cpu, nullptr); }), text);
  }
  // Kind and context are both bad here and the message is about the context, so the null check
  // comes first.
  EXPECT_EQ(thrown_message([] { createBackend(static_cast<BackendKind>(9), nullptr, nullptr); }),
            "Context must not be null for backend creation");
  EXPECT_EQ(thrown_message([] { createBackend(BackendKind::CPU, nullptr, nullptr); }),
            "Context must not be null for backend creation");
}

// Wrapped contexts are found by the address of the host's hardware context: the same address gives
// the same IContext while one is alive, and another address gives another, although both hosts use
// device 0.
TEST_F(Factory, ExternalContextsSharedPerHardwareContext) {
  dorv::hw_context host(dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared);
  dorv::hw_context other_host(dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared);
  // The handle passed to WrapExternalContext points at this variable, which in turn holds the
  // address of the hw_context, so there are two steps from handle to context.
  const uint64_t address = reinterpret_cast<uintptr_t>(&host);
  const uint64_t other_address = reinterpret_cast<uintptr_t>(&other_host);

  std::shared_ptr<IContext> wrapped = WrapExternalContext(BackendKind::DORV, &address);
  EXPECT_TRUE(wrapped->is_external());
  EXPECT_EQ(wrapped->hw_context()->native_handle(), host.native_handle());  // shares the host's context
  EXPECT_EQ(WrapExternalContext(BackendKind::DORV, &address), wrapped);
  EXPECT_NE(WrapExternalContext(BackendKind::DORV, &other_address), wrapped);

  // A kernel the host configured is runnable through the wrapped context.
  const std::vector<char> elf = dorv::format::write_control_elf({{"vadd"}, {}});
  host.add_config(dorv::elf(elf.data(), elf.size()));
  std::shared_ptr<Backend> backend = createBackend(BackendKind::DORV, wrapped, nullptr);
  backend->init_kernel("vadd");

  std::weak_ptr<IContext> old = wrapped;
  wrapped.reset();
  // The backend holds a reference to the context too, so both must go before the weak pointer can
  // expire.
  backend.reset();
  EXPECT_TRUE(old.expired());  // the store holds no reference
  EXPECT_NE(WrapExternalContext(BackendKind::DORV, &address), nullptr);
}

TEST_F(Factory, ExternalContextRefusals) {
  // No hardware context lives at 0x1234, so the refusals by kind must come before the address is
  // followed.
  const uint64_t address = 0x1234;
  const std::pair<uint32_t, const char*> cases[] = {
      {1, "WrapExternalContext: CPU backend does not support external context wrapping"},
      {2, "WrapExternalContext: CORVEL backend does not support external context wrapping"},
      {3,
       "WrapExternalContext: QTESIM backend does not support external context wrapping (construct a fresh context "
       "per runner instead)"},
      {4,
       "WrapExternalContext: X86SIM backend does not support external context wrapping (construct a fresh context "
       "per runner instead)"},
      {5,
       "WrapExternalContext: TVG backend does not support external context wrapping (construct a fresh context per "
       "runner instead)"},
      {9, "WrapExternalContext: unknown backend kind (raw value 9)"},
  };
  for (const auto& [kind, text] : cases) {
    // Plain texts, without the source location.
    EXPECT_EQ(thrown_text([&, kind = kind] { WrapExternalContext(static_cast<BackendKind>(kind), &address); }), text);
  }
  // A null handle is reported for DORV and also for TVG, which cannot be wrapped at all, so the
  // handle is checked before the kind.
  EXPECT_THROW(WrapExternalContext(BackendKind::DORV, nullptr), std::invalid_argument);
  EXPECT_EQ(thrown_text([] { WrapExternalContext(BackendKind::DORV, nullptr); }),
            "WrapExternalContext: handle must not be null (backend=DORV)");
  EXPECT_EQ(thrown_text([] { WrapExternalContext(BackendKind::TVG, nullptr); }),
            "WrapExternalContext: handle must not be null (backend=TVG)");
  // A handle that holds a null address would be dereferenced.
  const uint64_t null_address = 0;
  // The handle itself is not null here, so it passes the first check and meets a second one with
  // its own message.
  EXPECT_THROW(WrapExternalContext(BackendKind::DORV, &null_address), std::invalid_argument);
  EXPECT_EQ(thrown_text([&] { WrapExternalContext(BackendKind::DORV, &null_address); }),
            "WrapExternalContext: hardware context address must not be null (backend=DORV)");
}

// bind_host_buffer checks size and pointer first, then needs a context with an NPU device, then
// wraps the caller's memory without copying it. The steps below follow that order.
TEST_F(Factory, HostBuffers) {
  // Pairs of address and size, each breaking one rule: a zero size, a null pointer, and 0x1001 =
  // 4097, one byte past a page boundary.
  const std::pair<uintptr_t, uint64_t> refused_args[] = {{0x1000, 0}, {0, 8}, {0x1001, 8}};
  const char* const texts[] = {"bind_host_buffer: size must be greater than zero",
                               "bind_host_buffer: host_ptr must not be null",
                               "bind_host_buffer: host_ptr (4097) is not 4096-byte (4K) aligned"};
  for (size_t i = 0; i < 3; ++i) {
    const auto [address, size] = refused_args[i];
    EXPECT_EQ(thrown_message([size = size, address = address] {
                bind_host_buffer(size, reinterpret_cast<void*>(address), nullptr);
              }),
              texts[i]);
  }
  EXPECT_TRUE(dorv::testing::calls("device", "open").empty());  // refused before any context
  // 0x1000 with size 1 passes this function's checks; the fake context has no device to
  // wrap it on, which the allocator reports.
  EXPECT_EQ(thrown_message([] {
              bind_host_buffer(1, reinterpret_cast<void*>(0x1000), std::make_shared<FakeContext>(DeviceKind::NPU));
            }),
            "Device is not available from context");
  EXPECT_EQ(thrown_message(
                [] { bind_host_buffer(4096, reinterpret_cast<void*>(0x1000), std::make_shared<CpuContext>(nullptr)); }),
            "DORVAllocator requires NPU device context");

  AlignedBlock block(8192);
  block.bytes[5] = 55;
  // A null context makes the call find its own, on device 0 as the recorded open shows. The size
  // covers one page and 904 bytes of the next; size() stays 5000 and is not rounded up to 8192.
  std::shared_ptr<IBuffer> buffer = bind_host_buffer(5000, block.bytes, nullptr);  // no multiple of 4096 needed
  EXPECT_EQ(buffer->kind(), DeviceKind::NPU);
  EXPECT_EQ(buffer->size(), 5000u);
  // The same pointer comes back, so the block must outlive the buffer, which the declaration order
  // here ensures.
  EXPECT_EQ(buffer->data(), block.bytes);
  const auto user = dorv::testing::calls("bo", "create");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].name, "user");
  EXPECT_EQ(dorv::testing::calls("device", "open").at(0).index, 0);
  EXPECT_EQ(dorv::testing::calls("hw_context", "create").size(), 1u);  // the DORV context of id 0
}

// NIMORT_DISABLE_WEAKSTORE=1 in this process.
TEST(EnvBackendWeakStoreOff, EveryWrapMakesAContext) {
  // The setting must hold for the whole process, so the test runs only under its own environment
  // entry.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_backend_weakstore_off");
  // There is no fixture here, so the test resets the runtime itself. The inner block destroys host
  // and both contexts before the second reset.
  dorv::testing::reset();
  {
    dorv::hw_context host(dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared);
    const uint64_t address = reinterpret_cast<uintptr_t>(&host);
    std::shared_ptr<IContext> first = WrapExternalContext(BackendKind::DORV, &address);
    std::shared_ptr<IContext> second = WrapExternalContext(BackendKind::DORV, &address);
    // With the store off, two wraps of one address give two objects, though both still lead to the
    // host's single hardware context.
    EXPECT_NE(first, second);
    EXPECT_EQ(first->hw_context()->native_handle(), second->hw_context()->native_handle());
  }
  dorv::testing::reset();
}

}  // namespace
