// The x86 simulator backend with the stand-in simulator library: context options,
// library and weights loading, the archive-library handle, and the twelve arguments of
// run_x86sim.

#include "backend/x86sim/x86sim_backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "backend/backend_factory.h"
#include "backend/context_manager.h"
#include "backend/dorv/dorv_backend.h"
#include "backend/x86sim/x86sim_allocator.h"
#include "backend/x86sim/x86sim_context.h"
#include "platform/os/dynlib.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"
#include "support/test_files.h"
#include "support/x86sim_stub.h"
#include "utils/formatter_lib.h"

namespace {

namespace fs = std::filesystem;
using namespace nimort;
using nimort::testing::FakeAlloc;
using nimort::testing::FakeContext;
using nimort::testing::HostBuffer;
using nimort::testing::LogCapture;
using nimort::testing::record_at;
using nimort::testing::ScopedEnv;
using nimort::testing::TempDir;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;
constexpr auto kWarn = spdlog::level::warn;

const std::string kStub = NIMORT_TEST_X86SIM_STUB;

// The stub's controls, through a handle of our own (the same loaded library the context
// gets), kept open so that its state outlives every context.
struct Stub {
  platform::os::DynLib lib = platform::os::DynLib::open(kStub);
  x86sim_stub_set_status_fn set_status = lib.function<x86sim_stub_set_status_fn>("x86sim_stub_set_status");
  x86sim_stub_calls_fn calls = lib.function<x86sim_stub_calls_fn>("x86sim_stub_calls");
  x86sim_stub_last_call_fn last_call_fn = lib.function<x86sim_stub_last_call_fn>("x86sim_stub_last_call");

