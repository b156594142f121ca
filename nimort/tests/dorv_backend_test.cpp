// The DORV backend family on the emulated device: device, context (ELF cache and
// quality of service), buffer, allocator and backend, and one whole execution.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/device_store.h"
#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_backend.h"
#include "backend/dorv/dorv_buffer.h"
#include "backend/dorv/dorv_context.h"
#include "backend/dorv/dorv_device.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"
#include "support/run_state_checks.h"
#include "support/test_files.h"
#include "utils/hash.h"
#include "utils/mmap_ptr.h"

namespace {

namespace fs = std::filesystem;
using namespace nimort;
using nimort::testing::FakeAlloc;
using nimort::testing::FakeContext;
using nimort::testing::bytes_of;
using nimort::testing::HostBuffer;
using nimort::testing::LogCapture;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;
using spdlog::level::level_enum;
// Short names for the spdlog levels, so a check can state the exact level a message must be logged
// at.
constexpr level_enum kTrace = spdlog::level::trace;
constexpr level_enum kDebug = spdlog::level::debug;
constexpr level_enum kInfo = spdlog::level::info;
constexpr level_enum kWarn = spdlog::level::warn;
constexpr level_enum kError = spdlog::level::err;

using nimort::testing::AlignedBlock;
using nimort::testing::TempDir;

// The code bytes are optional because most checks care about the kernel names alone. They are
// taken by value and moved into the writer, so a caller's vector is left untouched.
std::vector<char> control_elf(const std::vector<std::string>& kernels, std::vector<uint8_t> code = {}) {
  return dorv::format::write_control_elf({kernels, std::move(code)});
}

// A control ELF of exactly `total` bytes, padded with control code.
std::vector<char> control_elf_of_size(const std::string& kernel, size_t total) {
  // The ELF size need not grow one for one with the code bytes, so the fitting length is searched
  // for. The search starts at most 64 bytes below total - base and adds one byte at a time. With a
  // base of 1000 and a total of 5000 it would try 3936 up. A total below the base wraps the
  // subtraction to a huge start, the loop body does not run, and the exception below reports it.
  const size_t base = control_elf({kernel}).size();
  for (size_t code = total - base - std::min<size_t>(total - base, 64); code <= total; ++code) {
    std::vector<char> elf = control_elf({kernel}, std::vector<uint8_t>(code, 0x5A));
    if (elf.size() == total) return elf;
    if (elf.size() > total) break;
  }
  throw std::runtime_error("no control ELF of " + std::to_string(total) + " bytes");
}

// The config stores a raw pointer into `elf`, not the bytes, so the vector must stay alive and
// unchanged until init() returns. A temporary passed inside the init() call itself lives long
// enough. The casts matter too: the values sit in std::any, which gives them back only as the
// exact types const uint8_t* and uint64_t.
ContextConfig inline_elf(const std::string& name, const std::vector<char>& elf) {
  return {{"kernel_name", name},
          {"kernel_data", reinterpret_cast<const uint8_t*>(elf.data())},
          {"kernel_data_size", static_cast<uint64_t>(elf.size())}};
}

// Computes the key under which the context records an inline ELF when the config brings no
// kernel_checksum of its own.
std::vector<uint8_t> checksum_of(const std::vector<char>& bytes) { return content_checksum(bytes.data(), bytes.size()); }

// The cast is unchecked, so this is for DORV buffers, whose native handle points at their
// dorv::bo. The reference is valid no longer than the buffer.
dorv::bo& bo_of(const std::shared_ptr<IBuffer>& buffer) { return *static_cast<dorv::bo*>(buffer->native_handle()); }

// Counts from the last reset() or clear_calls(), so tests clear the record first when they want
// the calls of a single step.
size_t call_count(const char* type, const char* method) { return dorv::testing::calls(type, method).size(); }

// The tag 5 and the argument index -3 are arbitrary but fixed: the log check in
// InitImplFillsBySourceType spells them out. The attributes are an ordered list rather than a map,
// which lets a test pass the same key twice.
BufferInfo record_of(SrcType type, std::vector<std::pair<std::string, std::string>> attributes = {},
                     BufferAccess access = BufferAccess::ReadWrite) {
  BufferInfo record;
  record.tag = 5;
  record.kernel_arg_idx = -3;
  record.source_type = type;
  record.access = access;
  record.attributes = std::move(attributes);
  return record;
}

// Base fixture. The emulator keeps its state outside the fixture: recorded calls, device count,
// injected failures, refused keys, memory mode. A reset on both sides of a test stops one test's
// settings from leaking into the next, even when an assertion ended the earlier one halfway.
class Dorv : public ::testing::Test {
 protected:
  void SetUp() override { dorv::testing::reset(); }
  void TearDown() override { dorv::testing::reset(); }

  // A null device makes the context take the shared DORV device 0, which
  // PlainContextOnTheSharedDevice verifies.
  std::shared_ptr<DORVContext> context(const QosMap& qos = {}) {
    return std::make_shared<DORVContext>("mylib", qos, nullptr);
  }

  // Built with the fixture, before SetUp, and collecting for the whole test. Messages pile up, so
  // a test that counts lines or compares a full list calls logs.clear() first.
  LogCapture logs;
};

// ---------------------------------------------------------------- device

TEST_F(Dorv, DeviceNamesAndIds) {
  // Four devices make 0 to 3 the valid indices. Index 3 is therefore the last one that opens, and
  // 7 below must be refused.
  dorv::testing::set_device_count(4);
  {
    DORVDevice device(3);
    EXPECT_EQ(device.name(), "dorv:3");
    EXPECT_EQ(device.id(), 3u);
    EXPECT_EQ(device.kind(), DeviceKind::NPU);
    EXPECT_EQ(device.backend_kind(), BackendKind::DORV);
    EXPECT_EQ(device.native_device(), &device.dorv_device());
    EXPECT_EQ(device.dorv_device().get_index(), 3u);
    EXPECT_TRUE(logs.has(kInfo, "DORV device opened, device_id=3"));
  }
  EXPECT_EQ(thrown_text([] { DORVDevice missing(7); }), "no NPU at device index 7");

  // An external context is handed a finished hw_context and knows no device index of its own. It
  // reports the name "dorv:external" and the id 0xFFFFFFFF, while its native handle still leads to
  // the real device, index 1.
  dorv::device native(1);
  {
    DORVContext external(dorv::hw_context(native, dorv::qos_type{}, dorv::hw_context::shared));
    EXPECT_TRUE(external.is_external());
    EXPECT_EQ(external.device()->name(), "dorv:external");
    EXPECT_EQ(external.device()->id(), 0xFFFFFFFFu);
    EXPECT_EQ(static_cast<dorv::device*>(external.device_handle())->get_index(), 1u);
    EXPECT_NE(external.hw_context(), nullptr);
    EXPECT_TRUE(logs.has(kInfo, "DORVContext initialized from external hw_context"));
  }
  // The destructor logs, so this check has to stand after the inner scope that ended the context.
  EXPECT_TRUE(logs.has(kTrace, "DORVContext destroyed (external)"));
}

// ---------------------------------------------------------------- context construction

TEST_F(Dorv, PlainContextOnTheSharedDevice) {
  {
    auto ctx = context({{"gops", 4}});
    EXPECT_EQ(ctx->device_kind(), DeviceKind::NPU);
    EXPECT_FALSE(ctx->is_external());
    // Compares the shared pointers, not the contents: the context must hold the very device object
    // that acquireDevice hands out for index 0, rather than open a second one.
    EXPECT_EQ(ctx->device(), acquireDevice(BackendKind::DORV, 0));
    EXPECT_EQ(ctx->device_handle(), ctx->device()->native_device());
    const auto creates = dorv::testing::calls("hw_context", "create");
    ASSERT_EQ(creates.size(), 1u);
    EXPECT_EQ(creates[0].mode, 1);
    EXPECT_EQ(creates[0].name, "");
    EXPECT_EQ(creates[0].qos, (dorv::qos_type{{"gops", 4}}));
    // Ties the recorded creation to the handle the context exposes, so hw_context() is known to
    // return the one that was created here.
    EXPECT_EQ(creates[0].object, dorv::testing::id_of(*ctx->hw_context()));
    EXPECT_TRUE(logs.has(kDebug, "Initializing DORVContext, lib: mylib, device: dorv:0"));
    EXPECT_TRUE(logs.has(kInfo, "DORVContext initialized, lib: mylib"));
  }
  EXPECT_TRUE(logs.has(kTrace, "DORVContext destroyed (internal, lib: mylib)"));
}

TEST_F(Dorv, ContextRefusesOtherDevicesAndEmptyImages) {
  std::shared_ptr<IDevice> cpu = acquireDevice(BackendKind::CPU, 2);
  // Form 0 uses the plain constructor and form 1 the one taking a kupabin image. Both must reject
  // the CPU device with the same text. Form 1 passes a one-byte image so that the empty-image
  // check cannot be what fails.
  for (int form = 0; form < 2; ++form) {
    try {
      if (form == 0) DORVContext("lib", QosMap{}, cpu);
      if (form == 1) DORVContext("lib", std::vector<uint8_t>{1}, QosMap{}, cpu);
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "DORVContext: device 'cpu:2' is not an DORV device");
    }
  }
  EXPECT_EQ(thrown_message([] { DORVContext("lib2", std::vector<uint8_t>{}, QosMap{}, nullptr); }),
            "DORVContext: kupabin image is empty, lib: lib2");
  // The refusals come before any device work: neither a hardware context was created nor an image
  // opened, so nothing is left to undo.
  EXPECT_EQ(call_count("hw_context", "create"), 0u);
  EXPECT_EQ(call_count("kupabin", "open"), 0u);
}

