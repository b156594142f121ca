#include "utils/debug_dump.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend_fakes.h"
#include "diag_test_util.h"
#include "dorv/formats.h"
#include "log_capture.h"
#include "test_files.h"
#include "utils/hash.h"

namespace nimort::testing {
namespace {

namespace fs = std::filesystem;
using zav::testing::ArchiveDesc;
using zav::testing::DataDesc;
using zav::testing::PortDesc;
using zav::testing::SpanDesc;
using zav::testing::SubgraphDesc;
using zav::testing::VariantDesc;

constexpr auto kError = spdlog::level::err;
constexpr auto kInfo = spdlog::level::info;

// --- switches, names and hash texts ---

struct SwitchCase {
  std::optional<std::string> on_failure, all, internal;
  bool failure_enabled, all_enabled;
};

TEST(DebugDumpSwitches, OnlyExactLowerCaseWordsTurnDumpsOn) {
  const SwitchCase cases[] = {
      {std::nullopt, std::nullopt, std::nullopt, false, false},
      {std::nullopt, "Yes", std::nullopt, false, false},
      {std::nullopt, "yes", std::nullopt, false, true},
      {std::nullopt, "", std::nullopt, false, false},
      {std::nullopt, std::nullopt, "1", true, true},
      {"on", std::nullopt, std::nullopt, true, false},
      {"TRUE", "ON", "0", false, false},
      {"true", "1", std::nullopt, true, true},
  };
  for (const SwitchCase& c : cases) {
    ScopedEnv a("NIMORT_DUMP_ON_EXEC_FAILURE", c.on_failure);
    ScopedEnv b("NIMORT_DUMP_ALL_SUBGRAPHS", c.all);
    ScopedEnv d("NIMORT_WRITE_INTERNAL_BUFS", c.internal);
    EXPECT_EQ(dump_on_exec_failure_enabled(), c.failure_enabled)
        << c.on_failure.value_or("-") << " " << c.all.value_or("-") << " " << c.internal.value_or("-");
    EXPECT_EQ(dump_all_subgraphs_enabled(), c.all_enabled)
        << c.on_failure.value_or("-") << " " << c.all.value_or("-") << " " << c.internal.value_or("-");
  }
}

TEST(DebugDumpNames, FileNamesAndFolderNamesAreSanitised) {
  const std::pair<std::string, std::string> file_names[] = {
      {"in/a b:c", "in_a_b_c"},
      {"", "unnamed"},
      {"a\\b,c*d?e<f>g|h\"i", "a_b_c_d_e_f_g_h_i"},
      {std::string("nul\0x", 5), "nul_x"},
      {"caf\xc3\xa9.v2", "caf\xc3\xa9.v2"},
  };
  for (const auto& [in, out] : file_names) EXPECT_EQ(sanitize_dump_name(in), out) << in;

  const std::pair<std::string, std::string> folders[] = {
      {"conv:0", "conv:0"}, {"../x", ".._x"}, {"..", "__"},
      {".", "_"},           {"...", "___"},   {"a\\b", "a_b"},
      {"/etc/x", "_etc_x"}, {"a.b", "a.b"},   {std::string("a\0b", 3), "a_b"},
  };
  for (const auto& [in, out] : folders) EXPECT_EQ(sanitize_dump_dir_component(in), out) << in;
}

TEST(DebugDumpNames, PhaseFoldersStayInsideTheDumpTree) {
  SubgraphDebugDumper by_index;
  by_index.subgraph_index = 3;
  EXPECT_EQ(by_index.phase_dir("pre"), "debug_dump/subgraph_3/run_0/pre");

  SubgraphDebugDumper by_name;
  by_name.subgraph_name = "conv:0";
  EXPECT_EQ(by_name.phase_dir("pre"), "debug_dump/conv:0/run_0/pre");
  by_name.subgraph_name = "../../etc";
  by_name.run_index = 2;
  EXPECT_EQ(by_name.phase_dir("post"), "debug_dump/.._.._etc/run_2/post");
  by_name.subgraph_name = "..";
  EXPECT_EQ(by_name.phase_dir(".."), "debug_dump/__/run_2/__");

  SubgraphDebugDumper moved(std::move(by_name));
  EXPECT_EQ(moved.subgraph_name, "..");
  EXPECT_TRUE(by_name.subgraph_name.empty());
}

TEST(DebugDumpNames, HashTextIsChecksumAndCountInMemoryOrder) {
  EXPECT_EQ(content_hash_text("abc", 3), "4b57410519a21fe70300000000000000");
  EXPECT_EQ(content_hash_text(nullptr, 0), "25232284e49cf2cb0000000000000000");
  EXPECT_EQ(bytes_to_hex({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

// --- the dump of one phase over the emulated device ---

std::string fill(std::string text, const std::string& key, const std::string& value) {
  const size_t at = text.find(key);
  if (at != std::string::npos) text.replace(at, key.size(), value);
  return text;
}

TEST(DebugDumpPhase, PreManifestOfARunnerMadeByIndexMatchesTheGoldenFile) {
  FreshDevice device(dorv::testing::memory_mode::strict);
  WorkDir work;
  const std::vector<char> elf_chars = dorv::format::write_control_elf({{"k0"}, {}});
  const std::vector<uint8_t> elf(elf_chars.begin(), elf_chars.end());
  const std::vector<uint8_t> w0 = pattern_bytes(32, 100);
  std::vector<uint8_t> host = pattern_bytes(32, 7);

  ArchiveDesc desc;
  SubgraphDesc sg;
  sg.name = "sg0";
  PortDesc in;
  in.npu_tensor = tensor_named("in0");
  in.npu_span = SpanDesc{1, 8, 32};
  sg.inputs = {in};
  VariantDesc variant;
  variant.name = "Default";
  variant.lib_name = "elf0";
  variant.kernel_name = "k0";
  variant.buffers = {buffer_desc(0, 1, 64, 0), buffer_desc(1, 2, 32, 3, {whole_range("w0", 32)})};
  sg.variants = std::vector<VariantDesc>{variant};
  desc.subgraphs = std::vector<SubgraphDesc>{sg};
  desc.data_infos = std::vector<DataDesc>{inline_data("elf0", elf), inline_data("w0", w0)};
  const Archive archive(desc);
  ASSERT_TRUE(archive.view);

  // What the runner did before "pre": the input went into its span of bo 0 and the weights
  // into bo 1, both synchronised to the device. The host views are then overwritten, so
  // only a dump that reads the device back shows the right bytes.
  const std::vector<std::shared_ptr<IBuffer>> buffers = {device_buffer(64, 0, 1, SrcType::Uninitialized),
                                                         device_buffer(32, 1, 2, SrcType::CopyData)};
  std::memcpy(static_cast<uint8_t*>(buffers[0]->data()) + 8, host.data(), host.size());
  std::memcpy(buffers[1]->data(), w0.data(), w0.size());
  for (const auto& b : buffers) b->sync_to_device();
  std::memset(buffers[0]->data(), 0xEE, 64);
  std::memset(buffers[1]->data(), 0xEE, 32);

  Tensor tensor{host.data(), {8}, "float32"};
  const std::vector<Tensor*> inputs = {&tensor};
  NIMORuntimeConfig config;
  SubgraphDebugDumper dumper;
  dumper.zav_view = archive.view.get();
  dumper.config = &config;
  dumper.buffers = &buffers;
  dumper.inputs = &inputs;
  dumper.subgraph_index = 0;
  dumper.dump_phase("pre");

  const fs::path dir = "debug_dump/subgraph_0/run_0/pre";
  std::vector<uint8_t> bo0(64, 0);
  std::memcpy(bo0.data() + 8, host.data(), host.size());
  EXPECT_EQ(read_bytes(dir / "elf.elf"), elf);
  EXPECT_EQ(read_bytes(dir / "bo_0.bin"), bo0);
  EXPECT_EQ(read_bytes(dir / "bo_1.bin"), w0);
  EXPECT_EQ(read_bytes(dir / "host_inputs/in0.bin"), host);
  EXPECT_EQ(read_bytes(dir / "npu_inputs/in0.bin"), host);
  EXPECT_EQ(read_bytes(dir / "consts/w0.const"), w0);
  EXPECT_TRUE(fs::is_directory(dir / "npu_outputs"));
  EXPECT_FALSE(fs::exists(dir / "host_outputs"));
  EXPECT_FALSE(fs::exists(dir / "layers"));

  std::string golden = read_text(fs::path(NIMORT_TEST_FIXTURE_DIR) / "debug_dump_pre_manifest.txt");
  ASSERT_FALSE(golden.empty());
  golden = fill(golden, "{ELF}", hash_text(elf));
  golden = fill(golden, "{HOST_IN0}", hash_text(host));
  golden = fill(golden, "{NPU_IN0}", hash_text(host));
  golden = fill(golden, "{W0}", hash_text(w0));
  golden = fill(golden, "{BO0}", hash_text(bo0));
  golden = fill(golden, "{BO1}", hash_text(w0));
  EXPECT_EQ(read_text(dir / "buffer_hash.txt"), golden);
}

// A subgraph of the tests below: ports, buffers, data and layer records as given.
struct DumpFixture {
  ArchiveDesc desc;
  std::optional<Archive> archive;
  std::vector<std::shared_ptr<IBuffer>> buffers;
  std::vector<Tensor*> inputs, outputs;
  NIMORuntimeConfig config;

  DumpFixture() {
    SubgraphDesc sg;
    sg.name = "net";
    VariantDesc variant;
    variant.name = "Default";
    variant.kernel_name = "k";
    sg.variants = std::vector<VariantDesc>{variant};
    desc.subgraphs = std::vector<SubgraphDesc>{sg};
    desc.data_infos = std::vector<DataDesc>{};
  }
  SubgraphDesc& subgraph() { return desc.subgraphs->front(); }
  VariantDesc& variant() { return subgraph().variants->front(); }

  SubgraphDebugDumper dumper() {
    if (!archive) archive.emplace(desc);
    SubgraphDebugDumper d;
    d.zav_view = archive->view.get();
    d.config = &config;
    d.buffers = &buffers;
    d.inputs = &inputs;
    d.outputs = &outputs;
    d.subgraph_name = "net";
    return d;
  }
  std::unique_ptr<zav::ISubgraphView> view() { return archive->view->findSubgraph("net"); }
};

PortDesc npu_port(const std::string& name, int32_t arg, uint32_t offset, uint32_t size) {
  PortDesc port;
  if (!name.empty()) port.npu_tensor = tensor_named(name);
  port.npu_span = SpanDesc{arg, offset, size};
  return port;
}

std::shared_ptr<HostBuffer> host_buffer(const std::vector<uint8_t>& bytes, int32_t tag, int32_t arg,
                                        BufferAccess access = BufferAccess::ReadWrite) {
  auto buffer = std::make_shared<HostBuffer>(bytes.size());
  buffer->bytes() = bytes;
  BufferInfo info;
  info.tag = tag;
  info.kernel_arg_idx = arg;
  info.access = access;
  buffer->set_info(info);
  return buffer;
}

class DebugDumpTest : public ::testing::Test {
 protected:
  WorkDir work;
  LogCapture log;
  DumpFixture f;
  const fs::path dir = "phase";
  void SetUp() override { fs::create_directories(dir); }
};

// --- ELF and constants ---

TEST_F(DebugDumpTest, InlineElfBytesWinOverTheFileTheEntryNames) {
  f.variant().lib_name = "elf";
  const std::vector<uint8_t> inline_bytes = pattern_bytes(40, 1);
  write_bytes("on_disk.elf", pattern_bytes(10, 9));
  DataDesc both = inline_data("elf", inline_bytes);
  both.filename = "on_disk.elf";
  f.desc.data_infos = std::vector<DataDesc>{both};
  SubgraphDebugDumper d = f.dumper();
  const std::vector<uint8_t> checksum = d.dump_elf_artifact(dir, f.view().get());
  EXPECT_EQ(bytes_to_hex(checksum), hash_text(inline_bytes));
  EXPECT_EQ(read_bytes(dir / "elf.elf"), inline_bytes);
  EXPECT_TRUE(log.has(kInfo, "NIMORT dump: wrote ELF to phase/elf.elf"));
}

TEST_F(DebugDumpTest, ElfFileIsFoundUnderRootDir) {
  fs::create_directories("root/kernels");
  const std::vector<uint8_t> bytes = pattern_bytes(24, 3);
  write_bytes("root/kernels/k.elf", bytes);
  f.config.root_dir = (work.path / "root").string();
  f.variant().lib_name = "elf";
  f.desc.data_infos = std::vector<DataDesc>{file_data("elf", "kernels/k.elf", 24)};
  SubgraphDebugDumper d = f.dumper();
  EXPECT_EQ(bytes_to_hex(d.dump_elf_artifact(dir, f.view().get())), hash_text(bytes));
  EXPECT_EQ(read_bytes(dir / "elf.elf"), bytes);
}

TEST_F(DebugDumpTest, DataFilesOutsideRootDirAreNotCopied) {
  brelan_test::TempDir outside("nimort_diag_outside");
  const fs::path secret = fs::path(outside.path()) / "secret.bin";
  write_bytes(secret, pattern_bytes(16));
  fs::create_directories("root");
  fs::create_symlink(secret, "root/link.bin");
  struct Case {
    std::string root_dir;
    std::string file_name;
  };
  const Case cases[] = {
      {"root", secret.string()},   // an absolute path elsewhere
      {"root", "link.bin"},        // a link inside the root to a file elsewhere
      {"root", "../outside.bin"},  // a relative path out of the root
      {"", secret.string()},       // no root: the working directory
  };
  write_bytes("outside.bin", pattern_bytes(4));
  for (const Case& c : cases) {
    log.clear();
    DumpFixture fc;
    fc.config.root_dir = c.root_dir.empty() ? "" : (work.path / c.root_dir).string();
    fc.variant().lib_name = "elf";
    fc.variant().buffers = {buffer_desc(0, 0, 16, 3, {whole_range("w", 16)})};
    fc.desc.data_infos = std::vector<DataDesc>{file_data("elf", c.file_name, 16), file_data("w", c.file_name, 16)};
    SubgraphDebugDumper d = fc.dumper();
    EXPECT_TRUE(d.dump_elf_artifact(dir, fc.view().get()).empty()) << c.file_name;
    EXPECT_TRUE(d.dump_constants(dir, fc.view().get()).empty()) << c.file_name;
    EXPECT_FALSE(fs::exists(dir / "elf.elf")) << c.file_name;
    EXPECT_FALSE(fs::exists(dir / "consts/w.const")) << c.file_name;
    EXPECT_TRUE(log.has(kError, "NIMORT dump: failed to write ELF: data file outside root_dir")) << log.dump();
    EXPECT_TRUE(log.has(kError, "NIMORT dump: failed to write constant 'w': data file outside root_dir")) << log.dump();
  }
}

TEST_F(DebugDumpTest, ConstantsAreWrittenOncePerTagAndAlikeNamesGetSuffixes) {
  const std::vector<uint8_t> w0 = pattern_bytes(8, 1), ab1 = pattern_bytes(8, 2), ab2 = pattern_bytes(8, 3);
  f.variant().buffers = {
      buffer_desc(0, 0, 24, 3,
                  {whole_range("w0", 8), whole_range("a/b", 8), whole_range("", 8), whole_range("missing", 8)}),
      buffer_desc(1, 1, 16, 3, {whole_range("w0", 8), whole_range("a:b", 8)})};
  f.desc.data_infos = std::vector<DataDesc>{inline_data("a/b", ab1), inline_data("a:b", ab2), inline_data("w0", w0)};
  SubgraphDebugDumper d = f.dumper();
  const std::vector<ConstantHashEntry> rows = d.dump_constants(dir, f.view().get());
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].data_tag, "w0");
  EXPECT_EQ(rows[0].hash, hash_text(w0));
  EXPECT_EQ(rows[1].data_tag, "a/b");
  EXPECT_EQ(rows[1].hash, hash_text(ab1));
  EXPECT_EQ(rows[2].data_tag, "a:b");
  EXPECT_EQ(rows[2].hash, hash_text(ab2));
  EXPECT_EQ(read_bytes(dir / "consts/w0.const"), w0);
  EXPECT_EQ(read_bytes(dir / "consts/a_b.const"), ab1);
  EXPECT_EQ(read_bytes(dir / "consts/a_b_1.const"), ab2);
  EXPECT_TRUE(log.has(kInfo, "NIMORT dump: wrote constant 'a:b' to phase/consts/a_b_1.const (8 bytes)"));
}

TEST_F(DebugDumpTest, ConstantFolderIsMadeOnlyWhenNeededAndItsFailureIsLoggedPerTag) {
  SubgraphDebugDumper none = f.dumper();
  EXPECT_TRUE(none.dump_constants(dir, f.view().get()).empty());
  EXPECT_FALSE(fs::exists(dir / "consts"));

  DumpFixture g;
  g.variant().buffers = {buffer_desc(0, 0, 8, 3, {whole_range("x", 4), whole_range("y", 4)})};
  g.desc.data_infos = std::vector<DataDesc>{inline_data("x", pattern_bytes(4)), inline_data("y", pattern_bytes(4))};
  write_bytes(dir / "consts", {1});  // a file where the folder should go
  SubgraphDebugDumper d = g.dumper();
  EXPECT_TRUE(d.dump_constants(dir, g.view().get()).empty());
  EXPECT_EQ(log.count_prefix(kError, "NIMORT dump: failed to write constant 'x': "), 1u);
  EXPECT_EQ(log.count_prefix(kError, "NIMORT dump: failed to write constant 'y': "), 1u);
}

// --- buffers and tensors ---

TEST_F(DebugDumpTest, EveryBufferIsSyncedAndWrittenWhole) {
  const auto readonly = host_buffer(pattern_bytes(16, 5), 7, 3, BufferAccess::ReadOnly);
  f.buffers = {host_buffer(pattern_bytes(8, 1), 0, 1), nullptr, std::make_shared<FailingSyncBuffer>(4), readonly};
  SubgraphDebugDumper d = f.dumper();
  const std::vector<FullBoHashEntry> rows = d.dump_full_bos(dir);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].idx, 0u);
  EXPECT_EQ(rows[1].idx, 3u);
  EXPECT_EQ(rows[1].tag, 7);
  EXPECT_EQ(rows[1].arg_idx, 3);
  EXPECT_EQ(rows[1].src_type, "Uninitialized");
  EXPECT_EQ(rows[1].hash, hash_text(pattern_bytes(16, 5)));
  EXPECT_EQ(read_bytes(dir / "bo_3.bin"), pattern_bytes(16, 5));
  EXPECT_FALSE(fs::exists(dir / "bo_1.bin"));
  EXPECT_FALSE(fs::exists(dir / "bo_2.bin"));
  EXPECT_EQ(readonly->syncs_from_device, 1);
  EXPECT_TRUE(log.has(kError, "NIMORT dump: failed to write bo_2.bin: device lost"));
  EXPECT_TRUE(log.has(kInfo, "NIMORT dump: wrote phase/bo_0.bin (8 bytes)"));
}

TEST_F(DebugDumpTest, DumpFilesReplaceALinkInsteadOfWritingThroughIt) {
  write_bytes("victim", {9, 9, 9});
  fs::create_symlink(work.path / "victim", dir / "bo_0.bin");
  f.buffers = {host_buffer(pattern_bytes(4), 0, 0)};
  SubgraphDebugDumper d = f.dumper();
  ASSERT_EQ(d.dump_full_bos(dir).size(), 1u);
  EXPECT_EQ(read_bytes("victim"), (std::vector<uint8_t>{9, 9, 9}));
  EXPECT_FALSE(fs::is_symlink(dir / "bo_0.bin"));
  EXPECT_EQ(read_bytes(dir / "bo_0.bin"), pattern_bytes(4));
}

TEST_F(DebugDumpTest, NpuSlicesFollowTheirSpans) {
  f.subgraph().inputs = {npu_port("in_a", 1, 64, 128), npu_port("in_b", 1, 64, 200),
                         npu_port("in_c", 1, 0xFFFFFFF0u, 0x20), npu_port("in_d", 1, 16, 0), npu_port("in_e", 9, 0, 4)};
  f.subgraph().outputs = {npu_port("a/b", 2, 0, 4), npu_port("", 2, 4, 4), npu_port("a:b", 2, 8, 4)};
  const std::vector<uint8_t> in_bytes = pattern_bytes(256, 0), out_bytes = pattern_bytes(16, 50);
  f.buffers = {host_buffer(in_bytes, 0, 1), host_buffer(out_bytes, 1, 2)};
  SubgraphDebugDumper d = f.dumper();
  const auto view = f.view();

  const std::vector<TensorIoHashEntry> in_rows = d.dump_npu_io_tensor_slices(dir, view.get(), true);
  ASSERT_EQ(in_rows.size(), 2u);
  EXPECT_EQ(in_rows[0].tensor_name, "in_a");
  EXPECT_EQ(in_rows[0].side, "npu_input");
  EXPECT_EQ(read_bytes(dir / "npu_inputs/in_a.bin"),
            std::vector<uint8_t>(in_bytes.begin() + 64, in_bytes.begin() + 192));
  EXPECT_EQ(in_rows[1].tensor_name, "in_d");
  EXPECT_EQ(in_rows[1].hash, "25232284e49cf2cb0000000000000000");
  EXPECT_TRUE(fs::exists(dir / "npu_inputs/in_d.bin"));
  EXPECT_FALSE(fs::exists(dir / "npu_inputs/in_b.bin"));
  EXPECT_FALSE(fs::exists(dir / "npu_inputs/in_c.bin"));
  EXPECT_TRUE(log.has(kError, "NIMORT dump: npu_input 'in_b' span [64+200) exceeds buffer size 256"));
  EXPECT_TRUE(log.has(kError, "NIMORT dump: npu_input 'in_c' span [4294967280+32) exceeds buffer size 256"));
  EXPECT_TRUE(log.has(kError, "NIMORT dump: npu_input 4 has tensorId 9 with no matching kernel_arg_idx in buffers"));

  const std::vector<TensorIoHashEntry> out_rows = d.dump_npu_io_tensor_slices(dir, view.get(), false);
  ASSERT_EQ(out_rows.size(), 3u);
  EXPECT_EQ(out_rows[0].tensor_name, "a/b");
  EXPECT_EQ(out_rows[1].tensor_name, "npu_output_1");
  EXPECT_EQ(out_rows[2].tensor_name, "a:b");
  EXPECT_EQ(read_bytes(dir / "npu_outputs/a_b.bin"), pattern_bytes(4, 50));
  EXPECT_EQ(read_bytes(dir / "npu_outputs/npu_output_1.bin"), pattern_bytes(4, 54));
  EXPECT_EQ(read_bytes(dir / "npu_outputs/a_b_1.bin"), pattern_bytes(4, 58));
  EXPECT_EQ(out_rows[2].hash, hash_text(pattern_bytes(4, 58)));
}

TEST_F(DebugDumpTest, SubgraphWithoutOutputsStillGetsItsNpuOutputFolder) {
  f.buffers = {host_buffer(pattern_bytes(4), 0, 0)};
  SubgraphDebugDumper d = f.dumper();
  EXPECT_TRUE(d.dump_npu_io_tensor_slices(dir, f.view().get(), false).empty());
  EXPECT_TRUE(fs::is_directory(dir / "npu_outputs"));
  EXPECT_TRUE(d.dump_npu_io_tensor_slices(dir, nullptr, true).empty());
  EXPECT_FALSE(fs::exists(dir / "npu_inputs"));
}

TEST_F(DebugDumpTest, HostTensorsOfBoundPortsAreWritten) {
  f.subgraph().inputs = {npu_port("x", 0, 0, 4), npu_port("", 0, 0, 4), npu_port("z", 0, 0, 4),
                         npu_port("bad", 0, 0, 4)};
  f.subgraph().outputs = {npu_port("y", 0, 0, 4)};
  std::vector<uint8_t> a = pattern_bytes(8, 1), b = pattern_bytes(4, 2), c = pattern_bytes(4, 3);
  Tensor ta{a.data(), {2}, "float32"}, tb{b.data(), {2, 2}, "uint8"}, unbound{nullptr, {2}, "float32"},
      bad{c.data(), {4}, "complex"};
  f.inputs = {&ta, &tb, &unbound, &bad};
  f.outputs = {nullptr};
  SubgraphDebugDumper d = f.dumper();
  const auto view = f.view();
  const std::vector<TensorIoHashEntry> rows = d.dump_host_io_tensors(dir, view.get(), true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].tensor_name, "x");
  EXPECT_EQ(rows[0].side, "host_input");
  EXPECT_EQ(rows[1].tensor_name, "host_input_1");
  EXPECT_EQ(read_bytes(dir / "host_inputs/x.bin"), a);
  EXPECT_EQ(read_bytes(dir / "host_inputs/host_input_1.bin"), b);
  EXPECT_FALSE(fs::exists(dir / "host_inputs/z.bin"));
  EXPECT_TRUE(log.has(kError,
                      "NIMORT dump: cannot compute size for host_input tensor 'bad' (shape/dtype problem): Unknown "
                      "dtype: complex"));
  EXPECT_TRUE(d.dump_host_io_tensors(dir, view.get(), false).empty());
  EXPECT_TRUE(fs::is_directory(dir / "host_outputs"));
  EXPECT_TRUE(fs::is_empty(dir / "host_outputs"));
}

// --- phases ---

TEST_F(DebugDumpTest, PostPhaseListsHostInputsThenHostOutputs) {
  f.subgraph().inputs = {npu_port("i", 0, 0, 4)};
  f.subgraph().outputs = {npu_port("o", 1, 0, 4)};
  f.buffers = {host_buffer(pattern_bytes(4, 1), 0, 0), host_buffer(pattern_bytes(4, 2), 1, 1)};
  std::vector<uint8_t> in = pattern_bytes(4, 3), out = pattern_bytes(4, 4);
  Tensor ti{in.data(), {4}, "uint8"}, to{out.data(), {4}, "uint8"};
  f.inputs = {&ti};
  f.outputs = {&to};
  SubgraphDebugDumper d = f.dumper();
  d.dump_phase("pre");
  d.dump_phase("post");
  const std::string pre = read_text("debug_dump/net/run_0/pre/buffer_hash.txt");
  const std::string post = read_text("debug_dump/net/run_0/post/buffer_hash.txt");
  EXPECT_EQ(pre.find("host_output"), std::string::npos);
  const size_t host_in = post.find("i, host_input, " + hash_text(in));
  const size_t host_out = post.find("o, host_output, " + hash_text(out));
  const size_t npu_in = post.find("i, npu_input, ");
  const size_t npu_out = post.find("o, npu_output, ");
  ASSERT_NE(host_in, std::string::npos) << post;
  ASSERT_NE(host_out, std::string::npos) << post;
  EXPECT_LT(host_in, host_out);
  EXPECT_LT(host_out, npu_in);
  EXPECT_LT(npu_in, npu_out);
  EXPECT_TRUE(log.has(kInfo, "NIMORT dump [post]: subgraph=net, run=0, dir=debug_dump/net/run_0/post"));
}

TEST_F(DebugDumpTest, PhaseWithoutSubgraphViewWritesBuffersAndEmptySections) {
  f.buffers = {host_buffer(pattern_bytes(4, 1), 5, 2)};
  SubgraphDebugDumper d = f.dumper();
  d.subgraph_name = "absent";
  d.run_index = 4;
  d.dump_phase("fail");
  const std::string separator(36, '-');
  const std::string expected = "SUBGRAPH: absent (run 4, phase fail)\n\n" + separator +
                               "\nTENSOR IO (TensorName, Side, Hash)\n" + separator + "\n\n\n" + separator +
                               "\nCONSTANT DATA (DataTag, Hash)\n" + separator + "\n\n\n" + separator +
                               "\nFULL BO (Idx, Tag, ArgIdx, SrcType, Hash)\n" + separator +
                               "\n\n0, 5, 2, Uninitialized, " + hash_text(pattern_bytes(4, 1)) + "\n";
  EXPECT_EQ(read_text("debug_dump/absent/run_4/fail/buffer_hash.txt"), expected);
}

TEST_F(DebugDumpTest, LayerRowsAddTheLayersSection) {
  zav::testing::DebugInfoDesc debug;
  debug.tensor_map = {{"conv", 0, 0, 8, {2, 4}, {4, 1}}, {"", 0, 0, 8, {}, {}}};
  f.variant().debug_infos = {debug};
  f.buffers = {host_buffer(pattern_bytes(8, 1), 0, 0)};
  SubgraphDebugDumper d = f.dumper();
  d.dump_phase("pre");
  const std::string manifest = read_text("debug_dump/net/run_0/pre/buffer_hash.txt");
  const std::string separator(36, '-');
  const std::string tail = "\n" + separator +
                           "\nLAYERS (TensorName, BOIdx, BufferTag, BOOffset, SizeInBO, FileBytes, Depadded, Hash)\n" +
                           separator + "\n\nconv, 0, 0, 0, 8, 8, false, " + hash_text(pattern_bytes(8, 1)) + "\n";
  ASSERT_GE(manifest.size(), tail.size());
  EXPECT_EQ(manifest.substr(manifest.size() - tail.size()), tail);
  EXPECT_TRUE(log.has(kInfo, "NIMORT dump: wrote layer tensor 'conv' (8 bytes, raw hw slice)"));
  EXPECT_EQ(log.count(kInfo, "NIMORT dump: wrote layer tensor"), 1u);
}

TEST_F(DebugDumpTest, UnwritablePhaseFolderAndManifestAreLogged) {
  fs::create_directories("debug_dump/net/run_0");
  write_bytes("debug_dump/net/run_0/pre", {1});  // a file where the phase folder should go
  f.buffers = {host_buffer(pattern_bytes(4), 0, 0)};
  SubgraphDebugDumper d = f.dumper();
  d.dump_phase("pre");
  EXPECT_EQ(log.count_prefix(kError, "NIMORT dump: failed to create directory 'debug_dump/net/run_0/pre': "), 1u);
  EXPECT_EQ(log.count(kInfo, "NIMORT dump: wrote"), 0u);

  // A folder at the manifest's name: the data files stay, the manifest fails.
  fs::create_directories(dir / "buffer_hash.txt");
  d.write_buffer_hash_manifest(dir, "pre", "", false, {}, {}, {}, {});
  EXPECT_EQ(log.count_prefix(kError, "NIMORT dump: failed to write phase/buffer_hash.txt: "), 1u) << log.dump();
  EXPECT_TRUE(fs::is_directory(dir / "buffer_hash.txt"));
}

TEST_F(DebugDumpTest, ManifestFolderThatCannotHoldFilesIsReportedAsNotOpened) {
  SubgraphDebugDumper d = f.dumper();
  d.write_buffer_hash_manifest("no_such_folder", "pre", "", false, {}, {}, {}, {});
  EXPECT_TRUE(log.has(kError, "NIMORT dump: failed to open no_such_folder/buffer_hash.txt for writing"));
}

}  // namespace
}  // namespace nimort::testing
