// The CPU backend: op registry, the "add_bf16" op against a reference loop, buffers,
// allocator, context and backend with their refusals.

#include "backend/cpu/cpu_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include "backend/backend_factory.h"
#include "backend/context_manager.h"
#include "backend/cpu/cpu_allocator.h"
#include "backend/cpu/cpu_buffer.h"
#include "backend/cpu/cpu_context.h"
#include "backend/cpu/cpu_ops_registry.h"
#include "backend/device_store.h"
#include "cpu_builtin_ops/add_bf16_cpu.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"

namespace {

using namespace nimort;
using nimort::testing::FakeAlloc;
using nimort::testing::FakeContext;
using nimort::testing::HostBuffer;
using nimort::testing::LogCapture;
using nimort::testing::record_at;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;

// Widen both to single precision, add there, keep the upper 16 bits of the sum.
uint16_t reference_add_bf16(uint16_t a, uint16_t b) {
  // A bf16 value is the upper half of a single-precision number, so the shift widens it without
  // loss: 0x3F80 becomes 0x3F800000, which is 1.0.
  const uint32_t wa = uint32_t{a} << 16;
  const uint32_t wb = uint32_t{b} << 16;
  float fa;
  float fb;
  // memcpy carries the bit pattern over without breaking the aliasing rules, as a pointer cast
  // would.
  std::memcpy(&fa, &wa, 4);
  std::memcpy(&fb, &wb, 4);
  const float sum = fa + fb;
  uint32_t bits;
  std::memcpy(&bits, &sum, 4);
  // Cutting off the lower 16 bits truncates the sum; no rounding step comes before it.
  return static_cast<uint16_t>(bits >> 16);
}

// A CPU backend made the way a runner makes it, with its four "add_bf16" arguments.
class AddBf16 : public ::testing::Test {
 protected:
  void SetUp() override {
    // Context 7 comes from the CPU table of the process, so a test may be given the context of an
    // earlier one. The backend and its kernel are new for each test.
    std::shared_ptr<IContext> context = getContextForBackend(BackendKind::CPU, "", 7, {}, 0);
    ASSERT_NE(context, nullptr);
    backend = createBackend(BackendKind::CPU, context, nullptr);
    backend->init_kernel("add_bf16");
  }

  // Buffers of n elements each (count buffer of 4 bytes) bound at 0 to 3.
  void bind(const std::vector<uint16_t>& a, const std::vector<uint16_t>& b, uint32_t count, size_t out_elements) {
    std::shared_ptr<IAlloc> alloc = backend->allocator();
    in0 = alloc->allocate(a.size() * 2, BufferAccess::ReadOnly);
    in1 = alloc->allocate(b.size() * 2, BufferAccess::ReadOnly);
    out = alloc->allocate(out_elements * 2, BufferAccess::ReadWrite);
    params = alloc->allocate(4, BufferAccess::ReadOnly);
    std::memcpy(in0->data(), a.data(), a.size() * 2);
    std::memcpy(in1->data(), b.data(), b.size() * 2);
    // The filling marks what the op has not written: an untouched element reads back as 0xEEEE.
    std::memset(out->data(), 0xEE, out_elements * 2);
    // The count is passed separately from the vector lengths, so a test can ask for fewer elements
    // than the buffers hold.
    std::memcpy(params->data(), &count, 4);
    const std::shared_ptr<IBuffer>* all[] = {&in0, &in1, &out, &params};
    // The record carries the argument index by which setup_runs places the buffer, so it must be
    // set before the binding. The contents are already in place here, which requires records whose
    // source type does not fill the buffer.
    for (int32_t i = 0; i < 4; ++i) (*all[i])->set_info(record_at(i));
    backend->setup_runs({in0, in1, out, params});
  }

  std::vector<uint16_t> output() const {
    std::vector<uint16_t> values(out->size() / 2);
    std::memcpy(values.data(), out->data(), out->size());
    return values;
  }