  x86sim_stub_call last() const {
    x86sim_stub_call call;
    last_call_fn(&call);
    return call;
  }
};

Stub& stub() {
  static Stub* s = new Stub();
  return *s;
}

ContextConfig base_options() {
  return {{"x86sim_lib_path", kStub},
          {"x86sim_ifm_arg_idxs", std::vector<int32_t>{0, 2}},
          {"x86sim_ofm_arg_idxs", std::vector<int32_t>{1}}};
}

// A descriptor of a new temp file standing for a library file taken out of an archive.
int open_temp_fd(const TempDir& dir, const std::string& name) {
  const fs::path path = dir.write(name, std::vector<uint8_t>{1});
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

bool fd_open(int fd) { return ::fcntl(fd, F_GETFD) != -1 || errno != EBADF; }

// A buffer that says it holds `size` bytes while it has only a few real ones.
class OversizedBuffer final : public IBuffer {
 public:
  explicit OversizedBuffer(uint64_t size) : size_(size) {}
  uint64_t size() const override { return size_; }
  const void* data() const override { return bytes_; }
  void* data() override { return bytes_; }
  void sync_to_device() override {}
  void sync_from_device() override {}
  DeviceKind kind() const override { return DeviceKind::CPU; }
  void init_impl(const BufferInfo&) override {}

 private:
  uint64_t size_;
  uint8_t bytes_[8] = {};
};

TEST(X86simContext, LibraryPathAndRequiredOptions) {
  ASSERT_TRUE(stub().lib.valid()) << platform::os::last_dynlib_error();
  ScopedEnv no_env("NIMORT_X86SIM_LIB_PATH", std::nullopt);
  X86simContext context;
  EXPECT_EQ(context.device_kind(), DeviceKind::CPU);
  EXPECT_EQ(context.device(), nullptr);
  EXPECT_EQ(context.device_handle(), nullptr);
  EXPECT_EQ(context.hw_context(), nullptr);
  EXPECT_FALSE(context.has_registered_elf({1}));
  EXPECT_FALSE(context.is_external());
  EXPECT_EQ(context.lib_handle(), -1);

  const std::string missing_path =
      "X86simContext::init: missing required \"x86sim_lib_path\" (and NIMORT_X86SIM_LIB_PATH is not set)";
  EXPECT_EQ(thrown_message([&] { context.init({}); }), missing_path);
  EXPECT_EQ(context.run_x86sim_fn(), nullptr);
  {
    LogCapture logs;
    EXPECT_EQ(thrown_message([&] { context.init({{"x86sim_lib_path", 42}}); }), missing_path);
    ASSERT_EQ(logs.at(kWarn).size(), 1u);
    EXPECT_EQ(logs.at(kWarn)[0].rfind("X86simContext::init bad_any_cast x86sim_lib_path: ", 0), 0u);
  }
  EXPECT_EQ(thrown_message([&] {
              context.init({{"x86sim_lib_path", std::string("/no/such/libsim.so")}});
            }),
            "X86simContext::init: failed to load /no/such/libsim.so");
  EXPECT_EQ(thrown_message([&] {
              context.init({{"x86sim_lib_path", std::string(NIMORT_TEST_FMT_NOABI)}});
            }),
            std::string("X86simContext::init: run_x86sim not found in ") + NIMORT_TEST_FMT_NOABI);

  ContextConfig options = base_options();
  options.erase("x86sim_ifm_arg_idxs");
  EXPECT_EQ(thrown_message([&] { context.init(options); }),
            "X86simContext::init: missing required \"x86sim_ifm_arg_idxs\"");
  options["x86sim_ifm_arg_idxs"] = std::vector<int32_t>{};
  EXPECT_EQ(thrown_message([&] { context.init(options); }),
            "X86simContext::init: missing required \"x86sim_ifm_arg_idxs\"");
  options["x86sim_ifm_arg_idxs"] = std::vector<int32_t>{3};
  options["x86sim_ofm_arg_idxs"] = std::vector<int64_t>{1};  // the wrong element type
  EXPECT_EQ(thrown_message([&] { context.init(options); }),
            "X86simContext::init: missing required \"x86sim_ofm_arg_idxs\"");
  // A failed init may leave the library loaded and the lists it read.
  EXPECT_NE(context.run_x86sim_fn(), nullptr);
  EXPECT_EQ(context.ifm_arg_idxs(), std::vector<int32_t>{3});

  // The environment setting, made canonical, stands in for a missing option.
  const fs::path stub_path(kStub);
  const std::string roundabout =
      (stub_path.parent_path() / ".." / stub_path.parent_path().filename() / stub_path.filename()).string();
  ScopedEnv env("NIMORT_X86SIM_LIB_PATH", roundabout);
  options = base_options();
  options.erase("x86sim_lib_path");
  context.init(options);
  EXPECT_EQ(context.lib_path(), fs::weakly_canonical(stub_path).string());
  options["x86sim_lib_path"] = std::string();  // empty counts as absent
  context.init(options);
  EXPECT_EQ(context.lib_path(), fs::weakly_canonical(stub_path).string());
}

TEST(X86simContext, WeightsFromFileOrMemory) {
  TempDir dir;
  const fs::path wts = dir.write("wts.bin", std::vector<uint8_t>{9, 8, 7});
  X86simContext context;
  LogCapture logs;
  ContextConfig options = base_options();
  options["x86sim_wts_path"] = wts.string();
  context.init(options);
  EXPECT_EQ(context.weights(), (std::vector<uint8_t>{9, 8, 7}));
  EXPECT_TRUE(logs.has(spdlog::level::info, "X86simContext::init: lib_path=" + kStub + " wts_path=" + wts.string() +
                                                " (3 bytes) ifm_arg_idxs=[0, 2] ofm_arg_idxs=[1]"));

  std::vector<uint8_t> embedded = {4, 5};
  options = base_options();
  options["x86sim_wts_data"] = static_cast<const uint8_t*>(embedded.data());
  options["x86sim_wts_size"] = uint64_t{2};
  logs.clear();
  context.init(options);
  embedded[0] = 99;  // the context keeps a copy
  EXPECT_EQ(context.weights(), (std::vector<uint8_t>{4, 5}));
  EXPECT_TRUE(
      logs.has(spdlog::level::info, "X86simContext::init: lib_path=" + kStub +
                                        " wts_path=<zav embed> (2 bytes) ifm_arg_idxs=[0, 2] ofm_arg_idxs=[1]"));

  // Zero bytes in memory are no weights; a new init drops the old ones.
  options["x86sim_wts_size"] = uint64_t{0};
  logs.clear();
  context.init(options);
  EXPECT_TRUE(context.weights().empty());
  EXPECT_TRUE(logs.has(spdlog::level::info, "X86simContext::init: lib_path=" + kStub +
                                                " wts_path=<none> (0 bytes) ifm_arg_idxs=[0, 2] ofm_arg_idxs=[1]"));

  options = base_options();
  options["x86sim_wts_path"] = (dir.path / "absent.bin").string();
  EXPECT_EQ(thrown_message([&] { context.init(options); }),
            "X86simContext::init: failed to open " + (dir.path / "absent.bin").string());
}

TEST(X86simContext, WeightsAboveTheSignedSizeArgumentAreRefused) {
  TempDir dir;
  const fs::path big = dir.path / "big.bin";
  {
    // A sparse file: no disk space is used.
    const int fd = ::open(big.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, off_t{1} << 31), 0);
    ::close(fd);
  }
  X86simContext context;
  ContextConfig options = base_options();
  options["x86sim_wts_path"] = big.string();
  EXPECT_EQ(thrown_message([&] { context.init(options); }),
            "X86simContext::init: " + big.string() +
                " is 2147483648 bytes, exceeding the 2147483647-byte sanity cap for a compiled subgraph's weights");

  const uint8_t few[4] = {};
  options = base_options();
  options["x86sim_wts_data"] = static_cast<const uint8_t*>(few);
  options["x86sim_wts_size"] = uint64_t{1} << 31;
  EXPECT_EQ(thrown_message([&] { context.init(options); }),
            "X86simContext::init: <zav embed> is 2147483648 bytes, exceeding the 2147483647-byte sanity cap for a "
            "compiled subgraph's weights");
}

TEST(X86simContext, ArchiveLibraryHandleIsOwnedAndGated) {
  TempDir dir;
  ScopedEnv deny(kAllowArchiveNativeCodeVar, std::nullopt);
  const int first = open_temp_fd(dir, "first.so");
  const int second = open_temp_fd(dir, "second.so");
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  {
    X86simContext context;
    ContextConfig options = base_options();
    options["x86sim_lib_handle"] = static_cast<intptr_t>(first);
    const std::string what = thrown_message([&] { context.init(options); });
    EXPECT_NE(what.find("came out of the model archive"), std::string::npos) << what;
    EXPECT_NE(what.find("NIMORT_ALLOW_ARCHIVE_NATIVE_CODE=1"), std::string::npos) << what;
    EXPECT_EQ(context.run_x86sim_fn(), nullptr);  // nothing was loaded
    EXPECT_EQ(context.lib_handle(), first);       // but the handle is the context's

    // The handle is taken over before anything is checked.
    EXPECT_NE(thrown_message([&] {
                context.init({{"x86sim_lib_handle", static_cast<intptr_t>(second)}});
              }).find("missing required"),
              std::string::npos);
    EXPECT_FALSE(fd_open(first));  // a new init closes the old handle
    EXPECT_EQ(context.lib_handle(), second);
  }
  EXPECT_FALSE(fd_open(second));  // and the context closes its own when it dies

  ScopedEnv allow(kAllowArchiveNativeCodeVar, "1");
  const int third = open_temp_fd(dir, "third.so");
  {
    X86simContext context;
    ContextConfig options = base_options();
    options["x86sim_lib_handle"] = static_cast<intptr_t>(third);
    context.init(options);
    EXPECT_NE(context.run_x86sim_fn(), nullptr);
    EXPECT_TRUE(fd_open(third));
    // -1 is no handle; a value of another type is logged and counts as none.
    options["x86sim_lib_handle"] = static_cast<intptr_t>(-1);
    context.init(options);
    EXPECT_FALSE(fd_open(third));
    EXPECT_EQ(context.lib_handle(), -1);
    LogCapture logs;
    options["x86sim_lib_handle"] = 3;
    context.init(options);
    EXPECT_EQ(logs.count(kWarn, "X86simContext::init bad_any_cast x86sim_lib_handle: "), 1u);
    EXPECT_EQ(context.lib_handle(), -1);
  }
}

class X86simRun : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stub().lib.valid());
    stub().set_status(0);
    context = std::make_shared<X86simContext>();
    backend = createBackend(BackendKind::X86SIM, context, nullptr);
    for (int32_t i = 0; i < 3; ++i) {
      buffers.push_back(backend->allocator()->allocate(4 + static_cast<uint64_t>(i), BufferAccess::ReadWrite));
      buffers.back()->set_info(record_at(i));
      std::memset(buffers.back()->data(), 10 * (i + 1), buffers.back()->size());
    }
  }
  void TearDown() override { stub().set_status(0); }

  std::shared_ptr<X86simContext> context;
  std::shared_ptr<Backend> backend;
  std::vector<std::shared_ptr<IBuffer>> buffers;
};