TEST_F(Dorv, KupabinContextRegistersTheContainerFirst) {
  // The two kernels come from the container alone; no ELF is added in this test. They must still
  // show up in the hardware context's kernel list.
  const std::vector<char> image = dorv::format::write_kupabin({{}, {{"vadd", 3}, {"vmul", 3}}, {}});
  const std::vector<uint8_t> bytes(image.begin(), image.end());
  DORVContext ctx("kb", bytes, {{"latency", 2}}, nullptr);
  const auto registered = dorv::testing::calls("device", "register_kupabin");
  const auto creates = dorv::testing::calls("hw_context", "create");
  ASSERT_EQ(registered.size(), 1u);
  ASSERT_EQ(creates.size(), 1u);
  // The uuid recorded at registration reappears as the name given to the context creation. That is
  // what binds the new context to this container and gives it the container's kernels.
  EXPECT_EQ(creates[0].name, registered[0].name);  // the container's uuid
  EXPECT_EQ(creates[0].qos, (dorv::qos_type{{"latency", 2}}));
  EXPECT_EQ(dorv::testing::kernel_names(*ctx.hw_context()), (std::vector<std::string>{"vadd", "vmul"}));
  EXPECT_TRUE(logs.has(kDebug, "Initializing DORVContext from kupabin, lib: kb, size: " + std::to_string(image.size())));
  EXPECT_TRUE(logs.has(kInfo, "DORVContext initialized from kupabin, lib: kb"));

  // Four bytes pass the check for an empty image, so the error has to come from reading the
  // container. Its wording is left open, and the test asks just for some text.
  const std::vector<uint8_t> broken = {'K', 'U', 'P', 'A'};
  EXPECT_FALSE(thrown_text([&] { DORVContext("bad", broken, QosMap{}, nullptr); }).empty());
}

// ---------------------------------------------------------------- ELF cache

TEST_F(Dorv, InlineElfIsAddedOnceAndHitsAfterwards) {
  // Follows one ELF through the cache: a miss opens it and calls add_config, after which its
  // checksum is on record. Later configs with the same bytes hit that record, whatever kernel name
  // they carry.
  auto ctx = context();
  const std::vector<char> elf = control_elf({"vadd"});
  const std::string n = std::to_string(elf.size());
  EXPECT_FALSE(ctx->has_registered_elf(checksum_of(elf)));
  ctx->init(inline_elf("vadd", elf));
  EXPECT_TRUE(logs.has(kDebug, "[ELF MISS] inline " + n + " bytes (0 KB), kernel: vadd"));
  EXPECT_TRUE(logs.has(kDebug, "Adding kernel config: vadd"));
  EXPECT_TRUE(logs.has(kDebug, "[qte_metadata] QTE_METADATA read is compiled out"));
  EXPECT_TRUE(logs.has(kInfo, "Kernel config added: vadd"));
  EXPECT_EQ(call_count("hw_context", "add_config"), 1u);
  EXPECT_TRUE(ctx->has_registered_elf(checksum_of(elf)));
  EXPECT_FALSE(ctx->has_registered_elf({}));

  // With the record emptied here, the check for no calls at all further down proves that a hit
  // does not even parse the ELF again, let alone add it.
  dorv::testing::clear_calls();
  ctx->init(inline_elf("vadd", elf));
  ctx->init(inline_elf("alias", elf));  // the same bytes under a second name
  EXPECT_TRUE(logs.has(kDebug, "[ELF HIT] inline " + n + " bytes, kernel: vadd"));
  EXPECT_TRUE(logs.has(kDebug, "[ELF HIT] inline " + n + " bytes, kernel: alias"));
  EXPECT_TRUE(dorv::testing::calls().empty());

  // "alias" is now a configured name: another ELF under it is refused without a device call.
  ctx->init(inline_elf("alias", control_elf({"other"})));
  EXPECT_TRUE(logs.has(kWarn, "Kernel already registered: alias"));
  EXPECT_EQ(call_count("hw_context", "add_config"), 0u);
}

TEST_F(Dorv, KilobytesOfAMissAreWholeKilobytes) {
  auto ctx = context();
  // 5000 / 1024 is 4.88, and the log must say 4 KB: the division truncates. A size that is no
  // multiple of 1024 is needed to tell truncation from rounding, which would give 5.
  const std::vector<char> elf = control_elf_of_size("big", 5000);
  ASSERT_EQ(elf.size(), 5000u);
  ctx->init(inline_elf("big", elf));
  EXPECT_TRUE(logs.has(kDebug, "[ELF MISS] inline 5000 bytes (4 KB), kernel: big")) << logs.dump();
}

TEST_F(Dorv, PrecomputedChecksumIsTheKey) {
  auto ctx = context();
  // The key has nothing to do with the ELF's bytes. A kernel_checksum in the config replaces the
  // computed checksum, so the ELF is recorded under 0xAB 0xCD and a lookup by its real content
  // checksum finds nothing.
  const std::vector<uint8_t> key = {0xAB, 0xCD};
  const std::vector<char> elf = control_elf({"k"});
  ContextConfig options = inline_elf("k", elf);
  options["kernel_checksum"] = key;
  ctx->init(options);
  EXPECT_TRUE(ctx->has_registered_elf(key));
  EXPECT_FALSE(ctx->has_registered_elf(checksum_of(elf)));

  dorv::testing::clear_calls();
  // A known checksum is enough for a hit, so a caller that has registered the ELF once can leave
  // its bytes out from then on.
  ctx->init({{"kernel_name", std::string("k2")}, {"kernel_checksum", key}});  // no ELF given at all
  EXPECT_TRUE(logs.has(kDebug, "[ELF HIT] precomputed checksum, kernel: k2"));
  EXPECT_TRUE(dorv::testing::calls().empty());
}

TEST_F(Dorv, KernelReportedAsExistingIsTakenAsPresent) {
  // The container already brings a kernel named vadd, so adding an ELF with the same kernel makes
  // add_config throw "kernel already exists". init() treats that one error as success, unlike the
  // "device busy" error in DeviceFailuresReachTheCallerAndRecordNothing, which it passes on.
  const std::vector<char> image = dorv::format::write_kupabin({{}, {{"vadd", 3}}, {}});
  DORVContext ctx("kb", std::vector<uint8_t>(image.begin(), image.end()), {}, nullptr);
  const std::vector<char> elf = control_elf({"vadd"});
  EXPECT_TRUE(thrown_text([&] { ctx.init(inline_elf("vadd", elf)); }).empty());
  EXPECT_TRUE(logs.has(kDebug, "add_config exception: kernel already exists: vadd"));
  EXPECT_TRUE(logs.has(kInfo, "Kernel already exists in hw_context: vadd"));
  EXPECT_FALSE(logs.has(kInfo, "Kernel config added: vadd"));
  // The ELF counts as present: another kernel with it is a hit.
  EXPECT_TRUE(ctx.has_registered_elf(checksum_of(elf)));
  dorv::testing::clear_calls();
  ctx.init(inline_elf("vadd_alias", elf));
  EXPECT_EQ(call_count("hw_context", "add_config"), 0u);
}

TEST_F(Dorv, ElfRefusedForATakenNameIsNotRecorded) {
  auto ctx = context();
  ctx->init(inline_elf("k1", control_elf({"k1"})));
  // This ELF is first offered under the taken name k1 and then under its own name k2. Recording
  // its checksum on the refused attempt would turn the second attempt into a hit, add_config would
  // be skipped, and the kernel k2 would not exist when init_kernel asks for it.
  const std::vector<char> second = control_elf({"k2"});
  dorv::testing::clear_calls();
  ctx->init(inline_elf("k1", second));  // the name is taken: nothing reaches the device
  EXPECT_TRUE(logs.has(kWarn, "Kernel already registered: k1"));
  EXPECT_EQ(call_count("hw_context", "add_config"), 0u);
  EXPECT_FALSE(ctx->has_registered_elf(checksum_of(second)));

  // So a kernel of that ELF still gets its configuration, and can be made.
  ctx->init(inline_elf("k2", second));
  EXPECT_EQ(call_count("hw_context", "add_config"), 1u);
  EXPECT_EQ(dorv::testing::kernel_names(*ctx->hw_context()), (std::vector<std::string>{"k1", "k2"}));
  EXPECT_TRUE(ctx->has_registered_elf(checksum_of(second)));
  // The final proof that the configuration took effect: the backend can create the kernel, not
  // merely find the checksum on record.
  DORVBackend backend(ctx);
  EXPECT_TRUE(thrown_text([&] { backend.init_kernel("k2"); }).empty());
}

TEST_F(Dorv, MarkedKernelNamesAreConfigured) {
  auto ctx = context();
  // Marking a name has the same effect as having configured it: a later init() under that name
  // warns and leaves the device alone, although this context has not added any ELF.
  ctx->mark_kernel_registered("served");
  ctx->init(inline_elf("served", control_elf({"served"})));
  EXPECT_TRUE(logs.has(kWarn, "Kernel already registered: served"));
  EXPECT_EQ(call_count("hw_context", "add_config"), 0u);
}