  std::shared_ptr<Backend> backend;
  std::shared_ptr<IBuffer> in0, in1, out, params;
};

TEST_F(AddBf16, TruncatesTheSumInsteadOfRounding) {
  // 1 + 2^-9, 1 + 2^-7, 1 + 3 x 2^-9 (round-to-nearest would give 0x3F81), 3 + 1, 1 - 1.
  bind({0x3F80, 0x3F80, 0x3F80, 0x4040, 0x3F80}, {0x3B00, 0x3C00, 0x3BC0, 0x3F80, 0xBF80}, 5, 5);
  EXPECT_EQ(backend->kind(), BackendKind::CPU);
  backend->execute();
  // For sums just above 1 the last kept bit is worth 2^-7. In the third pair the addend is three
  // quarters of that bit and is dropped entirely, which gives 0x3F80. In the second it is exactly
  // one bit, which gives 0x3F81.
  EXPECT_EQ(output(), (std::vector<uint16_t>{0x3F80, 0x3F81, 0x3F80, 0x4080, 0x0000}));
}

TEST_F(AddBf16, RandomPairsMatchTheReferenceBitForBit) {
  constexpr size_t kCount = 4099;  // odd, past any vector width
  // The fixed seed gives the same pairs in each run, so a mismatch can be reproduced.
  std::mt19937 random(20240611);
  // The range covers every 16-bit pattern, so infinities, NaNs and subnormal numbers can come up
  // too, and the op has to agree with the reference on them.
  std::uniform_int_distribution<uint32_t> bits(0, 0xFFFF);
  std::vector<uint16_t> a(kCount);
  std::vector<uint16_t> b(kCount);
  for (size_t i = 0; i < kCount; ++i) {
    a[i] = static_cast<uint16_t>(bits(random));
    b[i] = static_cast<uint16_t>(bits(random));
  }
  bind(a, b, kCount, kCount);
  backend->execute();
  const std::vector<uint16_t> got = output();
  size_t wrong = 0;
  for (size_t i = 0; i < kCount; ++i) {
    const uint16_t want = reference_add_bf16(a[i], b[i]);
    // The counter goes up only on a mismatch, because && stops earlier otherwise. The first five
    // are printed in detail and the rest are just counted.
    if (got[i] != want && ++wrong <= 5) ADD_FAILURE() << i << ": " << a[i] << " + " << b[i] << " gave " << got[i];
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(AddBf16, CountsZeroAndOddLeaveTheRestAlone) {
  bind({0x3F80, 0x4000, 0x4040, 0x4080, 0x40A0, 0x40C0}, {0x3F80, 0x3F80, 0x3F80, 0x3F80, 0x3F80, 0x3F80}, 0, 6);
  backend->execute();
  EXPECT_EQ(output(), std::vector<uint16_t>(6, 0xEEEE));

  uint32_t five = 5;
  // The op reads the count from the buffer during execute, so changing it in place takes effect
  // without a new binding.
  std::memcpy(params->data(), &five, 4);
  backend->execute();
  // 2, 3, 4, 5, 6 and the sixth untouched.
  EXPECT_EQ(output(), (std::vector<uint16_t>{0x4000, 0x4040, 0x4080, 0x40A0, 0x40C0, 0xEEEE}));
}

TEST_F(AddBf16, ArgumentChecksBeforeTheOpRuns) {
  // Count 3 with buffers of 6, 6 and 5 bytes.
  std::shared_ptr<IAlloc> alloc = backend->allocator();
  auto small_out = alloc->allocate(5, BufferAccess::ReadWrite);
  bind({1, 2, 3}, {1, 2, 3}, 3, 3);
  // Replaces only the output bound at index 2. Its five bytes hold two whole elements, while a
  // count of 3 needs six bytes.
  backend->set_run_arg(2, small_out);
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "add_bf16: element count 3 does not fit in tensor buffers (need 6 bytes each)");

  // Arguments at 0 and 3 only: 1 and 2 are null.
  backend->setup_runs({in0, params});
  // The list reaches up to the largest index, so it has four entries and passes the length check.
  // The gaps at 1 and 2 are then caught by the null check.
  EXPECT_EQ(thrown_message([&] { backend->execute(); }), "add_bf16: null kernel argument (in0, in1, out, count)");

  // Three arguments.
  backend->setup_runs({in0, in1, out});
  // setup_runs replaces the whole earlier binding. Only indexes 0 to 2 are left, so the list is
  // one short.
  EXPECT_EQ(thrown_message([&] { backend->execute(); }), "add_bf16: expected at least 4 kernel args with sizes");
  backend->setup_runs({});
  EXPECT_EQ(thrown_message([&] { backend->execute(); }), "add_bf16: expected at least 4 kernel args with sizes");

  // A params buffer of 3 bytes.
  auto short_params = alloc->allocate(3, BufferAccess::ReadOnly);
  bind({1}, {1}, 1, 1);
  backend->set_run_arg(3, short_params);
  EXPECT_EQ(thrown_message([&] { backend->execute(); }), "add_bf16: params buffer smaller than uint32_t count");
  // The refusal came before the op wrote anything: the filling from bind is still there.
  EXPECT_EQ(output(), std::vector<uint16_t>(1, 0xEEEE));
}

TEST(AddBf16Op, DirectCallRefusalsAndExtraArgumentsIgnored) {
  uint16_t a = 0x3F80;
  uint16_t b = 0x3F80;
  uint16_t out = 0;
  uint32_t count = 1;
  void* args[5] = {&a, &b, &out, &count, nullptr};
  add_bf16_cpu(args, 5);  // the fifth is ignored, null or not
  EXPECT_EQ(out, 0x4000);

  const std::string text = "add_bf16: expected 4 non-null args (in0, in1, out, count)";
  // Too few arguments, a null list and a null entry among the first four all share one message.
  EXPECT_EQ(thrown_message([&] { add_bf16_cpu(args, 3); }), text);
  EXPECT_EQ(thrown_message([&] { add_bf16_cpu(nullptr, 4); }), text);
  for (int i = 0; i < 4; ++i) {
    void* holed[4] = {&a, &b, &out, &count};
    // Punches one hole per round into a fresh list, so each of the four positions is checked on
    // its own.
    holed[i] = nullptr;
    EXPECT_EQ(thrown_message([&] { add_bf16_cpu(holed, 4); }), text) << i;
  }

  // Unaligned element memory.
  alignas(4) uint8_t bytes[3][5] = {};
  const uint16_t one = 0x3F80;
  // The rows are five bytes apart, so the elements start at offsets 1, 6 and 11. The first input
  // and the output are at odd addresses, where a plain uint16_t access would be undefined.
  std::memcpy(&bytes[0][1], &one, 2);
  std::memcpy(&bytes[1][1], &one, 2);
  void* odd[4] = {&bytes[0][1], &bytes[1][1], &bytes[2][1], &count};
  add_bf16_cpu(odd, 4);
  uint16_t sum;
  std::memcpy(&sum, &bytes[2][1], 2);
  EXPECT_EQ(sum, 0x4000);

  // Sizes are in bytes: two for each one-element tensor and four for the count.
  const uint64_t sizes[4] = {2, 2, 2, 4};
  EXPECT_EQ(thrown_message([&] { validate_add_bf16_args(nullptr, sizes, 4); }),
            "add_bf16: expected at least 4 kernel args with sizes");
  EXPECT_EQ(thrown_message([&] { validate_add_bf16_args(args, nullptr, 4); }),
            "add_bf16: expected at least 4 kernel args with sizes");
  // Passes by returning normally; an exception here would fail the test.
  validate_add_bf16_args(args, sizes, 4);
}

TEST(CpuOpsRegistry, BuiltinsAtFirstUseAndLookups) {
  CpuOpsRegistry& registry = CpuOpsRegistry::instance();
  EXPECT_TRUE(registry.contains("add_bf16"));
  EXPECT_EQ(registry.find("add_bf16"), &add_bf16_cpu);
  register_builtin_cpu_ops();  // later calls do nothing (and do not report a duplicate)
  registry.register_builtins();
  // find throws for an unknown name, while contains merely answers false.
  EXPECT_EQ(thrown_message([&] { registry.find("sub_bf16"); }), "CPU op not found: sub_bf16");
  EXPECT_FALSE(registry.contains(""));
}

TEST(CpuBackend, KernelLookupAndBindingRefusals) {
  auto context = std::make_shared<CpuContext>(nullptr);
  CpuBackend backend(context);
  EXPECT_EQ(backend.allocator()->kind(), BackendKind::CPU);
  EXPECT_EQ(backend.supported_device_kinds(), std::vector<DeviceKind>{DeviceKind::CPU});
  EXPECT_TRUE(backend.supports_device_kind(DeviceKind::CPU));
  EXPECT_FALSE(backend.supports_device_kind(DeviceKind::NPU));
  EXPECT_EQ(thrown_message([&] { backend.execute(); }), "CPU kernel not initialized");
  EXPECT_EQ(thrown_message([&] { backend.init_kernel("nope"); }), "CPU op not found: nope");
  // The failed look-up above has left no kernel behind, so execute refuses just as before.
  EXPECT_EQ(thrown_message([&] { backend.execute(); }), "CPU kernel not initialized");

  backend.init_kernel("add_bf16");
  // A failed look-up keeps the earlier kernel and its argument checks.
  EXPECT_EQ(thrown_message([&] { backend.init_kernel("vadd"); }), "CPU op not found: vadd");
  EXPECT_EQ(thrown_message([&] { backend.execute(); }), "add_bf16: expected at least 4 kernel args with sizes");

  auto npu_buffer = std::make_shared<HostBuffer>(4, DeviceKind::NPU);
  npu_buffer->set_info(record_at(0));
  // This buffer has a record but no handle. Its index 2 appears in the message about the missing
  // data pointer.
  auto no_handle = std::make_shared<HostBuffer>(4);
  no_handle->set_info(record_at(2));
  // The reverse case: a handle but no record, so the index still has its unset value of -1.
  auto unset = std::make_shared<HostBuffer>(4);
  unset->handle = unset->bytes().data();
  EXPECT_EQ(thrown_message([&] {
              backend.setup_runs({nullptr, npu_buffer});
            }),
            "All buffers must be CPU buffers for CpuBackend");
  EXPECT_EQ(thrown_message([&] { backend.setup_runs({no_handle}); }), "CPU buffer missing data pointer at arg 2");
  EXPECT_EQ(thrown_message([&] { backend.setup_runs({unset}); }),
            "CpuBackend::setup_runs: kernel_arg_idx must be non-negative, got -1");

  EXPECT_EQ(thrown_message([&] { backend.set_run_arg(4, nullptr); }),
            "set_run_arg: buffer must not be null for kernel_arg_idx=4");
  EXPECT_EQ(thrown_message([&] { backend.set_run_arg(4, npu_buffer); }), "Buffer must be a CPU buffer for CpuBackend");
  EXPECT_EQ(thrown_message([&] { backend.set_run_arg(4, no_handle); }),
            "Buffer for kernel_arg_idx=4 does not provide native handle");
  EXPECT_EQ(thrown_message([&] { backend.set_run_arg(-1, unset); }),
            "set_run_arg: kernel_arg_idx must be non-negative, got -1");

  // The lists hold every index up to the largest: one no archive can hold is refused, by
  // both forms, before they grow.
  for (const int32_t index : {1000000, 2147483647}) {
    auto far = std::make_shared<HostBuffer>(4);
    far->handle = far->bytes().data();
    BufferInfo info = record_at(index);
    // The tag serves the message only, which names the buffer by it.
    info.tag = 11;
    far->set_info(info);
    const std::string past = "buffer tag=11 has kernel_arg_idx=" + std::to_string(index) +
                             ", past the 1000000 kernel arguments an archive can hold";
    EXPECT_EQ(thrown_message([&] { backend.setup_runs({far}); }), "CpuBackend::setup_runs: " + past);
    EXPECT_EQ(thrown_message([&] { backend.set_run_arg(index, far); }), "CpuBackend::set_run_arg: " + past);
  }
  auto last = std::make_shared<HostBuffer>(4);
  last->handle = last->bytes().data();
  // One below the limit: the lists then hold exactly 1000000 entries, and the binding is accepted.
  last->set_info(record_at(999999));
  backend.setup_runs({last});

  // set_run_arg grows the lists: four arguments bound one by one run the op.
  uint16_t a = 0x4000;
  uint16_t b = 0x4000;
  uint16_t out = 0;
  uint32_t count = 1;
  // Drops the long lists left by the previous binding, so the growth starts from nothing.
  backend.setup_runs({});
  // Index 3 comes first, so the lists grow to four entries with gaps that the following calls
  // fill. The order of binding does not matter as long as all four are there before execute.
  backend.set_run_arg(3, backend.allocator()->allocate(4, &count));
  backend.set_run_arg(0, backend.allocator()->allocate(2, &a));
  backend.set_run_arg(1, backend.allocator()->allocate(2, &b));
  // Wraps the local variable in a buffer and binds it at index 2. The op writes straight into out,
  // and no copy back is needed: 2 + 2 gives 4, which is 0x4080.
  const std::shared_ptr<IBuffer> bound_out = backend.bind_run_arg(2, &out, 2, BufferAccess::KernelWriteOnly);
  backend.execute();
  EXPECT_EQ(out, 0x4080);
}

TEST(CpuBackend, ConstructorRefusals) {
  auto cpu = std::make_shared<CpuContext>(nullptr);
  // Reports the CPU device kind but is not a CpuContext. The constructor insists on the class, so
  // the kind alone does not get it through.
  auto other = std::make_shared<FakeContext>(DeviceKind::CPU);
  EXPECT_EQ(thrown_message([&] { CpuBackend b(other); }), "CpuBackend requires CpuContext");
  EXPECT_EQ(thrown_message([&] { CpuBackend b(other, nullptr); }), "CpuBackend requires CpuContext");
  EXPECT_EQ(thrown_message([&] { CpuBackend b(nullptr); }), "CpuBackend requires CpuContext");
  EXPECT_EQ(thrown_message([&] { CpuBackend b(cpu, nullptr); }), "Allocator must not be null");
  EXPECT_EQ(thrown_message([&] { CpuBackend b(cpu, std::make_shared<FakeAlloc>(BackendKind::X86SIM)); }),
            "CpuBackend requires CPU allocator, got X86SIM");
  // For the allocator the reported kind decides: this fake is accepted because it says CPU,
  // although it is not a CpuAllocator.
  auto alloc = std::make_shared<FakeAlloc>(BackendKind::CPU);
  CpuBackend with_alloc(cpu, alloc);
  EXPECT_EQ(with_alloc.allocator(), alloc);
  EXPECT_EQ(with_alloc.context(), cpu);
}

TEST(CpuContext, DeviceAndKernelName) {
  dorv::testing::reset();
  // A null device stands for device 0 of the CPU, as the next check shows.
  auto context = std::make_shared<CpuContext>(nullptr);
  EXPECT_EQ(context->device(), acquireDevice(BackendKind::CPU, 0));
  EXPECT_EQ(context->device_kind(), DeviceKind::CPU);
  EXPECT_EQ(context->device_handle(), nullptr);
  EXPECT_EQ(context->hw_context(), nullptr);
  EXPECT_FALSE(context->has_registered_elf({1, 2, 3}));
  EXPECT_FALSE(context->is_external());
  // Both calls have no result to check here; they just must not throw on a CPU context.
  context->mark_kernel_registered("x");
  context->update_qos({{"gops", 1}});

  {
    // The inner scope lets go of the NPU device before the emulated one is reset.
    std::shared_ptr<IDevice> npu = acquireDevice(BackendKind::DORV, 0);
    EXPECT_EQ(thrown_message([&] { CpuContext c(npu); }), "CpuContext: device 'dorv:0' is not a CPU device");
  }
  dorv::testing::reset();
  auto on_two = std::make_shared<CpuContext>(acquireDevice(BackendKind::CPU, 2));
  EXPECT_EQ(on_two->device()->name(), "cpu:2");

  LogCapture logs;
  context->init({});
  // An empty name is treated like a missing one, so the debug message appears twice.
  context->init({{"kernel_name", std::string()}});
  EXPECT_EQ(logs.count(spdlog::level::debug, "CpuContext::init: no kernel_name"), 2u);
  context->init({{"kernel_name", std::string("add_bf16")}});
  EXPECT_EQ(thrown_message([&] {
              context->init({{"kernel_name", std::string("mul_bf16")}});
            }),
            "CpuContext: CPU op not registered: mul_bf16");
  logs.clear();
  // The value is an int where a string is expected. The failed cast is caught, logged as a warning
  // and treated as a missing name, whereas an unknown name throws.
  context->init({{"kernel_name", 5}});
  ASSERT_EQ(logs.at(spdlog::level::warn).size(), 1u);
  // Only the beginning is compared, because the text of std::bad_any_cast differs between standard
  // libraries.
  EXPECT_EQ(logs.at(spdlog::level::warn)[0].rfind("CpuContext::init bad_any_cast kernel_name: ", 0), 0u);
  EXPECT_TRUE(logs.has(spdlog::level::debug, "CpuContext::init: no kernel_name"));
}

TEST(CpuBuffer, InitialContentBySourceType) {
  struct Case {
    SrcType type;
    const char* const_value;  // null: no attribute
    int fill;                 // -1: left alone
  };
  // The number is read with the base taken from its prefix and then cut to its low byte. So "010"
  // is octal and gives 8, "300" is 0x12C and gives 0x2C, and "0xA1B2" gives 0xB2. Leading spaces
  // are skipped. Without a const_value the fill is 0.
  const Case cases[] = {
      {SrcType::ZeroInitialized, nullptr, 0},
      {SrcType::ZeroInitialized, "0x12", 0},
      {SrcType::ConstInitialized, "0x1ff", 0xFF},
      {SrcType::ConstInitialized, "010", 8},
      {SrcType::ConstInitialized, "300", 0x2C},
      {SrcType::ConstInitialized, " 7", 7},
      {SrcType::ConstInitialized, "0xA1B2", 0xB2},
      {SrcType::ConstInitialized, nullptr, 0},
      {SrcType::CopyData, "0x12", -1},
      {SrcType::Uninitialized, "0x12", -1},
  };
  for (const Case& c : cases) {
    CpuBuffer buffer(6);
    // A known pattern, written before set_info does its filling, shows whether a source type left
    // the memory alone.
    std::memset(buffer.data(), 0x5A, 6);
    BufferInfo record;
    record.source_type = c.type;
    record.attributes = {{"other", "0x33"}};
    if (c.const_value != nullptr) record.attributes.push_back({"const_value", c.const_value});
    record.attributes.push_back({"const_value", "0x44"});  // only the first one counts
    // Takes the extra entry away again when the case wants no const_value; otherwise 0x44 would be
    // the first one found and would be used.
    if (c.const_value == nullptr) record.attributes.pop_back();
    buffer.set_info(record);
    const auto* bytes = static_cast<const uint8_t*>(std::as_const(buffer).data());
    const uint8_t want = c.fill < 0 ? 0x5A : static_cast<uint8_t>(c.fill);
    for (int i = 0; i < 6; ++i)
      EXPECT_EQ(bytes[i], want) << to_string(c.type) << " " << (c.const_value ? c.const_value : "-");
  }
  // Text that is not a number, empty text and a number too large for the type all leave set_info
  // as exceptions with the parser's own wording.
  const std::pair<const char*, const char*> bad[] = {{"abc", "invalid stoul argument"},
                                                     {"", "invalid stoul argument"},
                                                     {"99999999999999999999999", "stoul argument out of range"}};
  for (const auto& [text, what] : bad) {
    CpuBuffer buffer(2);
    BufferInfo record;
    record.source_type = SrcType::ConstInitialized;
    record.attributes = {{"const_value", text}};
    EXPECT_EQ(thrown_text([&] { buffer.set_info(record); }), what) << text;
  }
}

TEST(CpuAllocator, AllocationFormsAndRefusals) {
  auto context = std::make_shared<CpuContext>(nullptr);
  EXPECT_EQ(thrown_message([&] { CpuAllocator a(std::make_shared<FakeContext>(DeviceKind::CPU)); }),
            "CpuAllocator requires CpuContext");
  LogCapture logs;
  auto alloc = std::make_shared<CpuAllocator>(context);
  EXPECT_TRUE(logs.has(spdlog::level::info, "CpuAllocator initialized"));
  EXPECT_EQ(alloc->kind(), BackendKind::CPU);
  EXPECT_EQ(alloc->content_scope(), (ContentScope{BackendKind::CPU, 0}));

  std::shared_ptr<IBuffer> own = alloc->allocate(8, BufferAccess::ReadOnly);
  EXPECT_EQ(own->size(), 8u);
  EXPECT_EQ(own->kind(), DeviceKind::CPU);
  // Memory the allocator provides itself starts out as zeros.
  EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t*>(own->data()), static_cast<uint8_t*>(own->data()) + 8),
            std::vector<uint8_t>(8, 0));
  EXPECT_EQ(own->native_handle(), own->data());
  EXPECT_EQ(own->data(), std::as_const(*own).data());  // ReadOnly does not refuse mutable access
  own->sync_to_device();
  own->sync_from_device();

