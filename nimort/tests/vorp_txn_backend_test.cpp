// The transaction-flow backend on the emulated device: configuration from subgraph
// attributes, the control-packet patch blob, both flows and their device calls, patching
// and re-binding, and a host kernel that follows the patched addresses.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_context.h"
#include "backend/dorv/vorp_txn_backend.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"
#include "support/run_state_checks.h"
#include "zav/loader.h"
#include "zav_archive_builder.h"

namespace {

using namespace nimort;
using nimort::testing::FakeContext;
using nimort::testing::HostBuffer;
using nimort::testing::LogCapture;
using nimort::testing::record_at;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;
constexpr auto kTrace = spdlog::level::trace;
constexpr auto kDebug = spdlog::level::debug;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kError = spdlog::level::err;

// ---------------------------------------------------------------- helpers

// Little-endian bytes of a value.
std::vector<uint8_t> le(uint64_t value, size_t bytes = 8) {
  std::vector<uint8_t> out(bytes);
  // Byte i is the value shifted down by 8 * i, so le(0x80000000) is 00 00 00 80 and four zero
  // bytes. The count must not exceed 8, because a shift by 64 bits is undefined.
  for (size_t i = 0; i < bytes; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
  return out;
}

// Keeps the low bytes only; a value too wide for the field loses its upper part without notice.
void append(std::vector<uint8_t>& out, uint64_t value, size_t bytes) {
  const std::vector<uint8_t> part = le(value, bytes);
  out.insert(out.end(), part.begin(), part.end());
}

// A "VPAT" blob; `declared` overrides the record count of the header.
std::vector<uint8_t> patch_blob(const std::vector<CtrlPatchRecord>& records, uint32_t version = 1,
                                std::optional<uint32_t> declared = std::nullopt) {
  // The header is 16 bytes: the magic, the version, the record count and a reserved word, four
  // bytes each.
  std::vector<uint8_t> out = {'V', 'P', 'A', 'T'};
  append(out, version, 4);
  append(out, declared.value_or(static_cast<uint32_t>(records.size())), 4);
  append(out, 0xDEADBEEF, 4);  // reserved, not read
  // A record takes 4 + 4 + 2 + 2 = 12 bytes, so a blob of two records is 16 + 24 = 40 bytes long.
  for (const CtrlPatchRecord& r : records) {
    append(out, r.patch_offset, 4);
    append(out, r.addend, 4);
    append(out, r.arg_idx, 2);
    append(out, r.field_width, 2);
  }
  return out;
}

// The parameter order differs from the struct's: the argument comes before the addend here. The
// default width of 6 is the one the parser accepts.
CtrlPatchRecord patch(uint32_t offset, uint16_t arg, uint32_t addend = 0, uint16_t width = 6) {
  return CtrlPatchRecord{offset, addend, arg, width};
}

// The 48-bit field at `offset`.
uint64_t field_at(const uint8_t* bytes, size_t offset) {
  uint64_t value = 0;
  // Reads from the highest of six bytes down to the lowest, so 20 10 00 80 00 00 gives 0x80001020.
  // The upper 16 bits of the result are zero.
  for (int i = 5; i >= 0; --i) value = value << 8 | bytes[offset + static_cast<size_t>(i)];
  return value;
}

std::vector<uint8_t> bytes_at(const uint8_t* bytes, size_t offset, size_t n) {
  return std::vector<uint8_t>(bytes + offset, bytes + offset + n);
}

std::vector<char> control_elf(const std::string& kernel) { return dorv::format::write_control_elf({{kernel}, {}}); }

// The same ELF as control_elf, converted from char to the byte type that elf_blob uses.
std::vector<uint8_t> elf_bytes(const std::string& kernel) {
  const std::vector<char> elf = control_elf(kernel);
  return std::vector<uint8_t>(elf.begin(), elf.end());
}

// The cast is unchecked, so it fits only buffers whose native handle is a dorv::bo. A HostBuffer
// without a handle must not be passed here.
dorv::bo& bo_of(const std::shared_ptr<IBuffer>& buffer) { return *static_cast<dorv::bo*>(buffer->native_handle()); }
// The id is what the recorded device calls give as target or object, so it ties a call to a
// buffer.
uint64_t id_of(const std::shared_ptr<IBuffer>& buffer) { return dorv::testing::id_of(bo_of(buffer)); }

// A subgraph view with the given attributes, over an archive it keeps.
class SubgraphAttributes {
 public:
  // Replaces the attributes of the first subgraph in the sample archive, then builds, loads and
  // views it, in that order because each step reads the result of the one before.
  explicit SubgraphAttributes(std::vector<zav::testing::AttributeDesc> attributes) {
    zav::testing::ArchiveDesc desc = zav::testing::sample_archive();
    desc.subgraphs->at(0).attributes = std::move(attributes);
    bytes_ = zav::testing::build_archive(desc);
    archive_ = zav::load_from_memory(bytes_.data(), bytes_.size());
    // The loader reports failure with a null pointer; throwing here gives a clear message instead
    // of a null access on the next line.
    if (!archive_) throw std::runtime_error("test archive does not load");
    view_ = archive_->getSubgraph(0);
  }
  const zav::ISubgraphView& view() const { return *view_; }

 private:
  // Members are destroyed in reverse order, so the view goes before the archive, and the archive
  // before the bytes it was loaded from. Keep this order when adding members.
  std::vector<uint8_t> bytes_;
  std::unique_ptr<zav::IZAVView> archive_;
  std::unique_ptr<zav::ISubgraphView> view_;
};

// ---------------------------------------------------------------- configuration

TEST(VorpTxnConfig, DefaultsAndAttributes) {
  struct Case {
    const char* what;
    std::vector<zav::testing::AttributeDesc> attributes;
    VorpTxnConfig expected;
  };
  // idx needs five entries: instruction argument, its size argument, first and last address
  // argument, and patch target, in that order.
  auto config = [](uint64_t opcode, bool use_elf, uint64_t ddr, std::vector<int32_t> idx) {
    VorpTxnConfig c;
    c.opcode = opcode;
    c.use_elf = use_elf;
    c.ddr_addr_offset = ddr;
    c.instr_arg_idx = idx[0];
    c.instr_size_arg_idx = idx[1];
    c.first_addr_arg_idx = idx[2];
    c.last_addr_arg_idx = idx[3];
    c.patch_target_arg_idx = idx[4];
    return c;
  };
  // Numbers choose their base from the prefix and stop at the first character that does not fit:
  // "0X4" is 4, "010" is octal 8, " 9 words" is 9. The opcode defaults to 2 in the raw flow and 3
  // in the ELF flow, but a given opcode wins, as the row with 9 shows. Any non-zero use_elf turns
  // the ELF flow on, including -2.
  const Case cases[] = {
      {"no attributes", {}, config(2, false, 0x80000000, {1, 2, 3, 7, 7})},
      {"ELF flow changes the opcode default", {{"vorp.use_elf", "1"}}, config(3, true, 0x80000000, {1, 2, 3, 7, 7})},
      {"any non-zero use_elf", {{"vorp.use_elf", "-2"}, {"vorp.opcode", "9"}}, config(9, true, 0x80000000, {1, 2, 3, 7, 7})},
      {"use_elf 0 keeps the raw flow", {{"vorp.use_elf", "0x0"}}, config(2, false, 0x80000000, {1, 2, 3, 7, 7})},
      {"hexadecimal, octal and trailing text",
       {{"vorp.ddr_addr_offset", "0x40000000"},
        {"vorp.instr_arg_idx", "0X4"},
        {"vorp.instr_size_arg_idx", "010"},
        {"vorp.first_addr_arg_idx", " 9 words"},
        {"vorp.last_addr_arg_idx", "0xc"},
        {"vorp.patch_target_arg_idx", "-1"}},
       config(2, false, 0x40000000, {4, 8, 9, 12, -1})},
      {"empty texts keep the defaults", {{"vorp.instr_arg_idx", ""}, {"vorp.opcode", ""}},
       config(2, false, 0x80000000, {1, 2, 3, 7, 7})},
      {"the widest values",
       {{"vorp.opcode", "0xffffffffffffffff"}, {"vorp.ddr_addr_offset", "0"}, {"vorp.instr_arg_idx", "2147483647"},
        {"vorp.instr_size_arg_idx", "-2147483648"}},
       config(0xFFFFFFFFFFFFFFFFull, false, 0, {2147483647, INT32_MIN, 3, 7, 7})},
  };
  for (const Case& c : cases) {
    SubgraphAttributes sg(c.attributes);
    const VorpTxnConfig got = read_vorp_txn_config(sg.view());
    const VorpTxnConfig& want = c.expected;
    EXPECT_EQ(got.opcode, want.opcode) << c.what;
    EXPECT_EQ(got.use_elf, want.use_elf) << c.what;
    EXPECT_EQ(got.ddr_addr_offset, want.ddr_addr_offset) << c.what;
    EXPECT_EQ(got.instr_arg_idx, want.instr_arg_idx) << c.what;
    EXPECT_EQ(got.instr_size_arg_idx, want.instr_size_arg_idx) << c.what;
    EXPECT_EQ(got.first_addr_arg_idx, want.first_addr_arg_idx) << c.what;
    EXPECT_EQ(got.last_addr_arg_idx, want.last_addr_arg_idx) << c.what;
    EXPECT_EQ(got.patch_target_arg_idx, want.patch_target_arg_idx) << c.what;
    // Reading attributes leaves both blobs empty even when the ELF flow is on, so a caller has to
    // fill them before configure.
    EXPECT_TRUE(got.elf_blob.empty() && got.ctrl_patch_blob.empty()) << c.what;
  }
}

TEST(VorpTxnConfig, TagsAreGivenWhenAsked) {
  SubgraphAttributes with({{"vorp.ctrl_patch_tag", "patches"}, {"vorp.elf_tag", "code"}});
  // Both strings start with other text, to show that the call overwrites them. The second call
  // finds no tag attributes and must clear them, not keep the values of the first.
  std::string patch_tag = "old", elf_tag = "old";
  read_vorp_txn_config(with.view(), &patch_tag, &elf_tag);
  EXPECT_EQ(patch_tag, "patches");
  EXPECT_EQ(elf_tag, "code");
  SubgraphAttributes without({});
  read_vorp_txn_config(without.view(), &patch_tag, &elf_tag);
  EXPECT_EQ(patch_tag, "");
  EXPECT_EQ(elf_tag, "");
  // The tag pointers are optional; a caller that wants only the numbers may leave them out.
  EXPECT_NO_THROW(read_vorp_txn_config(without.view()));
}

// The standard conversion texts; signed indices are 32-bit on every platform.
TEST(VorpTxnConfig, NumbersThatDoNotReadThrowTheStandardErrors) {
  struct Case {
    const char* key;
    const char* text;
    bool out_of_range;
    const char* message;
  };
  // The opcode and the address offset are read as unsigned 64-bit values, so 2^64 is the first one
  // too large. The flag and the indices are read as signed 32-bit: 2147483648 and -2147483649 lie
  // one step outside. " +" has a sign but no digit, so it counts as invalid, not as 0.
  const Case cases[] = {
      {"vorp.opcode", "abc", false, "invalid stoull argument"},
      {"vorp.opcode", " +", false, "invalid stoull argument"},
      {"vorp.ddr_addr_offset", "0x10000000000000000", true, "stoull argument out of range"},
      {"vorp.instr_arg_idx", "x1", false, "invalid stol argument"},
      {"vorp.use_elf", "yes", false, "invalid stol argument"},
      {"vorp.first_addr_arg_idx", "2147483648", true, "stol argument out of range"},
      {"vorp.last_addr_arg_idx", "-2147483649", true, "stol argument out of range"},
      {"vorp.patch_target_arg_idx", "0x100000000", true, "stol argument out of range"},
  };
  for (const Case& c : cases) {
    SubgraphAttributes sg({zav::testing::AttributeDesc{c.key, c.text}});
    try {
      read_vorp_txn_config(sg.view());
      // Without this, a text that converts quietly would let the case pass.
      ADD_FAILURE() << c.key << "=" << c.text << ": nothing thrown";
    } catch (const std::out_of_range& e) {
      // The type is checked as well as the text. The two exception classes do not derive from each
      // other, so the order of the handlers does not matter, and any other type escapes and fails
      // the test.
      EXPECT_TRUE(c.out_of_range) << c.key << "=" << c.text;
      EXPECT_STREQ(e.what(), c.message);
    } catch (const std::invalid_argument& e) {
      EXPECT_FALSE(c.out_of_range) << c.key << "=" << c.text;
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

// ---------------------------------------------------------------- patch blob

TEST(VorpPatchBlob, Refusals) {
  std::vector<uint8_t> bad_magic = patch_blob({});
  bad_magic[3] = 'X';
  // Two records need 40 bytes. Cut to 27, the blob has a whole header but only 11 bytes of
  // records, one short of even a single record.
  std::vector<uint8_t> declared_two = patch_blob({patch(0, 3), patch(8, 4)});
  declared_two.resize(27);
  // The 15-byte blob is one byte short of a header and also lacks the magic, so its message shows
  // that the length is checked first. The last row has three good records before the bad one, and
  // the index in the message counts from 0.
  const std::pair<std::vector<uint8_t>, std::string> cases[] = {
      {std::vector<uint8_t>(15, 'V'), "VorpTxnBackend - control-packet patch blob is truncated"},
      {bad_magic, "VorpTxnBackend - control-packet patch blob has a bad magic"},
      {patch_blob({}, 2), "VorpTxnBackend - unsupported control-packet patch blob version 2"},
      {patch_blob({}, 0xFFFFFFFF), "VorpTxnBackend - unsupported control-packet patch blob version 4294967295"},
      {declared_two, "VorpTxnBackend - control-packet patch blob declares 2 records but is only 27 bytes"},
      // 16 + 12 * count computed in 32 bits would wrap to 4 and pass.
      {patch_blob({}, 1, 0xFFFFFFFF),
       "VorpTxnBackend - control-packet patch blob declares 4294967295 records but is only 16 bytes"},
      {patch_blob({patch(0, 3), patch(8, 3), patch(16, 4), patch(24, 5, 0, 8)}),
       "VorpTxnBackend - patch record 3 has field width 8, expected 6"},
  };
  for (const auto& [blob, message] : cases) {
    CtrlPatches parsed;
    // A count left over from earlier use must be gone even when the parse throws; 99 would stay
    // visible otherwise.
    parsed.patch_count = 99;
    // A structured binding cannot be captured directly by a lambda before C++20, so blob is bound
    // to a new reference in the capture list.
    EXPECT_EQ(thrown_message([&, &blob = blob] { parse_patch_blob(blob, parsed); }), message);
    EXPECT_EQ(parsed.patch_count, 0u) << message;
  }
  // The records before a bad one stay.
  CtrlPatches parsed;
  // Index 6 is the field-width row, so it must follow when rows are added before it. Two records
  // for argument 3 and one for argument 4 are already stored when the fourth is refused, while the
  // loop above found patch_count still 0.
  EXPECT_FALSE(thrown_text([&] { parse_patch_blob(std::get<0>(cases[6]), parsed); }).empty());
  EXPECT_EQ(parsed.patches.size(), 2u);
  EXPECT_EQ(parsed.patches[3].size(), 2u);
  EXPECT_EQ(parsed.patches[4].size(), 1u);
}

TEST(VorpPatchBlob, AcceptedBlobs) {
  CtrlPatches parsed;
  // No bytes at all means no patches and is accepted, unlike 15 bytes, which are a truncated
  // header.
  parse_patch_blob({}, parsed);
  EXPECT_TRUE(parsed.patches.empty());
  EXPECT_EQ(parsed.patch_count, 0u);

  parse_patch_blob(patch_blob({}), parsed);  // a header of no records
  EXPECT_TRUE(parsed.patches.empty());
  EXPECT_EQ(parsed.patch_count, 0u);

  // 65535 is the largest argument index the 16-bit field can hold.
  std::vector<uint8_t> two = patch_blob({patch(0, 3), patch(8, 65535, 7)});
  two.resize(44, 0xEE);  // trailing bytes are ignored
  parse_patch_blob(two, parsed);
  EXPECT_EQ(parsed.patch_count, 2u);
  EXPECT_EQ(parsed.patches[65535], std::vector<CtrlPatchRecord>{patch(8, 65535, 7)});

  // Lists per argument in blob order; arguments in ascending order.
  parse_patch_blob(patch_blob({patch(0, 5, 1), patch(6, 3, 2), patch(12, 5, 3)}), parsed);
  EXPECT_EQ(parsed.patch_count, 3u);
  ASSERT_EQ(parsed.patches.size(), 2u);
  // Argument 5 comes first in the blob, yet iteration starts at 3. Patching depends on this order
  // when two arguments write to the same offset.
  EXPECT_EQ(parsed.patches.begin()->first, 3);
  EXPECT_EQ(parsed.patches[5], (std::vector<CtrlPatchRecord>{patch(0, 5, 1), patch(12, 5, 3)}));

  // A new parse replaces the old result.
  parse_patch_blob({}, parsed);
  EXPECT_TRUE(parsed.patches.empty());
}

// ---------------------------------------------------------------- backend on the device

class Vorp : public ::testing::Test {
 protected:
  // The device state is shared by the tests, so it is reset before the context is made and again
  // in TearDown; recorded calls from one test would otherwise upset the exact counts of the next.
  void SetUp() override {
    dorv::testing::reset();
    ctx = std::make_shared<DORVContext>("vorp", QosMap{}, nullptr);
  }
  void TearDown() override { dorv::testing::reset(); }

  // The raw flow finds its kernel by name on the hardware context.
  void make_raw_kernel_known(const std::string& name) {
    // These bytes are released on return, so the later lookup in init_kernel works by name alone,
    // with nothing of this vector left to read.
    const std::vector<char> elf = control_elf(name);
    ctx->init({{"kernel_name", name},
               {"kernel_data", reinterpret_cast<const uint8_t*>(elf.data())},
               {"kernel_data_size", static_cast<uint64_t>(elf.size())}});
  }

  // The order matters: the ELF blob is filled in first because configure refuses an empty one, the
  // raw kernel must be known before init_kernel looks it up, and configure comes before
  // init_kernel because it selects the flow. The config is moved last, after its fields have been
  // read.
  std::shared_ptr<VorpTxnBackend> backend_with(VorpTxnConfig config, const std::string& kernel = "txn") {
    auto backend = std::make_shared<VorpTxnBackend>(ctx);
    if (config.use_elf && config.elf_blob.empty()) config.elf_blob = elf_bytes(kernel);
    if (!config.use_elf) make_raw_kernel_known(kernel);
    backend->configure(std::move(config));
    backend->init_kernel(kernel);
    return backend;
  }

  // The record carries the kernel argument index, and setup_runs goes by that index, not by the
  // buffer's place in the list.
  std::shared_ptr<IBuffer> buffer_at(const std::shared_ptr<Backend>& backend, int32_t arg, uint64_t size = 4096) {
    std::shared_ptr<IBuffer> buffer = backend->allocator()->allocate(size, BufferAccess::ReadWrite);
    buffer->set_info(record_at(arg));
    return buffer;
  }

  // An instruction buffer of 10 bytes at 1 and buffers at 3 to 7.
  std::vector<std::shared_ptr<IBuffer>> raw_buffers(const std::shared_ptr<Backend>& backend) {
    // Position 0 is argument 1, and position k from 1 on is argument k + 2. buffers[1] is
    // therefore argument 3, and buffers[5] is argument 7, the default patch target. Tests that
    // index this list rely on that.
    std::vector<std::shared_ptr<IBuffer>> out = {buffer_at(backend, 1, 10)};
    for (int32_t arg = 3; arg <= 7; ++arg) out.push_back(buffer_at(backend, arg));
    return out;
  }

  std::shared_ptr<DORVContext> ctx;
  LogCapture logs;
};

TEST_F(Vorp, Construction) {
  EXPECT_EQ(thrown_message([] { VorpTxnBackend(nullptr); }), "Context must not be null");
  auto cpu = std::make_shared<FakeContext>(DeviceKind::CPU);
  EXPECT_EQ(thrown_message([&] { VorpTxnBackend{cpu}; }), "VorpTxnBackend requires NPU device context");
  logs.clear();
  {
    // The inner block ends the backend's life early, so that the destructor's log line can be
    // looked for after it.
    VorpTxnBackend backend(ctx);
    EXPECT_EQ(backend.kind(), BackendKind::DORV);
    EXPECT_EQ(backend.supported_device_kinds(), std::vector<DeviceKind>{DeviceKind::NPU});
    EXPECT_TRUE(backend.supports_device_kind(DeviceKind::NPU));
    EXPECT_FALSE(backend.supports_device_kind(DeviceKind::CPU));
    EXPECT_EQ(backend.context(), ctx);
    ASSERT_NE(backend.allocator(), nullptr);
    EXPECT_EQ(backend.allocator()->kind(), BackendKind::DORV);
    EXPECT_TRUE(logs.has(kInfo, "VorpTxnBackend initialized with injected context"));
    EXPECT_EQ(backend.patches().patch_count, 0u);  // no configuration yet: defaults, no patches
  }
  EXPECT_TRUE(logs.has(kTrace, "VorpTxnBackend destroyed"));
}

TEST_F(Vorp, ConfigureChecksAndLogs) {
  VorpTxnBackend backend(ctx);
  // Both ends of the address range are included, so 5 to 4 holds nothing and is refused, while 5
  // to 5 would be one argument.
  VorpTxnConfig reversed;
  reversed.first_addr_arg_idx = 5;
  reversed.last_addr_arg_idx = 4;
  EXPECT_EQ(thrown_message([&] { backend.configure(reversed); }), "VorpTxnBackend::configure - empty address-arg range");
  VorpTxnConfig no_elf;
  no_elf.use_elf = true;
  EXPECT_EQ(thrown_message([&] { backend.configure(no_elf); }),
            "VorpTxnBackend::configure - ELF flow requires a non-empty elf_blob (vorp.elf_tag data missing)");
  // Errors of the blob parser come out of configure unchanged, with no extra prefix.
  VorpTxnConfig bad_blob;
  bad_blob.ctrl_patch_blob = patch_blob({}, 2);
  EXPECT_EQ(thrown_message([&] { backend.configure(bad_blob); }),
            "VorpTxnBackend - unsupported control-packet patch blob version 2");

  logs.clear();
  VorpTxnConfig good;
  // The log prints the offset in lower-case hexadecimal and the opcode in decimal, which the
  // expected line below depends on.
  good.ddr_addr_offset = 0xABC0;
  good.ctrl_patch_blob = patch_blob({patch(0, 3), patch(6, 4), patch(12, 3)});
  backend.configure(good);
  EXPECT_EQ(backend.patches().patch_count, 3u);
  EXPECT_TRUE(logs.has(kDebug, "VorpTxnBackend configured: use_elf=0, opcode=2, ddr_offset=0xabc0, patches=3"))
      << logs.dump();
  VorpTxnConfig elf;
  elf.use_elf = true;
  // The opcode is set by hand because the struct starts at 2 for both flows; the change to 3 for
  // the ELF flow is made when attributes are read, not in configure.
  elf.opcode = 3;
  // One byte is enough here, since configure asks only that the blob is not empty. Its content is
  // first opened in init_kernel.
  elf.elf_blob = {1};
  backend.configure(elf);  // replaces the patches
  EXPECT_EQ(backend.patches().patch_count, 0u);
  EXPECT_TRUE(logs.has(kDebug, "VorpTxnBackend configured: use_elf=1, opcode=3, ddr_offset=0x80000000, patches=0"));
}

TEST_F(Vorp, InitKernelChecksAndLogs) {
  VorpTxnBackend backend(ctx);
  EXPECT_EQ(thrown_message([&] { backend.init_kernel(""); }), "Kernel name must not be empty");
  // setup_runs needs the kernel that init_kernel creates; a failed init_kernel, like the one
  // above, does not count.
  EXPECT_EQ(thrown_message([&] { backend.setup_runs({}); }), "VorpTxnBackend::setup_runs - init_kernel() not called");
  // The fake claims to be an NPU, so the constructor accepts it, but it has no hardware context
  // until one is put in below.
  auto fake = std::make_shared<FakeContext>(DeviceKind::NPU);
  VorpTxnBackend on_fake(fake);
  EXPECT_EQ(thrown_message([&] { on_fake.init_kernel("txn"); }),
            "Context does not provide hw_context (not an DORV context?)");
  fake->hw = ctx->hw_context();
  // The kind changes after construction, which shows that init_kernel checks it again and does not
  // rely on the constructor's check.
  fake->kind = DeviceKind::CPU;
  EXPECT_EQ(thrown_message([&] { on_fake.init_kernel("txn"); }),
            "Device kind is not supported by VorpTxnBackend in VorpTxnBackend::init_kernel");

  logs.clear();
  // A failure from the device is logged with a prefix and then thrown on with its own text, so the
  // thrown text and the logged one differ by that prefix.
  EXPECT_EQ(thrown_text([&] { backend.init_kernel("nope"); }), "kernel 'nope' not found on the hardware context");
  EXPECT_EQ(logs.at(kError),
            std::vector<std::string>{"Exception initializing txn kernel: kernel 'nope' not found on the hardware context"});
  // The same backend succeeds once the name is known, so a failed init_kernel can be tried again.
  // No configure has been called, and the defaults select the raw flow.
  make_raw_kernel_known("txn");
  backend.init_kernel("txn");
  EXPECT_TRUE(logs.has(kInfo, "VORP txn kernel initialized: txn (raw txn)"));

  VorpTxnConfig garbage;
  garbage.use_elf = true;
  // Not empty, so configure takes it; opening it as an ELF is what fails.
  garbage.elf_blob = std::vector<uint8_t>(64, 'x');
  backend.configure(garbage);
  logs.clear();
  // The device's wording is not fixed here: it only has to be non-empty and to appear in the log
  // behind the prefix.
  const std::string what = thrown_text([&] { backend.init_kernel("txn"); });
  EXPECT_FALSE(what.empty());
  EXPECT_EQ(logs.at(kError), std::vector<std::string>{"Exception initializing txn kernel: " + what});

  VorpTxnConfig elf;
  elf.use_elf = true;
  // This name was never made known to the context, so init_kernel can find it only through the
  // ELF's own module.
  elf.elf_blob = elf_bytes("from_elf");
  backend.configure(elf);
  backend.init_kernel("from_elf");
  EXPECT_TRUE(logs.has(kInfo, "VORP txn kernel initialized: from_elf (ELF/module)"));
}

TEST_F(Vorp, RawFlowDeviceCalls) {
  auto backend = std::make_shared<VorpTxnBackend>(ctx);
  make_raw_kernel_known("txn");
  // Allocated before the configuration is built, because the offset below is worked out from the
  // address of one of these buffers.
  const auto buffers = raw_buffers(backend);
  const uint64_t target_address = bo_of(buffers[5]).address();
  // ddr_addr_offset + address of argument 3 is 0x80001000: with the addend 0x20 the field
  // holds 0x80001020.
  VorpTxnConfig config;
  // Unsigned arithmetic: even if the address were above 0x80001000, the difference would wrap and
  // adding the address back would still give 0x80001000.
  config.ddr_addr_offset = 0x80001000 - bo_of(buffers[1]).address();
  config.ctrl_patch_blob = patch_blob({patch(16, 3, 0x20), patch(0, 4), patch(32, 7, 0x10)});
  backend->configure(config);
  // Allocation and loading the kernel may have left records, and the checks below count on the
  // kernel creation being call 0.
  dorv::testing::clear_calls();
  logs.clear();
  backend->init_kernel("txn");
  backend->setup_runs(buffers);
  backend->execute();

  const std::vector<dorv::testing::call_record> calls = dorv::testing::calls();
  // One kernel, one run, eight arguments, one synchronisation, then start, execute and wait: 1 + 1
  // + 8 + 1 + 3 = 14.
  ASSERT_EQ(calls.size(), 14u);
  EXPECT_EQ(calls[0].type, "kernel");
  EXPECT_EQ(calls[0].method, "create");
  EXPECT_EQ(calls[0].name, "txn");
  EXPECT_EQ(calls[0].target, 0u);  // no module
  EXPECT_EQ(calls[1].type, "run");
  EXPECT_EQ(calls[1].method, "create");
  // Points at the first argument call, so set_args[i] is the call for kernel argument i.
  const dorv::testing::call_record* set_args = &calls[2];
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(set_args[i].type, "run");
    EXPECT_EQ(set_args[i].method, "set_arg");
    EXPECT_EQ(set_args[i].index, i);
  }
  EXPECT_EQ(set_args[0].bytes, le(2));
  EXPECT_EQ(set_args[1].target, id_of(buffers[0]));
  EXPECT_EQ(set_args[2].bytes, le(2));  // 10 bytes are 2 whole words
  for (int32_t arg = 3; arg <= 7; ++arg) {
    const auto& call = set_args[arg];
    // Target 0 means that no buffer object is bound: in the raw flow an address argument is a
    // plain 64-bit number, the buffer's address plus ddr_addr_offset.
    EXPECT_EQ(call.target, 0u);
    EXPECT_EQ(call.bytes, le(config.ddr_addr_offset + bo_of(buffers[static_cast<size_t>(arg - 2)]).address())) << arg;
  }
  EXPECT_EQ(calls[10].type, "bo");
  EXPECT_EQ(calls[10].method, "sync");
  // Patches are written through the target's host memory, so it has to be synchronised after the
  // last field and before the start, or the device could run with old addresses.
  EXPECT_EQ(calls[10].object, id_of(buffers[5]));
  EXPECT_EQ(calls[10].direction, 0);
  const char* rest[] = {"start", "execute", "wait"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[11 + i].type, "run");
    EXPECT_EQ(calls[11 + i].method, rest[i]);
  }
  EXPECT_EQ(calls[13].state, "completed");

  const auto* target = static_cast<const uint8_t*>(buffers[5]->data());
  // 0x80001000 + 0x20 = 0x80001020, lowest byte first, in six bytes.
  EXPECT_EQ(bytes_at(target, 16, 6), (std::vector<uint8_t>{0x20, 0x10, 0x00, 0x80, 0x00, 0x00}));
  EXPECT_EQ(field_at(target, 0), config.ddr_addr_offset + bo_of(buffers[2]).address());
  EXPECT_EQ(field_at(target, 32), config.ddr_addr_offset + target_address + 0x10);  // the target's own address
  EXPECT_TRUE(logs.has(kDebug, "VorpTxnBackend bound instruction BO: 2 words"));
  EXPECT_TRUE(logs.has(kDebug, "VorpTxnBackend applied 3 control-packet patches"));
  EXPECT_TRUE(logs.has(kInfo, "VORP txn kernel initialized: txn (raw txn)"));
  EXPECT_TRUE(logs.has(kInfo, "VORP txn run configured with 6 buffers"));
  EXPECT_TRUE(logs.has(kDebug, "Executing VORP txn kernel: txn"));
  EXPECT_TRUE(logs.has(kInfo, "VORP txn kernel execution complete: txn"));
}

TEST_F(Vorp, ElfFlowDeviceCalls) {
  auto backend = std::make_shared<VorpTxnBackend>(ctx);
  VorpTxnConfig config;
  config.use_elf = true;
  config.opcode = 3;
  config.elf_blob = elf_bytes("txn_elf");
  backend->configure(config);
  // Cleared after configure, so the list holds exactly what init_kernel does; the run is created
  // there too, before any buffers are known.
  dorv::testing::clear_calls();
  backend->init_kernel("txn_elf");
  const auto made = dorv::testing::calls();
  ASSERT_EQ(made.size(), 4u);
  const std::pair<const char*, const char*> order[] = {
      {"elf", "open"}, {"module", "create"}, {"kernel", "create"}, {"run", "create"}};
  for (size_t i = 0; i < made.size(); ++i) {
    EXPECT_EQ(made[i].type, order[i].first) << i;
    EXPECT_EQ(made[i].method, order[i].second) << i;
  }
  EXPECT_EQ(made[0].size, config.elf_blob.size());
  // The recorded ids link the steps: the module is made from the ELF opened just before.
  EXPECT_EQ(made[1].target, made[0].object);
  EXPECT_EQ(made[2].target, made[0].object);  // the module's ELF
  EXPECT_EQ(made[2].name, "txn_elf");

  std::vector<std::shared_ptr<IBuffer>> buffers = {buffer_at(backend, 1, 64)};  // kept, not bound
  for (int32_t arg = 3; arg <= 7; ++arg) buffers.push_back(buffer_at(backend, arg));
  dorv::testing::clear_calls();
  backend->setup_runs(buffers);
  const auto args = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0].bytes, le(3));
  EXPECT_EQ(args[1].index, 1);
  // Both instruction arguments are set to 0 although a buffer for argument 1 is in the list; in
  // the raw flow they would be that buffer and its word count.
  EXPECT_EQ(args[1].bytes, le(0));
  EXPECT_EQ(args[2].index, 2);
  EXPECT_EQ(args[2].bytes, le(0));
  for (int32_t arg = 3; arg <= 7; ++arg) {
    EXPECT_EQ(args[static_cast<size_t>(arg)].index, arg);
    // Here the buffer object itself is bound, without ddr_addr_offset, where the raw flow passes
    // an address as a number.
    EXPECT_EQ(args[static_cast<size_t>(arg)].target, id_of(buffers[static_cast<size_t>(arg - 2)])) << arg;
  }

  // Position 3 is argument 5, by the list order of one instruction buffer followed by arguments 3
  // to 7.
  buffers.erase(buffers.begin() + 3);  // the buffer at 5
  EXPECT_EQ(thrown_message([&] { backend->setup_runs(buffers); }), "VorpTxnBackend::setup_runs - no buffer for arg 5");

  // The instruction argument keeps its 0 in the ELF flow: re-binding binds nothing.
  dorv::testing::clear_calls();
  backend->set_run_arg(1, buffer_at(backend, 1, 64));
  EXPECT_TRUE(dorv::testing::calls("run", "set_arg").empty());
}

TEST_F(Vorp, SetupRunsRefusals) {
  const auto backend = backend_with({});
  // Three ways for a buffer at argument 4 to be unusable: an NPU buffer without a handle, one
  // whose handle is an empty bo, and one that is not on the NPU. Each must give its own message.
  auto handleless = std::make_shared<HostBuffer>(4096, DeviceKind::NPU);
  handleless->set_info(record_at(4));
  // The buffer keeps only a pointer to this object, so it has to stay alive until the last case
  // has run.
  dorv::bo empty_bo;
  auto empty = std::make_shared<HostBuffer>(4096, DeviceKind::NPU);
  empty->handle = &empty_bo;
  empty->set_info(record_at(4));
  auto cpu = std::make_shared<HostBuffer>(4096);
  cpu->set_info(record_at(4));

  struct Case {
    const char* what;
    std::vector<std::shared_ptr<IBuffer>> buffers;
    std::string message;
    size_t bound_before;  // arguments bound before the refusal
  };
  // drop is a position in the list, not an argument: 0 removes argument 1, 2 removes argument 4,
  // and 4 removes argument 6. The replacement goes to the end, which is fine because buffers are
  // found by their record.
  auto raw_with = [&](size_t drop, std::shared_ptr<IBuffer> extra = nullptr) {
    auto list = raw_buffers(backend);
    list.erase(list.begin() + static_cast<long>(drop));
    if (extra) list.push_back(extra);
    return list;
  };
  // The counts follow the binding order: the opcode is 1 call, the instruction buffer and its
  // words make 3, and each address argument adds one. A fault at 4 therefore leaves 4 calls, and
  // one at 6 leaves 6. Three instruction bytes are 3 / 4 = 0 whole words, which counts as empty.
  const Case cases[] = {
      {"no instruction buffer", raw_with(0), "VorpTxnBackend::setup_runs - no instruction buffer at kernel_arg_idx=1", 1},
      {"three instruction bytes", raw_with(0, [&] { return buffer_at(backend, 1, 3); }()),
       "VorpTxnBackend - instruction buffer is empty", 1},
      {"no buffer at 6", raw_with(4), "VorpTxnBackend::setup_runs - no buffer for address arg 6", 6},
      {"CPU buffer at 4", raw_with(2, cpu), "VorpTxnBackend - buffer for kernel_arg_idx=4 is not an DORV buffer", 4},
      {"no handle at 4", raw_with(2, handleless), "VorpTxnBackend - buffer for kernel_arg_idx=4 has no native handle", 4},
      {"empty bo at 4", raw_with(2, empty), "VorpTxnBackend - buffer for kernel_arg_idx=4 has an invalid dorv::bo", 4},
  };
  for (const Case& c : cases) {
    // The backend is shared by the cases, so the calls are cleared each time to count only those
    // of this attempt.
    dorv::testing::clear_calls();
    EXPECT_EQ(thrown_message([&] { backend->setup_runs(c.buffers); }), c.message) << c.what;
    // What was bound before the refusal stays bound.
    EXPECT_EQ(dorv::testing::calls("run", "set_arg").size(), c.bound_before) << c.what;
  }
  EXPECT_EQ(thrown_message([&] { backend->set_run_arg(5, nullptr); }),
            "VorpTxnBackend::set_run_arg - null buffer for kernel_arg_idx=5");
  // The buffer's own record says 4, but the message names 9: set_run_arg goes by the index it is
  // given.
  EXPECT_EQ(thrown_message([&] { backend->set_run_arg(9, cpu); }),
            "VorpTxnBackend - buffer for kernel_arg_idx=9 is not an DORV buffer");
}

TEST_F(Vorp, BuffersByTheirRecordsArgument) {
  VorpTxnConfig config;
  config.first_addr_arg_idx = 5;
  config.last_addr_arg_idx = 5;  // a one-argument range
  // The patch target lies outside the address range, so it receives fields without being bound as
  // an argument of the run.
  config.patch_target_arg_idx = 8;
  config.ctrl_patch_blob = patch_blob({patch(0, 9)});
  const auto backend = backend_with(config);
  auto first_five = buffer_at(backend, 5);
  auto second_five = buffer_at(backend, 5);
  // An index of -1 ties the buffer to no kernel argument, so setup_runs passes over it, as it does
  // over the null entry in the list.
  auto unindexed = buffer_at(backend, -1);
  auto target = buffer_at(backend, 8);
  auto nine = buffer_at(backend, 9);
  dorv::testing::clear_calls();
  logs.clear();
  backend->setup_runs({buffer_at(backend, 1, 8), first_five, nullptr, unindexed, second_five, target, nine});
  const auto args = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(args.size(), 4u);  // opcode, instructions, words, argument 5
  EXPECT_EQ(args[3].index, 5);
  EXPECT_EQ(args[3].bytes, le(0x80000000 + bo_of(second_five).address()));  // the later buffer
  // The buffer at 9 is kept for patching only.
  EXPECT_EQ(field_at(static_cast<const uint8_t*>(target->data()), 0), 0x80000000 + bo_of(nine).address());
  // Arguments 1, 5, 8 and 9 make four. The two buffers at 5 count once, and the null and the
  // unindexed ones not at all.
  EXPECT_TRUE(logs.has(kInfo, "VORP txn run configured with 4 buffers"));
}

// ---------------------------------------------------------------- patching

TEST_F(Vorp, PatchFieldsAndTheirBounds) {
  // Runs one setup on a fresh backend and hands back the error text, empty if nothing was thrown,
  // the buffers, and the number of synchronisations. The buffers are returned so that the patched
  // memory can still be read after the backend is gone.
  auto run_with = [&](std::vector<CtrlPatchRecord> records, uint64_t ddr = 0x80000000) {
    VorpTxnConfig config;
    config.ddr_addr_offset = ddr;
    config.ctrl_patch_blob = patch_blob(records);
    auto backend = backend_with(config);
    auto buffers = raw_buffers(backend);
    dorv::testing::clear_calls();
    const std::string message = thrown_message([&] { backend->setup_runs(buffers); });
    return std::make_tuple(message, buffers, dorv::testing::calls("bo", "sync").size());
  };
  {
    // A field ending exactly at the end of the 4096-byte target is written.
    auto [message, buffers, syncs] = run_with({patch(4090, 3, 5)});
    EXPECT_EQ(message, "");
    EXPECT_EQ(field_at(static_cast<const uint8_t*>(buffers[5]->data()), 4090), 0x80000000 + bo_of(buffers[1]).address() + 5);
    EXPECT_EQ(syncs, 1u);
  }
  {
    // One byte further fails; the fields before it stay written and nothing is synchronised.
    auto [message, buffers, syncs] = run_with({patch(0, 3), patch(4091, 3)});
    EXPECT_EQ(message, "VorpTxnBackend - patch at offset 4091 runs past the 4096-byte patch target");
    EXPECT_EQ(field_at(static_cast<const uint8_t*>(buffers[5]->data()), 0), 0x80000000 + bo_of(buffers[1]).address());
    EXPECT_EQ(syncs, 0u);
  }
  {
    // An offset whose sum with the width wraps in 32 bits is still refused.
    auto [message, buffers, syncs] = run_with({patch(0xFFFFFFFC, 3)});
    EXPECT_EQ(message, "VorpTxnBackend - patch at offset 4294967292 runs past the 4096-byte patch target");
    EXPECT_EQ(syncs, 0u);
  }
  {
    // 64-bit arithmetic wraps; bits 48 to 63 are dropped and the bytes around stay.
    std::vector<CtrlPatchRecord> records = {patch(10, 3, 0x20)};
    // A backend with default settings comes first, only to allocate buffers whose address the
    // offset needs. The second configure below takes effect without another init_kernel.
    auto backend = backend_with({});
    auto buffers = raw_buffers(backend);
    VorpTxnConfig config;
    // Offset plus address is 0xFFFF000000000000, and the addend makes it 0xFFFF000000000020. Its
    // low 48 bits are just 0x20.
    config.ddr_addr_offset = 0xFFFF000000000000ull - bo_of(buffers[1]).address();
    config.ctrl_patch_blob = patch_blob(records);
    backend->configure(config);
    auto* target = static_cast<uint8_t*>(buffers[5]->data());
    std::memset(target, 0xAB, 32);
    backend->setup_runs(buffers);
    // Ten bytes from offset 8: two before the field, its six, and two after it. The fill of 0xAB
    // shows that a write of eight bytes would have been too wide.
    EXPECT_EQ(bytes_at(target, 8, 10),
              (std::vector<uint8_t>{0xAB, 0xAB, 0x20, 0x00, 0x00, 0x00, 0x00, 0x00, 0xAB, 0xAB}));
  }
  {
    // Arguments in ascending order, each argument's records in blob order.
    auto [message, buffers, syncs] = run_with({patch(0, 5, 1), patch(0, 3, 2), patch(6, 5, 3)});
    EXPECT_EQ(message, "");
    const auto* target = static_cast<const uint8_t*>(buffers[5]->data());
    const uint64_t five = 0x80000000 + bo_of(buffers[3]).address();
    EXPECT_EQ(field_at(target, 0), five + 1);
    EXPECT_EQ(field_at(target, 6), five + 3);
    EXPECT_EQ(syncs, 1u);
  }
  {
    // No patches: the target is not even synchronised.
    auto [message, buffers, syncs] = run_with({});
    EXPECT_EQ(message, "");
    EXPECT_EQ(syncs, 0u);
  }
}

TEST_F(Vorp, PatchesOfAMissingBufferFailOnlyWithATarget) {
  VorpTxnConfig config;
  config.ctrl_patch_blob = patch_blob({patch(0, 3), patch(8, 9)});
  auto backend = backend_with(config);
  auto buffers = raw_buffers(backend);
  // Argument 9 appears only in the patch blob, so no address argument check catches its absence;
  // the patch step has to.
  EXPECT_EQ(thrown_message([&] { backend->setup_runs(buffers); }),
            "VorpTxnBackend - control packet references kernel arg 9 but no buffer is bound to it");

  config.patch_target_arg_idx = 12;  // nothing bound there
  backend->configure(config);
  auto* old_target = static_cast<uint8_t*>(buffers[5]->data());
  // Zeroed so that a field left over from the refused attempt cannot be mistaken for a write made
  // under the new configuration.
  std::memset(old_target, 0, 16);
  dorv::testing::clear_calls();
  EXPECT_EQ(thrown_message([&] { backend->setup_runs(buffers); }), "");
  EXPECT_EQ(field_at(old_target, 0), 0u);
  EXPECT_TRUE(dorv::testing::calls("bo", "sync").empty());

  // A target without host memory is refused.
  auto unmapped = std::make_shared<HostBuffer>(0, DeviceKind::NPU);
  unmapped->handle = &bo_of(buffers[5]);
  unmapped->set_info(record_at(12));
  buffers.push_back(unmapped);
  // Supplies the argument whose absence failed above, so that the unmapped target is the only
  // thing left to refuse.
  buffers.push_back(buffer_at(backend, 9));
  EXPECT_EQ(thrown_message([&] { backend->setup_runs(buffers); }), "VorpTxnBackend - patch target buffer is not host-mapped");
}

TEST_F(Vorp, ReBindingRewritesTheFieldsOfThatArgument) {
  VorpTxnConfig config;
  // Argument 3 is patched at 0, argument 4 at 8 with an addend of 4, and argument 9, which is
  // outside the address range, at 16.
  config.ctrl_patch_blob = patch_blob({patch(0, 3), patch(8, 4, 4), patch(16, 9)});
  auto backend = backend_with(config);
  auto buffers = raw_buffers(backend);
  buffers.push_back(buffer_at(backend, 9));
  backend->setup_runs(buffers);
  const auto* target = static_cast<const uint8_t*>(buffers[5]->data());
  const uint64_t target_id = id_of(buffers[5]);

  // An address argument: its value, its field, one synchronisation of the target.
  auto four = buffer_at(backend, 4);
  dorv::testing::clear_calls();
  logs.clear();
  backend->set_run_arg(4, four);
  auto calls = dorv::testing::calls();
  // Two calls and no more: re-binding one argument does not set the others again or create a new
  // run.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].index, 4);
  // The raw flow's rule holds on re-binding too: the argument gets address plus offset, not the
  // buffer object.
  EXPECT_EQ(calls[0].bytes, le(0x80000000 + bo_of(four).address()));
  EXPECT_EQ(calls[1].method, "sync");
  EXPECT_EQ(calls[1].object, target_id);
  EXPECT_EQ(calls[1].direction, 0);
  EXPECT_EQ(field_at(target, 8), 0x80000000 + bo_of(four).address() + 4);
  EXPECT_TRUE(logs.has(kDebug, "VorpTxnBackend re-bound address arg 4"));

  // An argument outside the range without patches: only its buffer object.
  auto ten = buffer_at(backend, 10);
  dorv::testing::clear_calls();
  backend->set_run_arg(10, ten);
  calls = dorv::testing::calls();
  // The address range ends at 7, so argument 10 is bound as an object, and with no field naming it
  // the target is neither written nor synchronised.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].index, 10);
  EXPECT_EQ(calls[0].target, id_of(ten));

  // One outside the range with patches: its buffer object, and its fields rewritten.
  auto nine = buffer_at(backend, 9);
  dorv::testing::clear_calls();
  backend->set_run_arg(9, nine);
  calls = dorv::testing::calls();
  // The object is bound first, then the field at 16 is rewritten and the target synchronised once.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, id_of(nine));
  EXPECT_EQ(calls[1].object, target_id);
  EXPECT_EQ(field_at(target, 16), 0x80000000 + bo_of(nine).address());

  // A new patch target receives every field.
  auto new_target = buffer_at(backend, 7);
  dorv::testing::clear_calls();
  // Argument 7 is the last address argument and the patch target at once, so its new buffer starts
  // without any fields and needs them all, not just those that name argument 7.
  backend->set_run_arg(7, new_target);
  const auto* fresh = static_cast<const uint8_t*>(new_target->data());
  EXPECT_EQ(field_at(fresh, 0), 0x80000000 + bo_of(buffers[1]).address());
  // The fields hold the buffers re-bound above, not those given to setup_runs, so the backend must
  // keep its record of current buffers up to date on each re-binding.
  EXPECT_EQ(field_at(fresh, 8), 0x80000000 + bo_of(four).address() + 4);
  EXPECT_EQ(field_at(fresh, 16), 0x80000000 + bo_of(nine).address());
  const auto syncs = dorv::testing::calls("bo", "sync");
  // The old target is left alone; only the buffer now in use is synchronised.
  ASSERT_EQ(syncs.size(), 1u);
  EXPECT_EQ(syncs[0].object, id_of(new_target));

  // The instruction argument: the buffer and its words.
  dorv::testing::clear_calls();
  // 17 bytes are 4 whole words and a spare byte, which is dropped. The word count must be set
  // along with the buffer, or the run would keep the old length.
  backend->set_run_arg(1, buffer_at(backend, 1, 17));
  calls = dorv::testing::calls("run", "set_arg");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].index, 1);
  EXPECT_EQ(calls[1].index, 2);
  EXPECT_EQ(calls[1].bytes, le(4));
}