TEST_F(Dorv, ElfFilesAreKeyedByTheirPath) {
  TempDir dir;
  const std::string path = dir.write("k.elf", control_elf({"fk"})).string();
  const std::vector<char> unused = control_elf({"unused"});
  auto ctx = context();
  // "kernel_data" without "kernel_data_size": the file is used.
  ContextConfig options{{"kernel_name", std::string("fk")},
                        {"kernel_data", reinterpret_cast<const uint8_t*>(unused.data())},
                        {"kernel_path", path}};
  // An inline ELF needs both its pointer and its size. With the size absent the config falls
  // through to kernel_path, so the bytes in `unused` play no part, and the kernel list below shows
  // fk rather than unused.
  ctx->init(options);
  EXPECT_TRUE(logs.has(kDebug, "[ELF MISS] file, kernel: fk, path: " + path));
  const auto opens = dorv::testing::calls("elf", "open");
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].name, path);
  // For a file the key is the checksum of the path's characters, not of the file's content. A
  // second init() with the same path is therefore recognised without opening the file.
  EXPECT_TRUE(ctx->has_registered_elf(content_checksum(path.data(), path.size())));
  EXPECT_EQ(dorv::testing::kernel_names(*ctx->hw_context()), (std::vector<std::string>{"fk"}));

  dorv::testing::clear_calls();
  ctx->init({{"kernel_name", std::string("fk2")}, {"kernel_path", path}});
  EXPECT_TRUE(logs.has(kDebug, "[ELF HIT] file, kernel: fk2, path: " + path));
  EXPECT_TRUE(dorv::testing::calls().empty());
}

TEST_F(Dorv, WrongOptionTypesAndMissingOptionsAddNothing) {
  const std::vector<char> elf = control_elf({"t"});
  const auto* data = reinterpret_cast<const uint8_t*>(elf.data());
  const uint64_t size = elf.size();
  // std::any_cast needs the exact type and converts nothing, so each entry breaks one option: an
  // int as name, a string as checksum, an int as data pointer, an int as size although the value
  // fits, and a string literal, which is stored as const char*, as path.
  const ContextConfig wrong[] = {
      {{"kernel_name", 7}, {"kernel_data", data}, {"kernel_data_size", size}},
      {{"kernel_name", std::string("t")}, {"kernel_checksum", std::string("ab")}},
      {{"kernel_name", std::string("t")}, {"kernel_data", 3}, {"kernel_data_size", size}},
      {{"kernel_name", std::string("t")}, {"kernel_data", data}, {"kernel_data_size", static_cast<int>(size)}},
      {{"kernel_name", std::string("t")}, {"kernel_path", "/no/such/file"}},
  };
  auto ctx = context();
  for (const ContextConfig& options : wrong) {
    logs.clear();
    EXPECT_TRUE(thrown_text([&] { ctx->init(options); }).empty());
    // Comparing the whole list shows that a bad config logs exactly one error. init() catches the
    // failed cast itself, so the caller sees no exception.
    EXPECT_EQ(logs.at(kError), (std::vector<std::string>{"Type cast in DORVContext::init failed: bad any_cast"}));
  }
  // A missing option is no error, just a debug message. The second call has data without a size
  // and no path to fall back on, so it counts as having no ELF at all.
  ctx->init({});
  EXPECT_TRUE(logs.has(kDebug, "No kernel_name found in DORVContext::init config"));
  ctx->init({{"kernel_name", std::string("t")}, {"kernel_data", data}});
  EXPECT_TRUE(logs.has(kDebug, "No kernel_path or kernel_data found in DORVContext::init config"));
  EXPECT_EQ(call_count("elf", "open"), 0u);
  EXPECT_EQ(call_count("hw_context", "add_config"), 0u);
  EXPECT_FALSE(ctx->has_registered_elf(checksum_of(elf)));
}

TEST_F(Dorv, DeviceFailuresReachTheCallerAndRecordNothing) {
  auto ctx = context();
  const std::vector<char> elf = control_elf({"f"});
  // The injected failure hits one add_config call. The error must reach the caller unchanged, and
  // the checksum must stay unrecorded; otherwise the retry below would be a hit and the kernel
  // would remain unconfigured.
  dorv::testing::inject_failure(dorv::testing::fault::add_config, "device busy");
  EXPECT_EQ(thrown_text([&] { ctx->init(inline_elf("f", elf)); }), "device busy");
  EXPECT_TRUE(logs.has(kDebug, "add_config exception: device busy"));
  EXPECT_FALSE(ctx->has_registered_elf(checksum_of(elf)));
  ctx->init(inline_elf("f", elf));  // tried again, and added
  // Two calls, because the emulator records the failed attempt as well as the one that succeeded.
  EXPECT_EQ(call_count("hw_context", "add_config"), 2u);
  EXPECT_TRUE(ctx->has_registered_elf(checksum_of(elf)));

  // These bytes are no ELF, so the failure comes while opening them. That path must leave the
  // cache as untouched as a failed add_config does.
  const std::vector<char> garbage(64, 'x');
  EXPECT_FALSE(thrown_text([&] { ctx->init(inline_elf("g", garbage)); }).empty());
  EXPECT_FALSE(ctx->has_registered_elf(checksum_of(garbage)));
}

// ---------------------------------------------------------------- quality of service

std::vector<dorv::qos_type> pushed_qos() {
  // Returns the pushes in call order, including those the device refused, since a call is recorded
  // whether or not it succeeds. The tests below rely on this to see the first attempt and its
  // retry separately.
  std::vector<dorv::qos_type> out;
  for (const auto& call : dorv::testing::calls("hw_context", "update_qos")) out.push_back(call.qos);
  return out;
}

TEST_F(Dorv, QosBaselineThenRunningTotals) {
  auto ctx = context();
  // Requests add up per key. The first one sets gops to 10 without a push, the next makes it 15. A
  // push carries the totals of the keys in that request alone, so latency goes out without gops.
  // is_preemptible is left out of pushes, and a request holding nothing else sends nothing.
  ctx->update_qos({{"gops", 10}});
  EXPECT_TRUE(pushed_qos().empty());  // the first request is the baseline
  ctx->update_qos({{"gops", 5}});
  ctx->update_qos({{"latency", 3}, {"is_preemptible", 1}});
  ctx->update_qos({{"is_preemptible", 0}});  // nothing left to push
  // The totals are 32-bit and wrap: 15 + 4294967285 is 4294967300, less 4294967296 leaves 4. A
  // caller can thus lower a total by adding the two's complement of the difference, here minus 11.
  ctx->update_qos({{"gops", 0xFFFFFFF5u}, {"priority", 2}});
  EXPECT_EQ(pushed_qos(), (std::vector<dorv::qos_type>{
                              {{"gops", 15}},
                              {{"latency", 3}},
                              {{"gops", 4}, {"priority", 2}},  // 15 + 0xFFFFFFF5 wraps
                          }));
  EXPECT_TRUE(logs.at(kWarn).empty());
}

TEST_F(Dorv, QosRetryWithoutPerfPref) {
  dorv::testing::reject_qos_key("perf_pref");
  auto ctx = context();
  ctx->update_qos({{"gops", 1}});
  // The first push holds both keys and is refused because of perf_pref, so the same push goes out
  // again without it. That makes two recorded calls with gops at 3, the baseline 1 plus 2.
  ctx->update_qos({{"perf_pref", 1}, {"gops", 2}});
  // The push shows perf_pref at 1 again rather than 2, so the refused amount was not kept in the
  // totals. With perf_pref dropped the retry would be empty and is not sent.
  ctx->update_qos({{"perf_pref", 1}});  // nothing is left after dropping it
  ctx->update_qos({{"gops", 1}});       // still pushing
  EXPECT_EQ(pushed_qos(), (std::vector<dorv::qos_type>{
                              {{"gops", 3}, {"perf_pref", 1}},
                              {{"gops", 3}},
                              {{"perf_pref", 1}},
                              {{"gops", 4}},
                          }));
  // The device ends up with gops alone, at 4. Losing perf_pref is expected and logs no warning, in
  // contrast to the refusals in the next test.
  EXPECT_EQ(dorv::testing::current_qos(*ctx->hw_context()), (dorv::qos_type{{"gops", 4}}));
  EXPECT_TRUE(logs.at(kWarn).empty());
}

TEST_F(Dorv, RefusedQosStopsPushing) {
  struct Case {
    std::vector<std::string> rejected;
    QosMap request;
    size_t calls_before_stop;
    std::string warning;
  };
  // The device names the first refused key in key order.
  const Case cases[] = {
      {{"gops"}, {{"perf_pref", 1}, {"gops", 2}}, 1,
       "DORVContext::update_qos ignored: qos key not supported by the device: gops"},
      {{"perf_pref", "priority"}, {{"perf_pref", 1}, {"priority", 2}}, 2,  // the retry is refused too
       "DORVContext::update_qos ignored: qos key not supported by the device: priority"},
  };
  for (const Case& c : cases) {
    // Refused keys add up in the emulator, so without this reset the second case would still
    // reject gops. The context is new in each round as well, because a context that has stopped
    // pushing stays that way.
    dorv::testing::reset();
    logs.clear();
    for (const auto& key : c.rejected) dorv::testing::reject_qos_key(key);
    auto ctx = context();
    // An empty request uses up the baseline, so the request under test is the first one that is
    // pushed.
    ctx->update_qos({});
    EXPECT_TRUE(thrown_text([&] { ctx->update_qos(c.request); }).empty());
    EXPECT_EQ(pushed_qos().size(), c.calls_before_stop);
    EXPECT_EQ(logs.at(kWarn), std::vector<std::string>{c.warning});
    // latency is a key the device accepts, so an unchanged call count shows that pushing has
    // stopped for the whole context and not just for the refused key.
    ctx->update_qos({{"latency", 1}});
    EXPECT_EQ(pushed_qos().size(), c.calls_before_stop);
  }
}

// ---------------------------------------------------------------- buffers