  uint8_t memory[4] = {1, 2, 3, 4};
  // Memory passed in is used in place and not copied, so it has to outlive the buffer.
  EXPECT_EQ(alloc->allocate(4, memory)->data(), memory);
  EXPECT_EQ(alloc->allocate(4, memory, BufferAccess::KernelWriteOnly)->data(), memory);

  bool released = false;
  uint8_t mapped[16] = {};
  {
    // The buffer takes over the mapping along with its deleter. The flag stays false inside the
    // scope and turns true once the last reference to the buffer is gone.
    std::shared_ptr<IBuffer> over = alloc->allocate(16, MmapPtr(mapped, [&](uint8_t*) { released = true; }));
    EXPECT_EQ(over->data(), mapped);
    EXPECT_FALSE(released);
  }
  EXPECT_TRUE(released);

  const std::string zero = "Allocation size must be greater than 0";
  EXPECT_EQ(thrown_message([&] { alloc->allocate(0, BufferAccess::ReadWrite); }), zero);
  EXPECT_EQ(thrown_message([&] { alloc->allocate(0, memory); }), zero);
  // The deleter does nothing, because mapped is a local array that must not be freed.
  EXPECT_EQ(thrown_message([&] { alloc->allocate(0, MmapPtr(mapped, [](uint8_t*) {})); }), zero);
  EXPECT_EQ(thrown_message([&] { alloc->allocate(4, static_cast<void*>(nullptr)); }),
            "External pointer must not be null");
  EXPECT_EQ(thrown_message([&] { alloc->allocate(4, MmapPtr(nullptr, [](uint8_t*) {})); }),
            "Mmap pointer must not be null");