TEST_F(X86simRun, PassesTheTwelveArguments) {
  const uint8_t wts[1] = {5};
  ContextConfig options = base_options();
  options["x86sim_wts_data"] = static_cast<const uint8_t*>(wts);
  options["x86sim_wts_size"] = uint64_t{1};
  context->init(options);
  backend->init_kernel("sim_kernel");
  backend->setup_runs({buffers[0], nullptr, buffers[1], buffers[2]});
  const int32_t calls_before = stub().calls();
  LogCapture logs;
  backend->execute();
  EXPECT_EQ(stub().calls(), calls_before + 1);
  EXPECT_TRUE(
      logs.has(spdlog::level::debug, "X86simBackend::execute: kernel=sim_kernel ifm_count=2 ofm_count=1 wts_count=1"));
  EXPECT_TRUE(logs.has(spdlog::level::debug, "X86simBackend::execute: run_x86sim returned rc=0"));

  const x86sim_stub_call call = stub().last();
  ASSERT_EQ(call.ifm_count, 2);
  EXPECT_EQ(call.ifm[0], buffers[0]->data());
  EXPECT_EQ(call.ifm[1], buffers[2]->data());
  EXPECT_EQ(call.ifm_sizes[0], 4);
  EXPECT_EQ(call.ifm_sizes[1], 6);
  EXPECT_EQ(call.wts_count, 1);
  EXPECT_EQ(call.wts0, context->weights().data());
  EXPECT_EQ(call.wts_size0, 1);
  ASSERT_EQ(call.ofm_count, 1);
  EXPECT_EQ(call.ofm[0], buffers[1]->data());
  EXPECT_EQ(call.ofm_sizes[0], 5);
  EXPECT_EQ(call.arg10, nullptr);
  EXPECT_EQ(call.arg11, 0);
  EXPECT_EQ(call.arg12, nullptr);
  // The simulator wrote the host memory: input 0 plus the weight byte; no sync was needed.
  const auto* out = static_cast<const uint8_t*>(std::as_const(*buffers[1]).data());
  EXPECT_EQ(std::vector<uint8_t>(out, out + 5), (std::vector<uint8_t>{15, 15, 15, 15, 20}));
}