TEST_F(Dorv, OwnBufferIsMappedAndSyncsWhole) {
  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> buffer = alloc->allocate(100, BufferAccess::ReadWrite);
  EXPECT_EQ(buffer->size(), 100u);
  EXPECT_EQ(buffer->info().size, 100u);
  EXPECT_EQ(buffer->kind(), DeviceKind::NPU);
  // The buffer hands out the bo's own mapping, not a copy. Writes through data() land in the
  // memory that the next sync sends.
  EXPECT_EQ(buffer->data(), bo_of(buffer).map());
  EXPECT_EQ(std::as_const(*buffer).data(), bo_of(buffer).map());
  EXPECT_TRUE(logs.has(kDebug, "Creating DORVBuffer with dorv::bo, size: 100"));
  buffer->sync_to_device();
  buffer->sync_from_device();
  const auto syncs = dorv::testing::calls("bo", "sync");
  ASSERT_EQ(syncs.size(), 2u);
  // The loop index doubles as the expected direction: 0 for the sync to the device, which came
  // first, and 1 for the one back. Both cover the buffer from offset 0 to its full size.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(syncs[i].direction, i);
    EXPECT_EQ(syncs[i].size, 100u);
    EXPECT_EQ(syncs[i].offset, 0u);
  }
  EXPECT_TRUE(logs.has(kTrace, "Syncing buffer to device, size: 100"));
  EXPECT_TRUE(logs.has(kTrace, "Syncing buffer from device, size: 100"));
  buffer.reset();
  EXPECT_TRUE(logs.has(kTrace, "Destroying DORVBuffer"));
}

TEST_F(Dorv, AccessModesAskedOfTheDevice) {
  auto alloc = createAllocator(context());
  AlignedBlock memory(4096);
  struct Case {
    BufferAccess access;
    int own_mode;
    int user_mode;
  };
  // The same access is asked for on an own buffer and on caller memory, as the mode passed on can
  // differ between them: ReadWrite gives -1 for an own buffer and 3 for caller memory. A value
  // outside the enum is treated as ReadWrite rather than refused.
  const Case cases[] = {
      {BufferAccess::ReadOnly, 1, 1},
      {BufferAccess::KernelReadOnly, 1, 1},
      {BufferAccess::KernelWriteOnly, 2, 2},
      {BufferAccess::ReadWrite, -1, 3},
      {static_cast<BufferAccess>(9), -1, 3},
  };
  for (const Case& c : cases) {
    dorv::testing::clear_calls();
    auto own = alloc->allocate(64, c.access);
    auto user = alloc->allocate(64, memory.bytes, c.access);
    const auto creates = dorv::testing::calls("bo", "create");
    ASSERT_EQ(creates.size(), 2u);
    EXPECT_EQ(creates[0].name, "own");
    EXPECT_EQ(creates[0].mode, c.own_mode);
    EXPECT_EQ(creates[1].name, "user");
    EXPECT_EQ(creates[1].mode, c.user_mode);
  }
  dorv::testing::clear_calls();
  alloc->allocate(64, static_cast<void*>(memory.bytes));  // ReadWrite
  EXPECT_EQ(dorv::testing::calls("bo", "create").at(0).mode, 3);
}

TEST_F(Dorv, ReadOnlyBuffersRefuseMutableData) {
  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> buffer = alloc->allocate(8, BufferAccess::ReadOnly);
  EXPECT_NE(buffer->data(), nullptr);  // ReadWrite until a record says otherwise
  // The refusal depends on the access in the record, not on the one given to allocate(). The
  // source type is Uninitialized so that set_info has no bytes to fill in.
  buffer->set_info(record_of(SrcType::Uninitialized, {}, BufferAccess::ReadOnly));
  EXPECT_EQ(thrown_message([&] { buffer->data(); }), "Mutable data() called on read-only buffer; use const overload");
  // Reading stays possible through the const overload, which returns the same mapping.
  EXPECT_EQ(std::as_const(*buffer).data(), bo_of(buffer).map());
}

TEST_F(Dorv, ReadOnlyRecordsAreInitialisedBySetInfo) {
  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> buffer = alloc->allocate(5, BufferAccess::ReadOnly);
  // set_info fills the buffer itself and syncs it once. It has to write without going through the
  // mutable data(), which refuses read-only records. The two-byte pattern is repeated and cut off
  // at the fifth byte, so the last byte is 0xA1.
  buffer->set_info(record_of(SrcType::ConstInitialized, {{"const_value", "0xA1B2"}}, BufferAccess::ReadOnly));
  EXPECT_EQ(bytes_of(*buffer), (std::vector<uint8_t>{0xA1, 0xB2, 0xA1, 0xB2, 0xA1}));
  EXPECT_EQ(call_count("bo", "sync"), 1u);
  EXPECT_FALSE(thrown_message([&] { buffer->data(); }).empty());  // callers still get the refusal
}