// ---------------------------------------------------------------- execution

TEST_F(Vorp, ExecuteThrowsUnlessTheRunCompletes) {
  const auto backend = backend_with({});
  backend->setup_runs(raw_buffers(backend));
  // The shared check takes this backend's kernel name and log texts, so a change to one of those
  // messages has to be made here as well.
  nimort::testing::expect_execute_fails_unless_completed(
      *backend, logs,
      {"txn", "VORP txn kernel 'txn'", "Exception executing txn kernel: ", kInfo, "VORP txn kernel execution complete: txn"});
}

// A kernel that finds its buffers only through the control packets: the patch target
// (argument 7) holds the input's address at 0 and the output's at 8.
TEST_F(Vorp, HostKernelFollowsThePatchedAddresses) {
  dorv::testing::set_memory_mode(dorv::testing::memory_mode::strict);
  // Must equal the default ddr_addr_offset, which the configuration below leaves alone: the kernel
  // subtracts it to get back from a patched address to a device address.
  constexpr uint64_t kOffset = 0x80000000;
  constexpr size_t kBytes = 256;
  dorv::testing::register_kernel("txn_copy", [](dorv::testing::kernel_call& call) {
    // Argument 7 is in the address range, so it arrives as a number with the offset added. 16
    // bytes cover both fields, the second of which ends at 8 + 6 = 14.
    const auto packets = call.at_address(call.scalar(7) - kOffset, 16);
    // Arguments 3 and 4 are never read directly, so a wrong or stale field makes the copy use the
    // wrong buffer even if the arguments themselves are right.
    const auto in = call.at_address(field_at(packets.data(), 0) - kOffset, kBytes);
    const auto out = call.at_address(field_at(packets.data(), 8) - kOffset, kBytes);
    std::memcpy(out.data(), in.data(), kBytes);
  });
  VorpTxnConfig config;
  config.ctrl_patch_blob = patch_blob({patch(0, 3), patch(8, 4)});
  auto backend = backend_with(config, "txn_copy");
  auto buffers = raw_buffers(backend);
  auto* input = static_cast<uint8_t*>(buffers[1]->data());
  // 7 is odd, so the 256 byte values are all different, and a shifted or partial copy cannot
  // match.
  for (size_t i = 0; i < kBytes; ++i) input[i] = static_cast<uint8_t>(i * 7 + 1);
  // The input is filled by the host and has to be sent by hand; setup_runs synchronises only the
  // patch target.
  buffers[1]->sync_to_device();
  backend->setup_runs(buffers);
  backend->execute();
  // The kernel's result is in device memory and must be fetched before the host compares it.
  buffers[2]->sync_from_device();
  EXPECT_EQ(bytes_at(static_cast<const uint8_t*>(buffers[2]->data()), 0, kBytes), bytes_at(input, 0, kBytes));

  // A new output: the re-bound field reaches the device before the next run.
  auto second = buffer_at(backend, 4);
  // No second setup_runs is needed: this call alone rewrites the field at 8 and synchronises the
  // packets, and the kernel then copies into the new buffer.
  backend->set_run_arg(4, second);
  backend->execute();
  second->sync_from_device();
  EXPECT_EQ(bytes_at(static_cast<const uint8_t*>(second->data()), 0, kBytes), bytes_at(input, 0, kBytes));
}

}  // namespace