TEST_F(X86simRun, WithoutWeightsAndFailureStatus) {
  context->init(base_options());
  backend->setup_runs(buffers);
  backend->execute();
  x86sim_stub_call call = stub().last();
  EXPECT_EQ(call.wts_array, nullptr);
  EXPECT_EQ(call.wts_count, 0);
  EXPECT_EQ(call.wts_sizes_array, nullptr);

  stub().set_status(7);
  EXPECT_EQ(thrown_message([&] { backend->execute(); }), "X86simBackend::execute: run_x86sim failed (rc=7)");
  stub().set_status(0);
  backend->execute();  // usable again after the refusal
}

TEST_F(X86simRun, SlotsAndTheirRefusals) {
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: context not initialized (run_x86sim symbol missing)");
  ContextConfig options = base_options();
  options["x86sim_ifm_arg_idxs"] = std::vector<int32_t>{0, 5};
  context->init(options);
  backend->setup_runs(buffers);
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: missing ifm buffer at kernel_arg_idx=5");
  options["x86sim_ifm_arg_idxs"] = std::vector<int32_t>{-1};
  context->init(options);
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: missing ifm buffer at kernel_arg_idx=-1");
  options["x86sim_ifm_arg_idxs"] = std::vector<int32_t>{0};
  options["x86sim_ofm_arg_idxs"] = std::vector<int32_t>{4};
  context->init(options);
  backend->set_run_arg(6, buffers[1]);  // slots grow; 4 and 5 stay empty
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: missing ofm buffer at kernel_arg_idx=4");
  backend->set_run_arg(4, std::make_shared<HostBuffer>(4, DeviceKind::NPU));  // any kind is taken
  backend->execute();

  EXPECT_EQ(thrown_message([&] { backend->set_run_arg(2, nullptr); }),
            "set_run_arg: buffer must not be null for kernel_arg_idx=2");
  EXPECT_EQ(thrown_message([&] { backend->set_run_arg(-3, buffers[0]); }),
            "assign_slot: kernel_arg_idx must be non-negative, got -3");
  auto unset = std::make_shared<HostBuffer>(4);
  EXPECT_EQ(thrown_message([&] { backend->setup_runs({unset}); }),
            "assign_slot: kernel_arg_idx must be non-negative, got -1");

  // The slots hold every index up to the largest: one no archive can hold is refused, by
  // both forms, before they grow.
  auto far = std::make_shared<HostBuffer>(4);
  BufferInfo info = record_at(2147483647);
  info.tag = 9;
  far->set_info(info);
  const std::string past =
      "X86simBackend: buffer tag=9 has kernel_arg_idx=2147483647, past the 1000000 kernel arguments an archive can hold";
  EXPECT_EQ(thrown_message([&] { backend->setup_runs({far}); }), past);
  EXPECT_EQ(thrown_message([&] { backend->set_run_arg(2147483647, far); }), past);

  // setup_runs replaces every slot.
  backend->setup_runs({buffers[0]});
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: missing ofm buffer at kernel_arg_idx=4");
}