TEST_F(Dorv, ConstValuePatterns) {
  // One 0x or 0X prefix is removed, then the digits are read in pairs and a lone last digit is
  // dropped: "abc" gives 0xAB, "0" gives nothing. A pair is read the way stoul reads base 16, so
  // blanks and signs are accepted, "-1" wraps to 0xFF and "1z" stops after the 1. In "0x0x12" the
  // second prefix is an ordinary pair, which reads as 0.
  const std::pair<const char*, std::vector<uint8_t>> cases[] = {
      {"0xA1B2", {0xA1, 0xB2}}, {"0XA1B2", {0xA1, 0xB2}}, {"abc", {0xAB}},   {"0x", {}},
      {"", {}},                 {"0", {}},               {" 1", {0x01}},
      {"+f", {0x0F}},           {"-1", {0xFF}},          {"1z", {0x01}},    {"0x0x12", {0x00, 0x12}},
  };
  for (const auto& [text, pattern] : cases) EXPECT_EQ(DORVBuffer::const_value_pattern(text), pattern) << text;
  // These fail because some pair starts with no hex digit at all. In "12 z" and "12--" the first
  // pair is fine, and the second still makes the whole text invalid.
  for (const char* bad : {"zz", "0xzz", "x1", "12 z", "12--"}) {
    try {
      DORVBuffer::const_value_pattern(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoul argument") << bad;
    }
  }
}

TEST_F(Dorv, InitImplFillsBySourceType) {
  auto alloc = createAllocator(context());
  struct Case {
    BufferInfo record;
    std::vector<uint8_t> expected;  // empty: untouched and not synced
  };
  const std::vector<uint8_t> zeros(5, 0);
  // A pattern without bytes, or no const_value at all, falls back to zeros. Keys must match in
  // full, so const_value2 is passed over, and of two const_value entries the first one wins,
  // giving 0x11. The remaining source types, and a value outside the enum, leave the buffer alone.
  const Case cases[] = {
      {record_of(SrcType::ZeroInitialized), zeros},
      {record_of(SrcType::ConstInitialized, {{"const_value", "0xA1B2"}}), {0xA1, 0xB2, 0xA1, 0xB2, 0xA1}},
      {record_of(SrcType::ConstInitialized, {{"const_value", "abc"}}), {0xAB, 0xAB, 0xAB, 0xAB, 0xAB}},
      {record_of(SrcType::ConstInitialized, {{"const_value", "0x"}}), zeros},
      {record_of(SrcType::ConstInitialized), zeros},
      {record_of(SrcType::ConstInitialized, {{"const_value2", "ff"}, {"const_value", "11"}, {"const_value", "22"}}),
       {0x11, 0x11, 0x11, 0x11, 0x11}},
      {record_of(SrcType::Uninitialized), {}},
      {record_of(SrcType::CopyData), {}},
      {record_of(SrcType::MMapFile), {}},
      {record_of(SrcType::ProduceBuffer), {}},
      {record_of(static_cast<SrcType>(9)), {}},
  };
  for (const Case& c : cases) {
    std::shared_ptr<IBuffer> buffer = alloc->allocate(5, BufferAccess::ReadWrite);
    // 0xEE occurs in none of the expected results, so a buffer that was skipped can be told from
    // one that was filled with zeros.
    std::memset(buffer->data(), 0xEE, 5);
    dorv::testing::clear_calls();
    logs.clear();
    buffer->init_impl(c.record);
    EXPECT_TRUE(logs.has(kDebug, "DORVBuffer::init_impl tag: 5, arg_idx: -3, source_type: " +
                                     to_string(c.record.source_type)));
    // An empty vector can stand for "untouched" because a buffer that is filled expects five
    // bytes, even when they are zeros.
    if (c.expected.empty()) {
      EXPECT_EQ(bytes_of(*buffer), std::vector<uint8_t>(5, 0xEE));
      EXPECT_EQ(call_count("bo", "sync"), 0u);
    } else {
      EXPECT_EQ(bytes_of(*buffer), c.expected);
      const auto syncs = dorv::testing::calls("bo", "sync");
      ASSERT_EQ(syncs.size(), 1u);
      // Filling happens in host memory, so it must be followed by one sync towards the device, or
      // the kernel would not see the new bytes.
      EXPECT_EQ(syncs[0].direction, 0);
    }
  }
}

TEST_F(Dorv, InitImplLogsAndRefusesMalformedPatterns) {
  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> buffer = alloc->allocate(8, BufferAccess::ReadWrite);
  buffer->init_impl(record_of(SrcType::ZeroInitialized));
  EXPECT_TRUE(logs.has(kTrace, "Zero-initializing buffer, size: 8"));
  buffer->init_impl(record_of(SrcType::ConstInitialized, {{"const_value", "0102"}}));
  EXPECT_TRUE(logs.has(kTrace, "Const-initializing buffer with pattern of 2 bytes, buffer size: 8"));

  dorv::testing::clear_calls();
  // Taken after two successful fills, so the buffer holds the repeated 01 02. The malformed text
  // must be rejected before the first byte is written, which leaves this content in place and
  // sends nothing.
  const std::vector<uint8_t> before = bytes_of(*buffer);
  try {
    buffer->init_impl(record_of(SrcType::ConstInitialized, {{"const_value", "zz"}}));
    ADD_FAILURE() << "no error";
  } catch (const std::invalid_argument& e) {
    EXPECT_STREQ(e.what(), "invalid stoul argument");
  }
  EXPECT_EQ(bytes_of(*buffer), before);
  EXPECT_EQ(call_count("bo", "sync"), 0u);
}

TEST_F(Dorv, ExternalMemoryIsWrappedInPlace) {
  auto alloc = createAllocator(context());
  // The block starts on a 4 KiB boundary, which is what allows the bo to use the caller's memory
  // directly. data() then returns the caller's own pointer, and no bytes are copied.
  AlignedBlock memory(8192);
  std::shared_ptr<IBuffer> buffer = alloc->allocate(8192, static_cast<void*>(memory.bytes));
  EXPECT_EQ(buffer->data(), memory.bytes);
  EXPECT_EQ(std::as_const(*buffer).data(), memory.bytes);
  EXPECT_TRUE(logs.has(kTrace, "Allocating DORV buffer wrapping external memory, size: 8192"));
  EXPECT_TRUE(logs.has(kDebug, "Creating DORVBuffer with dorv::bo wrapping external memory, size: 8192"));
  const auto creates = dorv::testing::calls("bo", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "user");
  EXPECT_TRUE(dorv::testing::info(bo_of(buffer)).user_memory);
}

TEST_F(Dorv, MisalignedCallerMemoryIsMirrored) {
  // In strict mode the device sees host writes just through a sync, so a copy step left out of
  // either direction would show up below.
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  auto alloc = createAllocator(context());
  AlignedBlock block(8192);
  // 16 bytes past the page boundary, so the memory cannot be wrapped. The buffer gets a bo of its
  // own and copies on each sync, yet data() keeps returning the caller's pointer, so the caller
  // need not know which case applies.
  uint8_t* memory = block.bytes + 16;
  for (int i = 0; i < 100; ++i) memory[i] = static_cast<uint8_t>(i);
  std::shared_ptr<IBuffer> buffer = alloc->allocate(100, memory, BufferAccess::ReadWrite);
  EXPECT_TRUE(logs.has(kWarn, "[NOT 4K ALIGNED] void* ptr=" + to_hex_string(reinterpret_cast<uintptr_t>(memory)) +
                                  ", offset=16, size=100 (0 MB), falling back to memcpy"));
  EXPECT_EQ(dorv::testing::calls("bo", "create").at(0).name, "own");
  EXPECT_EQ(buffer->size(), 100u);
  EXPECT_EQ(buffer->data(), memory);
  EXPECT_EQ(std::as_const(*buffer).data(), memory);

  memory[0] = 200;  // a later input reaches the device with the next sync
  buffer->sync_to_device();
  // A view of the device's side, not a snapshot: the write to image[1] further down changes what
  // the next sync from the device brings back.
  const auto image = dorv::testing::device_image(bo_of(buffer));
  EXPECT_EQ(image[0], 200);
  EXPECT_EQ(image[99], 99);
  image[1] = 77;  // a device result reaches the caller
  buffer->sync_from_device();
  EXPECT_EQ(memory[1], 77);
  // The block has room on both sides of the 100 bytes, so these reads are within it. A copy that
  // used a rounded size, or started at the page boundary, would overwrite one of them.
  EXPECT_EQ(memory[-1], 0);  // nothing outside the range is touched
  EXPECT_EQ(memory[100], 0);
}

TEST_F(Dorv, AllocationRefusals) {
  auto alloc = createAllocator(context());
  uint8_t byte = 0;
  // A mapping that owns nothing. The deleter does nothing, so the test has nothing to clean up
  // when the refused mapping is dropped.
  auto null_mapping = [] { return MmapPtr(nullptr, [](uint8_t*) {}); };
  EXPECT_EQ(thrown_message([&] { alloc->allocate(0, BufferAccess::ReadWrite); }),
            "Allocation size must be greater than 0");
  // Both arguments are invalid here. The size is checked first, so the message is about the size,
  // and the null pointer is reported once the size is valid.
  EXPECT_EQ(thrown_message([&] { alloc->allocate(0, static_cast<void*>(nullptr), BufferAccess::ReadWrite); }),
            "Allocation size must be greater than 0");
  EXPECT_EQ(thrown_message([&] { alloc->allocate(1, static_cast<void*>(nullptr), BufferAccess::ReadWrite); }),
            "External pointer must not be null");
  EXPECT_EQ(thrown_message([&] { alloc->allocate(0, null_mapping()); }), "Allocation size must be greater than 0");
  EXPECT_EQ(thrown_message([&] { alloc->allocate(1, null_mapping()); }), "Mmap pointer must not be null");
  EXPECT_EQ(call_count("bo", "create"), 0u);

  // The fake reports the NPU kind, which satisfies the allocator's constructor, but it offers no
  // device. The missing device is therefore noticed at allocation.
  auto no_device = std::make_shared<FakeContext>(DeviceKind::NPU);
  DORVAllocator headless(no_device);
  EXPECT_EQ(thrown_message([&] { headless.allocate(4, BufferAccess::ReadWrite); }),
            "Device is not available from context");
  EXPECT_EQ(thrown_message([&] { headless.allocate(4, static_cast<void*>(&byte)); }),
            "Device is not available from context");

  // Built directly, without the allocator's checks in front. The constructors must refuse null
  // pointers themselves, and the MirrorCallerMemory tag selects the copying variant from the same
  // arguments.
  dorv::bo some = dorv::ext::bo(dorv::device(0), 16);
  EXPECT_EQ(thrown_message([&] { DORVBuffer(some, static_cast<void*>(nullptr)); }), "External pointer must not be null");
  EXPECT_EQ(thrown_message([&] { DORVBuffer(some, null_mapping()); }), "Mmap pointer must not be null");
  EXPECT_EQ(thrown_message([&] { DORVBuffer(some, static_cast<void*>(nullptr), DORVBuffer::MirrorCallerMemory{}); }),
            "External pointer must not be null");
}

TEST_F(Dorv, AllocatorNeedsAnNpuContext) {
  EXPECT_EQ(thrown_message([] { DORVAllocator(nullptr); }), "Context must not be null for DORVAllocator");
  EXPECT_EQ(thrown_message([] { DORVAllocator(std::make_shared<FakeContext>(DeviceKind::CPU)); }),
            "DORVAllocator requires NPU device context");
  // The factory has its own null check with its own text. A CPU context passes that check and is
  // refused by the DORVAllocator constructor, hence the identical message in the next statement.
  EXPECT_EQ(thrown_message([] { createAllocator(nullptr); }), "Context must not be null for allocator creation");
  EXPECT_EQ(thrown_message([] { createAllocator(std::make_shared<FakeContext>(DeviceKind::CPU)); }),
            "DORVAllocator requires NPU device context");
  {
    auto alloc = createAllocator(context());
    EXPECT_EQ(alloc->kind(), BackendKind::DORV);
    EXPECT_TRUE(logs.has(kDebug, "Creating DORV allocator"));
    EXPECT_TRUE(logs.has(kTrace, "DORVAllocator created for NPU device"));
    EXPECT_TRUE(logs.has(kInfo, "DORVAllocator initialized"));
  }
  EXPECT_TRUE(logs.has(kTrace, "DORVAllocator destroyed"));
}

// ---------------------------------------------------------------- mapped regions

// A region of `size` bytes at `offset` past a 4 KiB boundary that counts its releases.
struct CountedRegion {
  // `start` is computed from `block`, and members are initialised in the order they are declared,
  // so the block has to stay first.
  AlignedBlock block;
  uint8_t* start;
  int releases = 0;
  CountedRegion(size_t size, size_t offset) : block(size + offset), start(block.bytes + offset) {
    // 7 is odd, so the values run through all 256 byte values before repeating. A copy shifted by
    // a few bytes would not compare equal.
    for (size_t i = 0; i < size; ++i) start[i] = static_cast<uint8_t>(i * 7);
  }
  // The deleter counts and frees nothing; the memory belongs to the block. It captures `this`, so
  // the region must stay where it is and outlive the MmapPtr. Two calls give two owners, and each
  // of them adds one release.
  MmapPtr owner() {
    return MmapPtr(start, [this](uint8_t*) { ++releases; });
  }
};

TEST_F(Dorv, WholeFileMappingIsPaddedToAPage) {
  TempDir dir;
  std::vector<char> content(5000);
  // The cycle of 251 does not divide the page size, so the second page starts with different
  // values than the first and swapped or repeated pages would be noticed.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i % 251);
  const fs::path file = dir.write("weights.bin", content);
  MmapPtr mapping = file_mapping_ptr(platform::os::FileMap::open_copy_on_write(file.string()));
  ASSERT_TRUE(is_file_mapping(mapping));
  // Has to be read before the mapping is moved into allocate(), as afterwards the buffer owns it.
  uint8_t* start = mapping.get();

  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> buffer = alloc->allocate(5000, std::move(mapping));
  // 5000 bytes need two pages, so the size becomes 8192. Growing past the end of the data is
  // allowed for a file mapping, because the system maps whole pages and the rest of the last one
  // is readable. The caller must expect size() to be larger than what it asked for.
  EXPECT_EQ(buffer->size(), 8192u);
  EXPECT_EQ(std::as_const(*buffer).data(), start);
  // Compares the 5000 bytes of the file and no more; what follows in the second page is padding.
  EXPECT_EQ(std::memcmp(buffer->data(), content.data(), content.size()), 0);
  EXPECT_TRUE(logs.has(kTrace, "Allocating DORV buffer wrapping mmap, size: 5000, size_4k_aligned: 8192"));
  EXPECT_TRUE(logs.has(kDebug, "Creating DORVBuffer with dorv::bo wrapping mmap'd memory, size: 8192"));
  const auto creates = dorv::testing::calls("bo", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "user");
  EXPECT_EQ(creates[0].mode, -1);
  EXPECT_EQ(creates[0].size, 8192u);
  buffer->sync_to_device();
  EXPECT_EQ(dorv::testing::calls("bo", "sync").at(0).size, 8192u);
}

TEST_F(Dorv, OtherAlignedRegionsAreWrappedOnlyInWholePages) {
  auto alloc = createAllocator(context());
  CountedRegion pages(8192, 0);
  EXPECT_FALSE(is_file_mapping(pages.owner()));
  // The temporary owner in the check above was destroyed at the end of its statement and counted
  // as a release, so the counter starts over here.
  pages.releases = 0;
  // The region is no file mapping, but it is aligned and exactly two pages long. No padding is
  // needed, so it can be wrapped in place, and the buffer takes over its ownership.
  std::shared_ptr<IBuffer> wrapped = alloc->allocate(8192, pages.owner());
  EXPECT_EQ(wrapped->size(), 8192u);
  EXPECT_EQ(std::as_const(*wrapped).data(), pages.start);
  EXPECT_EQ(dorv::testing::calls("bo", "create").at(0).name, "user");
  EXPECT_EQ(pages.releases, 0);
  wrapped.reset();
  EXPECT_EQ(pages.releases, 1);  // the buffer owned the region

  dorv::testing::clear_calls();
  // Aligned, but 5000 bytes do not fill the second page, and nothing says that the memory behind
  // them belongs to the region. The allocator therefore copies into an own bo of exactly 5000
  // bytes instead of padding to 8192.
  CountedRegion partial(5000, 0);
  std::shared_ptr<IBuffer> copied = alloc->allocate(5000, partial.owner());
  EXPECT_EQ(partial.releases, 1);  // released when the call ended
  EXPECT_EQ(copied->size(), 5000u);
  EXPECT_NE(std::as_const(*copied).data(), partial.start);
  EXPECT_EQ(std::memcmp(copied->data(), partial.start, 5000), 0);
  const auto creates = dorv::testing::calls("bo", "create");
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].name, "own");
  EXPECT_EQ(creates[0].size, 5000u);
}