  logs.clear();
  alloc.reset();
  EXPECT_TRUE(logs.has(spdlog::level::trace, "CpuAllocator destroyed"));
}

TEST(CpuAllocator, SubBuffersShareAndKeepTheParent) {
  CpuAllocator alloc(std::make_shared<CpuContext>(nullptr));
  std::shared_ptr<IBuffer> parent = alloc.allocate(8, BufferAccess::ReadWrite);
  for (int i = 0; i < 8; ++i) static_cast<uint8_t*>(parent->data())[i] = static_cast<uint8_t>(i);
  // Watches the life of the parent without prolonging it.
  std::weak_ptr<IBuffer> parent_alive = parent;

  // The size comes before the offset: three bytes from offset 5, which are bytes 5 to 7 of the
  // parent.
  std::shared_ptr<IBuffer> tail = alloc.allocate_sub(parent, 3, 5);
  EXPECT_EQ(tail->size(), 3u);
  EXPECT_EQ(tail->data(), static_cast<uint8_t*>(parent->data()) + 5);
  // Byte 6 of the parent is byte 1 of the tail, so a write through one is seen through the other.
  static_cast<uint8_t*>(parent->data())[6] = 60;
  EXPECT_EQ(static_cast<const uint8_t*>(std::as_const(*tail).data())[1], 60);
  // From here on the tail alone keeps the parent alive; its last byte still reads 7. Releasing the
  // tail then frees both.
  parent.reset();
  EXPECT_FALSE(parent_alive.expired());
  EXPECT_EQ(static_cast<const uint8_t*>(std::as_const(*tail).data())[2], 7);
  tail.reset();
  EXPECT_TRUE(parent_alive.expired());

  parent = alloc.allocate(8, BufferAccess::ReadWrite);
  EXPECT_EQ(alloc.allocate_sub(parent, 8, 0)->size(), 8u);
  // Pairs of size and offset against a parent of 8 bytes. A start at the very end is refused even
  // for one byte, and 4 bytes from offset 5 would end at 9. In the last pair size plus offset
  // wraps around to 0, so a check that simply adds the two would let it through.
  const std::pair<uint64_t, uint64_t> refused[] = {{1, 8}, {4, 5}, {1, 9}, {~0ull, 1}};
  for (const auto& [size, offset] : refused) {
    EXPECT_EQ(thrown_message([&, size = size, offset = offset] { alloc.allocate_sub(parent, size, offset); }),
              "Sub-buffer range exceeds parent buffer size: offset=" + std::to_string(offset) +
                  ", size=" + std::to_string(size) + ", parent_size=8");
  }
  EXPECT_EQ(thrown_message([&] { alloc.allocate_sub(parent, 0, 0); }), "Allocation size must be greater than 0");
  EXPECT_EQ(thrown_message([&] { alloc.allocate_sub(nullptr, 1, 0); }), "Parent buffer must not be null");
}

}  // namespace