TEST_F(X86simRun, BuffersAboveTheSignedSizeArgumentAreRefused) {
  context->init(base_options());
  backend->setup_runs(buffers);
  const int32_t calls_before = stub().calls();
  backend->set_run_arg(1, std::make_shared<OversizedBuffer>(uint64_t{1} << 31));
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: buffer at kernel_arg_idx=1 is 2147483648 bytes, above the 32-bit size argument");
  backend->set_run_arg(1, std::make_shared<OversizedBuffer>(uint64_t{5} << 32));  // low 32 bits would be 0
  EXPECT_EQ(thrown_message([&] { backend->execute(); }),
            "X86simBackend::execute: buffer at kernel_arg_idx=1 is 21474836480 bytes, above the 32-bit size argument");
  EXPECT_EQ(stub().calls(), calls_before);
}

TEST(X86simBackend, ConstructionAllocatorAndContextFactory) {
  auto fake = std::make_shared<FakeContext>(DeviceKind::CPU);
  EXPECT_EQ(thrown_message([&] { X86simBackend b(fake); }), "X86simBackend requires X86simContext");
  auto context = std::make_shared<X86simContext>();
  EXPECT_EQ(thrown_message([&] { X86simBackend b(fake, std::make_shared<FakeAlloc>()); }),
            "X86simBackend requires X86simContext");
  EXPECT_EQ(thrown_message([&] { X86simBackend b(context, nullptr); }), "Allocator must not be null");
  auto dorv_kind = std::make_shared<FakeAlloc>(BackendKind::DORV);
  X86simBackend with_alloc(context, dorv_kind);  // the allocator's kind is not examined
  EXPECT_EQ(with_alloc.allocator(), dorv_kind);
  EXPECT_EQ(with_alloc.kind(), BackendKind::X86SIM);
  EXPECT_EQ(with_alloc.supported_device_kinds(), std::vector<DeviceKind>{DeviceKind::CPU});
  EXPECT_TRUE(with_alloc.supports_device_kind(DeviceKind::CPU));
  EXPECT_FALSE(with_alloc.supports_device_kind(DeviceKind::NPU));
  // The simulator context is a host context: the device-runtime backend refuses it.
  EXPECT_EQ(thrown_message([&] { DORVBackend b(context); }), "DORVBackend requires NPU device context");

  EXPECT_EQ(thrown_message([&] { X86simAllocator a(nullptr); }), "X86simAllocator requires a context");
  X86simAllocator alloc(fake);  // any context kind
  EXPECT_EQ(alloc.kind(), BackendKind::X86SIM);
  EXPECT_EQ(alloc.content_scope(), (ContentScope{BackendKind::X86SIM, 0}));
  EXPECT_EQ(thrown_message([&] { alloc.allocate(0, BufferAccess::ReadWrite); }),
            "Allocation size must be greater than 0");
  EXPECT_EQ(thrown_message([&] { alloc.allocate(4, static_cast<void*>(nullptr)); }),
            "External pointer must not be null");
  EXPECT_EQ(thrown_message([&] { alloc.allocate(4, MmapPtr(nullptr, [](uint8_t*) {})); }),
            "Mmap pointer must not be null");
  uint8_t memory[4] = {1, 2, 3, 4};
  EXPECT_EQ(alloc.allocate(4, memory, BufferAccess::ReadOnly)->data(), memory);
  std::shared_ptr<IBuffer> parent = alloc.allocate(4, memory);
  std::shared_ptr<IBuffer> sub = alloc.allocate_sub(parent, 2, 2);  // a copy
  EXPECT_NE(sub->data(), memory + 2);
  memory[2] = 30;
  EXPECT_EQ(static_cast<const uint8_t*>(std::as_const(*sub).data())[0], 3);

  std::shared_ptr<IContext> a = getContextForBackend(BackendKind::X86SIM, "lib", 3, {}, 9);
  std::shared_ptr<IContext> b = getContextForBackend(BackendKind::X86SIM, "lib", 3, {}, 9);
  ASSERT_NE(a, nullptr);
  EXPECT_NE(a, b);  // never cached
  EXPECT_NE(std::dynamic_pointer_cast<X86simContext>(a), nullptr);
  EXPECT_EQ(a->device_kind(), DeviceKind::CPU);
}

}  // namespace