TEST_F(Dorv, MisalignedRegionsAreCopied) {
  auto alloc = createAllocator(context());
  // 3145728 bytes, a round 3 MB, so the size in the log message has one obvious value. The offset
  // of 16 is what forces the copy; the size would be a whole number of pages.
  const size_t size = 3 * 1048576;
  CountedRegion region(size, 16);
  std::shared_ptr<IBuffer> buffer = alloc->allocate(size, region.owner());
  EXPECT_TRUE(logs.has(kWarn, "[NOT 4K ALIGNED] MmapPtr ptr=" + to_hex_string(reinterpret_cast<uintptr_t>(region.start)) +
                                  ", offset=16, size=3145728 (3 MB), copying data"));
  // The copy is complete when allocate() returns, so the region is released at once and not kept
  // for the life of the buffer.
  EXPECT_EQ(region.releases, 1);
  EXPECT_EQ(buffer->size(), size);
  EXPECT_EQ(std::memcmp(buffer->data(), region.start, size), 0);
}

// ---------------------------------------------------------------- sub-buffers

TEST_F(Dorv, SubBuffersShareTheParentsMemory) {
  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> parent = alloc->allocate(4096, BufferAccess::ReadWrite);
  // The size comes before the offset: 16 bytes starting at byte 32. Both are plain integers, so
  // swapping them would still compile.
  std::shared_ptr<IBuffer> sub = alloc->allocate_sub(parent, 16, 32);
  EXPECT_TRUE(logs.has(kTrace, "Allocated DORV sub-buffer: size=16, offset=32, parent_size=4096"));
  EXPECT_EQ(sub->size(), 16u);
  EXPECT_EQ(bo_of(sub).address(), bo_of(parent).address() + 32);
  // A byte written at 32 through the parent appears as byte 0 of the sub-buffer, without a sync,
  // because both use the same host memory.
  static_cast<uint8_t*>(parent->data())[32] = 42;
  EXPECT_EQ(static_cast<const uint8_t*>(std::as_const(*sub).data())[0], 42);
  parent.reset();  // the sub-buffer keeps what it needs of the parent
  EXPECT_EQ(static_cast<const uint8_t*>(std::as_const(*sub).data())[0], 42);
}

TEST_F(Dorv, SubBufferRanges) {
  auto alloc = createAllocator(context());
  std::shared_ptr<IBuffer> parent = alloc->allocate(4096, BufferAccess::ReadWrite);
  // The end of the parent is a valid offset for an empty sub-buffer, and 96 bytes at 4000 end
  // exactly at 4096. One byte more, in the first refused pair, makes 4097.
  EXPECT_EQ(alloc->allocate_sub(parent, 0, 4096)->size(), 0u);
  EXPECT_EQ(alloc->allocate_sub(parent, 96, 4000)->size(), 96u);
  // The last two pairs overflow when added: ~0 + 1 is 0 in 64 bits, which a plain size + offset
  // comparison would accept. The check has to notice them all the same.
  const std::pair<uint64_t, uint64_t> refused[] = {{97, 4000}, {0, 4097}, {~0ull, 1}, {1, ~0ull}};
  for (const auto& [size, offset] : refused) {
    // The captures are written out as size = size because a lambda in C++17 cannot capture
    // structured bindings by reference portably.
    EXPECT_EQ(thrown_message([&, size = size, offset = offset] { alloc->allocate_sub(parent, size, offset); }),
              "Sub-buffer range exceeds parent buffer size");
  }
  EXPECT_EQ(thrown_message([&] { alloc->allocate_sub(nullptr, 1, 0); }), "Parent buffer must not be null");
  EXPECT_EQ(thrown_message([&] { alloc->allocate_sub(std::make_shared<HostBuffer>(64), 1, 0); }),
            "Parent buffer must be an DORV buffer");
  // Has the right device kind but no native handle, so it gets past the kind check and shows that
  // the handle is checked separately.
  auto handleless = std::make_shared<HostBuffer>(64, DeviceKind::NPU);
  EXPECT_EQ(thrown_message([&] { alloc->allocate_sub(handleless, 1, 0); }), "Parent buffer has no native handle");
}

// ---------------------------------------------------------------- backend

TEST_F(Dorv, BackendConstruction) {
  auto ctx = context();
  auto npu_fake = std::make_shared<FakeContext>(DeviceKind::NPU);
  auto cpu_fake = std::make_shared<FakeContext>(DeviceKind::CPU);
  auto dorv_alloc = createAllocator(ctx);
  auto cpu_alloc = std::make_shared<FakeAlloc>(BackendKind::CPU);
  EXPECT_EQ(thrown_message([] { DORVBackend(nullptr); }), "Context must not be null");
  // Braces are needed here: DORVBackend(cpu_fake); would declare a new variable called cpu_fake
  // instead of calling the constructor.
  EXPECT_EQ(thrown_message([&] { DORVBackend{cpu_fake}; }), "DORVBackend requires NPU device context");
  EXPECT_EQ(thrown_message([&] { DORVBackend(nullptr, dorv_alloc); }), "Context must not be null");
  // Two things are wrong, a CPU context and no allocator, and the allocator is reported. Together
  // with the neighbouring checks this fixes the order: null context, null allocator, kind of the
  // context, kind of the allocator.
  EXPECT_EQ(thrown_message([&] { DORVBackend(cpu_fake, nullptr); }), "Allocator must not be null");
  EXPECT_EQ(thrown_message([&] { DORVBackend(cpu_fake, dorv_alloc); }), "DORVBackend requires NPU device context");
  EXPECT_EQ(thrown_message([&] { DORVBackend(ctx, cpu_alloc); }), "DORVBackend requires DORV allocator, got CPU");
  EXPECT_EQ(thrown_message([&] { DORVBackend(npu_fake, std::make_shared<FakeAlloc>(BackendKind::X86SIM)); }),
            "DORVBackend requires DORV allocator, got X86SIM");

  // The destructor messages are counted at the end, so the log has to start empty here.
  logs.clear();
  {
    DORVBackend backend(ctx);
    EXPECT_EQ(backend.kind(), BackendKind::DORV);
    EXPECT_EQ(backend.supported_device_kinds(), std::vector<DeviceKind>{DeviceKind::NPU});
    EXPECT_TRUE(backend.supports_device_kind(DeviceKind::NPU));
    EXPECT_FALSE(backend.supports_device_kind(DeviceKind::CPU));
    EXPECT_EQ(backend.context(), ctx);
    ASSERT_NE(backend.allocator(), nullptr);
    EXPECT_EQ(backend.allocator()->kind(), BackendKind::DORV);
    EXPECT_TRUE(logs.has(kDebug, "Creating DORVBackend with injected context"));
    EXPECT_TRUE(logs.has(kInfo, "DORVBackend initialized with injected context"));
    DORVBackend with_alloc(ctx, dorv_alloc);
    // An allocator passed in is used as it is; the pointers are equal. With the context alone, as
    // above, the backend makes its own.
    EXPECT_EQ(with_alloc.allocator(), dorv_alloc);
    EXPECT_TRUE(logs.has(kInfo, "DORVBackend initialized with injected context and allocator"));
  }
  EXPECT_EQ(logs.count(kTrace, "DORVBackend destroyed"), 2u);
}

TEST_F(Dorv, InitKernelChecksAndLogs) {
  auto ctx = context();
  ctx->init(inline_elf("vadd", control_elf({"vadd"})));
  DORVBackend backend(ctx);
  dorv::testing::clear_calls();
  EXPECT_EQ(thrown_message([&] { backend.init_kernel(""); }), "Kernel name must not be empty");
  EXPECT_TRUE(dorv::testing::calls().empty());

  logs.clear();
  // The device's error is logged and still reaches the caller with its text unchanged; the prefix
  // appears in the log alone.
  EXPECT_EQ(thrown_text([&] { backend.init_kernel("nope"); }), "kernel 'nope' not found on the hardware context");
  EXPECT_EQ(logs.at(kError), std::vector<std::string>{"Exception initializing kernel: kernel 'nope' not found on the hardware context"});

  logs.clear();
  dorv::testing::clear_calls();
  backend.init_kernel("vadd");
  // One init_kernel call logs this line twice, while the kernel and its run are created once each,
  // as the counts below show.
  EXPECT_EQ(logs.count(kInfo, "Kernel initialized: vadd"), 2u);
  EXPECT_TRUE(logs.has(kDebug, "Initializing kernel: vadd"));
  EXPECT_TRUE(logs.has(kInfo, "Kernel initializing: vadd"));
  EXPECT_EQ(call_count("kernel", "create"), 1u);
  EXPECT_EQ(call_count("run", "create"), 1u);

  // Counts as an NPU context, so the backend can be built on it, but it has no hardware context to
  // create a kernel on. This comes to light in init_kernel.
  auto fake = std::make_shared<FakeContext>(DeviceKind::NPU);
  DORVBackend on_fake(fake);
  EXPECT_EQ(thrown_message([&] { on_fake.init_kernel("vadd"); }),
            "Context does not provide hw_context (not an DORV context?)");
  // With a usable hardware context in place, the changed kind is the one thing left to object to.
  // init_kernel must ask for the kind again instead of relying on the check made at construction.
  fake->hw = ctx->hw_context();
  fake->kind = DeviceKind::CPU;
  EXPECT_EQ(thrown_message([&] { on_fake.init_kernel("vadd"); }),
            "Device kind is not supported by DORVBackend in DORVBackend::init_kernel");
}

// Adds a context with vadd configured and a backend on it. init_kernel is left to the tests,
// because the first of them checks what happens without it.
class DorvBackendRun : public Dorv {
 protected:
  void SetUp() override {
    // The base SetUp resets the emulator, so it has to run before the context is created and not
    // after.
    Dorv::SetUp();
    ctx = context();
    ctx->init(inline_elf("vadd", control_elf({"vadd"})));
    backend = std::make_shared<DORVBackend>(ctx);
    alloc = backend->allocator();
  }

  // Sets the index in the buffer's record, which is where setup_runs looks for the argument to
  // bind; the position in the list passed to it does not count.
  std::shared_ptr<IBuffer> buffer_at(int32_t kernel_arg_idx, uint64_t size = 4096) {
    std::shared_ptr<IBuffer> buffer = alloc->allocate(size, BufferAccess::ReadWrite);
    BufferInfo record;
    record.kernel_arg_idx = kernel_arg_idx;
    buffer->set_info(record);
    return buffer;
  }

  // These live until the fixture is destroyed, which is after TearDown has reset the emulator.
  // They go in reverse order, so the context is released after the allocator and the backend.
  std::shared_ptr<DORVContext> ctx;
  std::shared_ptr<DORVBackend> backend;
  std::shared_ptr<IAlloc> alloc;
};

TEST_F(DorvBackendRun, NothingRunsBeforeInitKernel) {
  auto buffer = buffer_at(0);
  // Making the buffer above already used the device, so the record is emptied to leave just what
  // the four refused entry points might do.
  dorv::testing::clear_calls();
  const std::string message = "DORVBackend - init_kernel() not called";
  EXPECT_EQ(thrown_message([&] { backend->setup_runs({buffer}); }), message);
  EXPECT_EQ(thrown_message([&] { backend->set_run_arg(0, buffer); }), message);
  EXPECT_EQ(thrown_message([&] { backend->execute(); }), message);
  uint8_t memory[8] = {};
  EXPECT_EQ(thrown_message([&] { backend->bind_run_arg(0, memory, 8, BufferAccess::ReadWrite); }), message);
  EXPECT_TRUE(dorv::testing::calls("run", "").empty());
}

TEST_F(DorvBackendRun, SetupRunsBindsByKernelArgIdx) {
  backend->init_kernel("vadd");
  auto three = buffer_at(3);
  auto zero = buffer_at(0);
  dorv::testing::clear_calls();
  // Index 3 is bound before index 0, following the list, and the null entry is skipped without an
  // error. The log still counts it, hence "3 buffers" with two bindings.
  backend->setup_runs({three, nullptr, zero});
  const auto args = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0].index, 3);
  EXPECT_EQ(args[0].target, dorv::testing::id_of(bo_of(three)));
  EXPECT_EQ(args[1].index, 0);
  EXPECT_EQ(args[1].target, dorv::testing::id_of(bo_of(zero)));
  EXPECT_TRUE(logs.has(kDebug, "Setting up runs with 3 buffers"));
  EXPECT_TRUE(logs.has(kInfo, "Run configuration setup complete"));
}

TEST_F(DorvBackendRun, SetupRunsRefusals) {
  backend->init_kernel("vadd");
  auto good = buffer_at(0);
  auto handleless = std::make_shared<HostBuffer>(8, DeviceKind::NPU);
  // A default-constructed bo: the handle pointing at it is not null, but there is no buffer behind
  // it. The fake buffer keeps a raw pointer to it, so it is declared first and destroyed last.
  dorv::bo empty_bo;
  auto empty = std::make_shared<HostBuffer>(8, DeviceKind::NPU);
  empty->handle = &empty_bo;
  const std::pair<std::shared_ptr<IBuffer>, std::string> cases[] = {
      {std::make_shared<HostBuffer>(8), "All buffers must be DORV buffers for DORV backend"},
      {handleless, "Buffer at index 1 does not provide native handle"},
      {empty, "Buffer at index 1 has invalid dorv::bo "},
  };
  // The bad buffer is second in the list, which gives the index 1 in the messages. The buffer
  // before it is bound before the bad one is looked at, and that binding is not taken back.
  for (const auto& [bad, message] : cases) {
    dorv::testing::clear_calls();
    EXPECT_EQ(thrown_message([&, &bad = bad] { backend->setup_runs({good, bad}); }), message);
    EXPECT_EQ(call_count("run", "set_arg"), 1u);  // entries before the bad one stay bound
  }
}

TEST_F(DorvBackendRun, SetRunArgRefusalsAndRebinding) {
  backend->init_kernel("vadd");
  auto handleless = std::make_shared<HostBuffer>(8, DeviceKind::NPU);
  dorv::bo empty_bo;
  auto empty = std::make_shared<HostBuffer>(8, DeviceKind::NPU);
  empty->handle = &empty_bo;
  const std::pair<std::shared_ptr<IBuffer>, std::string> cases[] = {
      {nullptr, "set_run_arg: buffer must not be null for kernel_arg_idx=5"},
      {std::make_shared<HostBuffer>(8), "Buffer must be an DORV buffer for DORV backend"},
      {handleless, "Buffer for kernel_arg_idx=5 does not provide native handle"},
      {empty, "Buffer for kernel_arg_idx=5 has invalid dorv::bo "},
  };
  dorv::testing::clear_calls();
  for (const auto& [bad, message] : cases) {
    EXPECT_EQ(thrown_message([&, &bad = bad] { backend->set_run_arg(5, bad); }), message);
  }
  // Here a refusal happens before the run is touched, so an earlier binding of argument 5 would
  // remain in force.
  EXPECT_EQ(call_count("run", "set_arg"), 0u);

  auto buffer = buffer_at(9);
  backend->set_run_arg(2, buffer);  // the given index, not the record's
  const auto args = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].index, 2);
  EXPECT_TRUE(logs.has(kDebug, "Re-bound single kernel arg: kernel_arg_idx=2"));
}

TEST_F(DorvBackendRun, ExecuteThrowsUnlessTheRunCompletes) {
  backend->init_kernel("vadd");
  logs.clear();
  backend->execute();
  EXPECT_TRUE(logs.has(kDebug, "Executing DORV kernel: vadd"));
  EXPECT_TRUE(logs.has(kDebug, "Kernel execution complete: vadd"));
  // execute() waits for the run, and returning normally means that the wait ended in "completed".
  EXPECT_EQ(dorv::testing::calls("run", "wait").at(0).state, "completed");

  // The shared helper checks the other outcomes. It is given the texts this backend uses, so the
  // same checks can serve another backend with different wording.
  nimort::testing::expect_execute_fails_unless_completed(
      *backend, logs, {"vadd", "DORV kernel 'vadd'", "Exception executing kernel: ", kDebug, "Kernel execution complete: vadd"});
}

// ---------------------------------------------------------------- one whole execution

// out[i] = a[i] + b[i] over 32-bit words; arguments 0 (a), 1 (out) and 2 (b).
constexpr size_t kWords = 1000;

void register_vadd() {
  // Stands in for the device code. The emulator calls it when a run executes, and call.data gives
  // the memory bound to an argument index. The 1000 words take 4000 bytes, which fit in the
  // 4096-byte buffers and in the 5000 bytes of the file.
  dorv::testing::register_kernel("vadd", [](dorv::testing::kernel_call& call) {
    const auto* a = call.data<const int32_t>(0);
    auto* out = call.data<int32_t>(1);
    const auto* b = call.data<const int32_t>(2);
    for (size_t i = 0; i < kWords; ++i) out[i] = a[i] + b[i];
  });
}

class DorvExecution : public Dorv {
 protected:
  void SetUp() override {
    Dorv::SetUp();
    // Must follow the reset in the base SetUp, which would otherwise undo it. Strict mode is what
    // makes a missing sync visible in the results.
    dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
    register_vadd();
  }

  // Runs vadd on an own buffer (a), aligned caller memory (out) and a file mapping of
  // 5000 bytes (b); the sums the caller sees.
  std::vector<int32_t> run_vadd(bool sync_inputs) {
    // The words fill the first 4000 bytes and the rest stays zero. With b[i] = 1000 * i and a[i] =
    // i the expected sum is 1001 * i, so each operand can be recognised in the result: 7 gives
    // 7007.
    std::vector<char> file(5000, 0);
    auto* b_words = reinterpret_cast<int32_t*>(file.data());
    for (size_t i = 0; i < kWords; ++i) b_words[i] = static_cast<int32_t>(1000 * i);
    const fs::path path = dir.write("b.bin", file);

    auto ctx = context();
    ctx->init(inline_elf("vadd", control_elf({"vadd"})));
    auto alloc = createAllocator(ctx);
    std::shared_ptr<IBuffer> a = alloc->allocate(4096, BufferAccess::ReadWrite);
    std::shared_ptr<IBuffer> out = alloc->allocate(4096, out_memory.bytes, BufferAccess::ReadWrite);
    std::shared_ptr<IBuffer> b =
        alloc->allocate(5000, file_mapping_ptr(platform::os::FileMap::open_copy_on_write(path.string())));
    const std::pair<std::shared_ptr<IBuffer>, int32_t> args[] = {{a, 0}, {out, 1}, {b, 2}};
    // setup_runs takes the argument index from the record, so the records have to be set before it
    // is called.
    for (const auto& [buffer, idx] : args) {
      BufferInfo record;
      record.kernel_arg_idx = idx;
      buffer->set_info(record);
    }
    // Written to host memory after allocation. The device does not have these values until the
    // sync below.
    auto* a_words = static_cast<int32_t*>(a->data());
    for (size_t i = 0; i < kWords; ++i) a_words[i] = static_cast<int32_t>(i);

    DORVBackend backend(ctx, alloc);
    backend.init_kernel("vadd");
    backend.setup_runs({a, out, b});
    // Leaving these two calls out is the single difference between the two tests that use this
    // function.
    if (sync_inputs) {
      a->sync_to_device();
      b->sync_to_device();
    }
    backend.execute();
    out->sync_from_device();
    // Read straight from the caller's memory, not through the buffer: the block is aligned and
    // wrapped in place, so the sync from the device has put the sums there.
    const auto* sums = reinterpret_cast<const int32_t*>(out_memory.bytes);
    // Copied into a vector, so the result does not depend on the buffers, which end with this
    // function.
    return std::vector<int32_t>(sums, sums + kWords);
  }

  TempDir dir;
  AlignedBlock out_memory{4096};
};

TEST_F(DorvExecution, InputsSyncedRunAndOutputReadBack) {
  const std::vector<int32_t> sums = run_vadd(true);
  for (size_t i = 0; i < kWords; ++i) ASSERT_EQ(sums[i], static_cast<int32_t>(1001 * i)) << i;

  // The device calls, in order.
  std::vector<dorv::testing::call_record> calls;
  // Calls of type "module" are left out, as they are no part of the order checked here. The
  // remaining calls are numbered from 0, and the checks below use those numbers.
  for (const auto& call : dorv::testing::calls()) {
    if (call.type != "module") calls.push_back(call);
  }
  struct Expected {
    const char* type;
    const char* method;
  };
  // By position: 0 to 3 set up the context, 4 to 6 create a, out and b, 7 and 8 the kernel and its
  // run, 9 to 11 bind the arguments, 12 and 13 sync the inputs, 14 to 16 run, and 17 reads the
  // output back. A new device call in the library shifts the positions used further down.
  const Expected order[] = {
      {"device", "open"},     {"hw_context", "create"}, {"elf", "open"},       {"hw_context", "add_config"},
      {"bo", "create"},       {"bo", "create"},         {"bo", "create"},      {"kernel", "create"},
      {"run", "create"},      {"run", "set_arg"},       {"run", "set_arg"},    {"run", "set_arg"},
      {"bo", "sync"},         {"bo", "sync"},           {"run", "start"},      {"run", "execute"},
      {"run", "wait"},        {"bo", "sync"},
  };
  // An ASSERT, because the code below indexes up to 17 and must not go on with a shorter list.
  ASSERT_EQ(calls.size(), std::size(order));
  for (size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].type, order[i].type) << i;
    EXPECT_EQ(calls[i].method, order[i].method) << i;
  }
  EXPECT_EQ(calls[0].index, 0);
  EXPECT_EQ(calls[1].mode, 1);
  EXPECT_EQ(calls[4].name, "own");
  EXPECT_EQ(calls[5].name, "user");
  EXPECT_EQ(calls[5].mode, 3);
  EXPECT_EQ(calls[6].name, "user");
  EXPECT_EQ(calls[6].mode, -1);
  EXPECT_EQ(calls[6].size, 8192u);
  EXPECT_EQ(calls[7].name, "vadd");
  // Call 9 + i binds argument i to the bo made by call 4 + i, which links a, out and b to the
  // arguments 0, 1 and 2.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[9 + i].index, i);
    EXPECT_EQ(calls[9 + i].target, calls[4 + i].object);
  }
  // Position 5, the output, is missing on purpose: it is not sent to the device before the run.
  // The size of b is 8192 because its 5000 bytes were padded to whole pages.
  const uint64_t input_ids[] = {calls[4].object, calls[6].object};
  const uint64_t input_sizes[] = {4096, 8192};
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(calls[12 + i].object, input_ids[i]);
    EXPECT_EQ(calls[12 + i].direction, 0);
    EXPECT_EQ(calls[12 + i].size, input_sizes[i]);
    EXPECT_EQ(calls[12 + i].offset, 0u);
  }
  EXPECT_EQ(calls[16].state, "completed");
  EXPECT_EQ(calls[17].object, calls[5].object);
  EXPECT_EQ(calls[17].direction, 1);
  EXPECT_EQ(calls[17].size, 4096u);
}

TEST_F(DorvExecution, WithoutInputSyncsTheSumsAreWrong) {
  const std::vector<int32_t> sums = run_vadd(false);
  size_t right = 0;
  // Starts at 1 because the expected sum at 0 is 0, which memory that was not synced could hold by
  // chance. From there on not a single sum may be right.
  for (size_t i = 1; i < kWords; ++i) right += sums[i] == static_cast<int32_t>(1001 * i);
  EXPECT_EQ(right, 0u);
}

TEST_F(DorvExecution, MisalignedMemoryBoundAsArgumentsReachesBothWays) {
  auto ctx = context();
  ctx->init(inline_elf("vadd", control_elf({"vadd"})));
  DORVBackend backend(ctx);
  backend.init_kernel("vadd");
  // Each array starts 16 bytes into its own page and takes 4000 bytes, ending at 4016, so the
  // three do not overlap and none of them is aligned.
  AlignedBlock block(4 * 4096);
  auto* a = reinterpret_cast<int32_t*>(block.bytes + 16);
  auto* out = reinterpret_cast<int32_t*>(block.bytes + 4096 + 16);
  auto* b = reinterpret_cast<int32_t*>(block.bytes + 2 * 4096 + 16);
  for (size_t i = 0; i < kWords; ++i) a[i] = b[i] = static_cast<int32_t>(i);
  const uint64_t bytes = kWords * sizeof(int32_t);
  // bind_run_arg makes the buffer and binds it in one step. The returned buffer has to be kept,
  // since the copies between the caller's memory and the bo happen in its sync calls.
  auto a_buffer = backend.bind_run_arg(0, a, bytes, BufferAccess::KernelReadOnly);
  auto out_buffer = backend.bind_run_arg(1, out, bytes, BufferAccess::KernelWriteOnly);
  auto b_buffer = backend.bind_run_arg(2, b, bytes, BufferAccess::KernelReadOnly);
  EXPECT_EQ(logs.count(kWarn, "[NOT 4K ALIGNED] void* ptr="), 3u);

  // Two rounds without binding again. With a = round * i and b = i the sums are 2i and then 3i, so
  // stale input from the first round, or an output that is not copied back, fails the second.
  for (int round = 1; round <= 2; ++round) {
    for (size_t i = 0; i < kWords; ++i) a[i] = static_cast<int32_t>(round * i);  // a new input each round
    a_buffer->sync_to_device();
    b_buffer->sync_to_device();
    backend.execute();
    out_buffer->sync_from_device();
    for (size_t i = 0; i < kWords; ++i) ASSERT_EQ(out[i], static_cast<int32_t>((round + 1) * i)) << round << " " << i;
  }
}

}  // namespace
