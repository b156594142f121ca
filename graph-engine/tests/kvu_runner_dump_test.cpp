// KvuKernelRunner dumps: the dump folder, whole-buffer images, per-tensor files with their
// names and layout conversions (against plain references), and tensors whose attributes
// would make a dump read or write out of bounds.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "brelan_test/env_suite.h"
#include "brelan_test/temp_dir.h"
#include "graph-engine/engine.hpp"
#include "graph_engine_test/log_capture.hpp"
#include "kvu_run_fixtures.hpp"
#include "test_util.hpp"

namespace graph_engine_test {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A file that cannot be opened gives an empty vector instead of an error, so a dump that was never
// written shows up as a mismatch with the expected bytes.
Bytes file_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The values step by 13 modulo 251, so with the default seed they start 3, 16, 29 and repeat only
// after 251 bytes. A byte copied from the wrong place therefore rarely matches, and different
// seeds keep two regions apart.
Bytes pattern(std::size_t n, int seed = 3) {
  Bytes bytes(n);
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>((i * 13 + seed) % 251);
  return bytes;
}

// The names are sorted because directory_iterator gives no fixed order. A missing folder throws,
// so an empty result means that the folder exists and holds nothing.
std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// ---- pure helpers

TEST(KvuDumpNames, GroupsAreStrippedAndSeparatorsReplaced) {
  // Each pair is an input and its expected result. In these cases a group at the start or after an
  // underscore loses only its parentheses, while a group after a letter or after another group
  // goes together with its contents. The first input has already passed through to_dump_file_name,
  // so it covers both steps in sequence.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {GraphEngine::to_dump_file_name("subgraph_(conv1)/out"), "subgraph_conv1_out.bin"},
      {"(a)b.bin", "ab.bin"},
      {"layer(fix)(q)_y.bin", "layer_y.bin"},
      {"a(b))c.bin", "ac.bin"},  // a later ")" moves the end of the last group
      {"net(open.bin", "net"},   // a group never closed runs to the end
      {")x/y.bin", ")x_y.bin"},
      {"plain.bin", "plain.bin"},
  };
  for (const auto& [name, expected] : cases) EXPECT_EQ(GraphEngine::strip_dump_name_groups(name), expected) << name;
  EXPECT_EQ(GraphEngine::to_dump_file_name("net/conv:1"), "net_conv_1.bin");
}

TEST(KvuDumpNames, TheSuperlayerSwitchParsesLikeStoi) {
  EXPECT_EQ(GraphEngine::parse_stoi("1"), 1);
  // The leading blank is skipped and base-ten parsing stops at the "x", so the result is 0. The
  // superlayer test below relies on this text to switch the prefix off.
  EXPECT_EQ(GraphEngine::parse_stoi(" 0x5"), 0);
  EXPECT_EQ(GraphEngine::parse_stoi("-7abc"), -7);
  // None of these holds a digit, so there is nothing to convert. FAIL() returns from the test
  // without throwing, which means the catch cannot hide a call that wrongly succeeds.
  for (const char* bad : {"x", "", " "}) {
    try {
      GraphEngine::parse_stoi(bad);
      FAIL() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
  }
  try {
    // Eleven digits exceed the largest 32-bit int, 2147483647, and overflow has to surface as a
    // different exception type from text without digits.
    GraphEngine::parse_stoi("99999999999");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "stoi argument out of range");
  }
}

// The shape is batches, rows, columns, channels. The five strides step over a batch, a row, a
// group of eight channels, a column and a channel in that order, counted in elements and not
// bytes; "element" is the element size in bytes.
struct HcgwcCase {
  std::vector<int> shape;
  std::vector<std::int32_t> stride;
  int groups;
  int element;
};

TEST(KvuDumpLayouts, UnpackMatchesAPlainReference) {
  const std::vector<HcgwcCase> cases = {
      {{1, 2, 2, 3}, {32, 16, 16, 8, 1}, 1, 1},       // one group, 5 padding channels dropped
      {{2, 2, 3, 11}, {192, 96, 48, 8, 1}, 2, 1},     // a second, partial group
      {{1, 2, 2, 10}, {160, 80, 40, 16, 2}, 2, 2},    // channels two elements apart, 2-byte elements
  };
  for (const HcgwcCase& c : cases) {
    const auto& s = c.stride;
    // The source spans the batch stride times the batches, which includes the padding that the
    // conversion has to drop: the second case has 192 * 2 = 384 source bytes for 2 * 2 * 3 * 11 =
    // 132 dense ones.
    const std::size_t src_size = static_cast<std::size_t>(s[0] * c.shape[0] * c.element);
    const Bytes src = pattern(src_size);
    const int n = c.shape[0], h = c.shape[1], w = c.shape[2], ch = c.shape[3];
    Bytes expected(static_cast<std::size_t>(n * h * w * ch * c.element));
    for (int i = 0; i < n; ++i)
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
          for (int k = 0; k < ch; ++k)
            for (int b = 0; b < c.element; ++b) {
              // Traced for the last element of the second case (i 1, y 1, x 2, k 10): 192 + 96 +
              // 48 + 16 + 2 = 354, since channel 10 is channel 2 of group 1. It lands at ((1 * 2 +
              // 1) * 3 + 2) * 11 + 10 = 131, the last dense byte.
              const int from = i * s[0] + y * s[1] + (k / 8) * s[2] + x * s[3] + (k % 8) * s[4];
              expected[static_cast<std::size_t>((((i * h + y) * w + x) * ch + k) * c.element + b)] =
                  src[static_cast<std::size_t>(from * c.element + b)];
            }
    Bytes dst(expected.size(), 0xEE);
    ASSERT_TRUE(GraphEngine::unpack_hcgwc8(src.data(), src.size(), dst.data(), dst.size(), c.shape, c.stride,
                                           c.groups, 8, c.element));
    EXPECT_EQ(dst, expected);
  }
}

TEST(KvuDumpLayouts, RegroupWritesEachBlockColumnByColumn) {
  // Blocks of 48 bytes: 2 rows (s2 16) of 3 columns of 8-byte units; 2 blocks per batch.
  const std::vector<std::int32_t> stride{96, 48, 16, 1};
  const Bytes src = pattern(192);
  Bytes expected(192);
  for (int n = 0; n < 2; ++n)
    for (int k = 0; k < 2; ++k)
      for (int r = 0; r < 2; ++r)
        for (int l = 0; l < 3; ++l)
          for (int b = 0; b < 8; ++b) {
            // Source units run along a row and destination units run down a column. Row 1 of
            // column 0 is source unit 3, at byte 24, and moves to unit 1, at byte 8; row 0 of
            // column 1 moves from byte 8 to byte 16.
            const int block = n * 96 + k * 48;
            expected[static_cast<std::size_t>(block + (l * 2 + r) * 8 + b)] =
                src[static_cast<std::size_t>(block + (r * 3 + l) * 8 + b)];
          }
  Bytes dst(192, 0);
  ASSERT_TRUE(GraphEngine::regroup_ddr_layout(src.data(), src.size(), dst.data(), dst.size(), 2, stride));
  EXPECT_EQ(dst, expected);
}

TEST(KvuDumpLayouts, ConversionsThatWouldLeaveTheirBuffersChangeNothing) {
  Bytes src = pattern(64);
  Bytes dst(64, 0xEE);
  // All the calls below share one destination, so the single comparison at the end covers every
  // refusal, including one that wrote a few bytes before returning false.
  const Bytes untouched = dst;
  // Too few strides, too few dimensions, strides past the bytes, a zero stride.
  EXPECT_FALSE(GraphEngine::unpack_hcgwc8(src.data(), 64, dst.data(), 64, {1, 2, 2, 3}, {32, 16, 16}, 1, 8, 1));
  EXPECT_FALSE(GraphEngine::unpack_hcgwc8(src.data(), 64, dst.data(), 64, {2, 3}, {32, 16, 16, 8, 1}, 1, 8, 1));
  // The row stride of 600 would put the second row far behind the 64 source bytes.
  EXPECT_FALSE(GraphEngine::unpack_hcgwc8(src.data(), 64, dst.data(), 64, {1, 2, 2, 3}, {32, 600, 16, 8, 1}, 1, 8, 1));
  // Here the source layout fits and the destination is what falls short: the dense tensor needs 1
  // * 2 * 2 * 3 = 12 bytes and only 8 are offered.
  EXPECT_FALSE(GraphEngine::unpack_hcgwc8(src.data(), 64, dst.data(), 8, {1, 2, 2, 3}, {32, 16, 16, 8, 1}, 1, 8, 1));
  // A single batch of 96 bytes is already more than the 64 that the buffers hold.
  EXPECT_FALSE(GraphEngine::regroup_ddr_layout(src.data(), 64, dst.data(), 64, 1, {96, 48, 16, 1}));
  EXPECT_FALSE(GraphEngine::regroup_ddr_layout(src.data(), 64, dst.data(), 64, 1, {64, 32, 0, 1}));
  EXPECT_FALSE(GraphEngine::depad_rows(src.data(), 64, dst.data(), 64, {1, 2, 2, 3}, {16, 80, 4, 1}, 1));
  EXPECT_FALSE(GraphEngine::depad_rows(src.data(), 64, dst.data(), 64, {1, 2, 2, 3}, {16, 8}, 1));
  EXPECT_EQ(dst, untouched);
}

TEST(KvuDumpLayouts, DepadInPlaceKeepsTheDenseRows) {
  Bytes data = pattern(16);
  const Bytes original = data;
  // Source and destination are the same memory. That works when pixels move in ascending order,
  // because none moves to a higher address: those at 4, 8 and 12 go to 3, 6 and 9. Only the first
  // 12 bytes are compared, as the tail is left over from the padded form.
  ASSERT_TRUE(GraphEngine::depad_rows(data.data(), 16, data.data(), 16, {1, 2, 2, 3}, {16, 8, 4, 1}, 1));
  Bytes expected;
  for (int offset : {0, 4, 8, 12}) expected.insert(expected.end(), original.begin() + offset, original.begin() + offset + 3);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 12), expected);
}

// ---- the runner's dumps

// Fills the output (argument 3) and intermediate (argument 4) regions with patterns.
void register_fill_kernel() {
  // Seeds 5 and 9 keep the two regions distinguishable. The run test rebuilds the same patterns to
  // check the files, so a seed changed here has to change there too.
  dorv::testing::register_kernel(kKvuKernel, [](dorv::testing::kernel_call& call) {
    const Bytes out = pattern(call.buffer(3).size(), 5);
    std::copy(out.begin(), out.end(), call.buffer(3).begin());
    const Bytes inter = pattern(call.buffer(4).size(), 9);
    std::copy(inter.begin(), inter.end(), call.buffer(4).begin());
  });
}

// Fixture that sends dumps to a temporary root and owns the attributes and runners a test creates.
// The kernel registered in SetUp gives each run known output and intermediate bytes.
class KvuDumpTest : public KvuRunTest {
 protected:
  void SetUp() override {
    KvuRunTest::SetUp();
    register_fill_kernel();
  }
  // The mode is the name of the attribute that turns dumping on. The attributes are stored before
  // the runner is built because the runner gets a raw pointer to them. Both vectors hold
  // unique_ptr, so the returned reference stays valid when later calls make them grow. Runners of
  // the same subgraph share one dump folder.
  KvuKernelRunner& dumping_runner(const tarq::Subgraph* subgraph, const char* mode = "force_enable_dump") {
    attrs_.push_back(kvu_attrs(subgraph));
    attrs_.back()->set_attr(mode, true);
    runners_.push_back(std::make_unique<KvuKernelRunner>(nullptr, subgraph, attrs_.back().get()));
    return *runners_.back();
  }
  // Runners go before the attributes they were given by raw pointer, and both go before the base
  // fixture is torn down.
  void TearDown() override {
    runners_.clear();
    attrs_.clear();
    KvuRunTest::TearDown();
  }

  // Declared before dir_, whose initializer reads its path. Members are destroyed in reverse
  // order, so dir_ goes first while this object still exists.
  brelan_test::TempDir root_{"kvu_dump"};
  ScopedEnv dir_{"DEBUG_DUMP_DIR", root_.path()};
  // Tests start without a superlayer setting, so the plain file names they expect do not depend on
  // the environment of the caller.
  ScopedEnv id_{"ZOLT_DUMP_WITH_SUPERLAYER_ID", std::nullopt};
  std::vector<std::unique_ptr<tarq::Attrs>> attrs_;
  std::vector<std::unique_ptr<KvuKernelRunner>> runners_;
};

// The names hold a slash, a colon and parentheses so that both the folder and a tensor file need
// converting. The output takes 64 bytes from address 128, which makes a dump that ignores the
// address differ.
std::unique_ptr<KvuGraph> named_graph() {
  return make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"subgraph_(conv1)/out", {1, 4, 4, 4}, 3, 128}},
                        "net/kvu:1");
}

TEST_F(KvuDumpTest, ARunWritesTheRawBuffersAndOneFilePerTensorOfRecordZero) {
  auto g = named_graph();
  KvuKernelRunner& runner = dumping_runner(g->npu);
  KvuKernelRunnerPeer peer{runner};
  EXPECT_EQ(peer.dump_folder(), fs::path(root_.path()) / "net_kvu_1.bin");
  // The folder exists right after construction, before anything has run.
  EXPECT_TRUE(fs::is_directory(peer.dump_folder()));
  const Bytes input = pattern(64, 1);
  // data() returns the address as an integer, hence the cast. The 64 bytes fill the input of shape
  // 1 x 4 x 4 x 4 exactly.
  std::memcpy(reinterpret_cast<void*>(runner.get_inputs()[0]->data({}).first), input.data(), input.size());
  runner.run(runner.get_inputs(), runner.get_outputs());

  const fs::path folder = peer.dump_folder();
  EXPECT_EQ(files_in(folder), (std::vector<std::string>{"in.bin", "input.bin", "intermediate.bin", "output.bin",
                                                        "subgraph_conv1_out.bin"}));
  const auto image = [](const dorv::bo& bo) {
    const auto span = dorv::testing::device_image(bo);
    return Bytes(span.begin(), span.end());
  };
  EXPECT_EQ(file_bytes(folder / "input.bin"), image(peer.input()));
  EXPECT_EQ(file_bytes(folder / "output.bin"), image(peer.output()));
  EXPECT_EQ(file_bytes(folder / "intermediate.bin"), pattern(peer.intermediate()[0].size(), 9));
  EXPECT_EQ(file_bytes(folder / "in.bin"), input);
  const Bytes out = pattern(peer.output().size(), 5);
  // The tensor file holds only the 64 bytes from 128 to 192, cut out of the whole output region.
  EXPECT_EQ(file_bytes(folder / "subgraph_conv1_out.bin"), Bytes(out.begin() + 128, out.begin() + 192));
}

TEST_F(KvuDumpTest, DumpBoModeWritesOnlyTheWholeBuffers) {
  auto g = named_graph();
  KvuKernelRunner& runner = dumping_runner(g->npu, "force_enable_dump_bo");
  KvuKernelRunnerPeer peer{runner};
  runner.run(runner.get_inputs(), runner.get_outputs());
  EXPECT_EQ(files_in(peer.dump_folder()), (std::vector<std::string>{"input.bin", "intermediate.bin", "output.bin"}));
}

TEST_F(KvuDumpTest, TheSuperlayerPrefixComesFromTheEnvironmentOrTheAttribute) {
  auto g = named_graph();
  {
    ScopedEnv id("ZOLT_DUMP_WITH_SUPERLAYER_ID", "1");
    KvuKernelRunner& runner = dumping_runner(g->npu);
    runner.run(runner.get_inputs(), runner.get_outputs());
    const fs::path folder = KvuKernelRunnerPeer{runner}.dump_folder();
    EXPECT_TRUE(fs::exists(folder / "superlayer-0_in.bin"));
    EXPECT_TRUE(fs::exists(folder / "superlayer-0_subgraph_conv1_out.bin"));
    // The same runner now meets a different value and throws, which shows that the variable is
    // read after construction and that bad text is not ignored.
    ScopedEnv bad("ZOLT_DUMP_WITH_SUPERLAYER_ID", "x");
    try {
      runner.run(runner.get_inputs(), runner.get_outputs());
      FAIL();
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "invalid stoi argument");
    }
  }
  // The next runner uses the same folder, so files of the first one are removed to keep them from
  // satisfying the checks below. This has to happen before the runner is built, since construction
  // creates the folder.
  fs::remove_all(root_.path() + "/net_kvu_1.bin");
  KvuKernelRunner& runner = dumping_runner(g->npu);
  KvuKernelRunnerPeer peer{runner};
  {
    // This text parses as 0, so the variable is set but the prefix stays off and the file is plain
    // "in.bin".
    ScopedEnv zero("ZOLT_DUMP_WITH_SUPERLAYER_ID", " 0x5");
    runner.run(runner.get_inputs(), runner.get_outputs());
    EXPECT_TRUE(fs::exists(peer.dump_folder() / "in.bin"));
  }
  peer.attrs()->set_attr("dump_with_superlayer_id", true);
  // The record is a copy, so the new index and name leave the runner's own layers alone. An index
  // of 3 cannot be confused with the 0 of the records used so far.
  SuperlayerTensor record = peer.dbg_layers()[0][0].outputs[0];
  record.layer_index = 3;
  record.name = "t.bin";
  peer.dump_superlayer_tensor(record);
  EXPECT_TRUE(fs::exists(peer.dump_folder() / "superlayer-3_t.bin"));
}

TEST_F(KvuDumpTest, AnUncreatableFolderFailsConstruction) {
  // A regular file stands where the root should be, so no directory can be created below it.
  const std::string file = root_.path() + "/plain";
  std::ofstream(file) << "x";
  ScopedEnv dir("DEBUG_DUMP_DIR", file);
  auto g = named_graph();
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("force_enable_dump", true);
  try {
    KvuKernelRunner runner(nullptr, g->npu, attrs.get());
    FAIL();
  } catch (const std::runtime_error& e) {
    EXPECT_TRUE(positioned(e.what(), "create dump folder error")) << e.what();
  }
}

// Tensors of a graph of their own, dumped through records of the runner.
class KvuTensorDumpTest : public KvuDumpTest {
 protected:
  // Builds the runner up front, so its empty dump folder exists before a test dumps its first
  // record.
  void SetUp() override {
    KvuDumpTest::SetUp();
    graph_ = make_simple_kvu_graph();
    runner_ = &dumping_runner(graph_->npu);
  }
  KvuKernelRunnerPeer peer() { return KvuKernelRunnerPeer{*runner_}; }

  // A tensor of that shape and strides; the device bytes of the output buffer at `ddr`
  // are `bytes`.
  SuperlayerTensor record(const std::string& name, const std::vector<int>& shape,
                          std::optional<std::vector<std::int32_t>> stride, std::uint64_t ddr = 0,
                          std::uint32_t reg_id = 3) {
    // The counter keeps tensor names unique within the builder, while the record's name, which
    // names the file, carries no counter. A tensor can thus be called "padded0" and be dumped to
    // "padded.bin"; warnings show the tensor's name.
    tarq::Op* op = tensors_.input(name + std::to_string(counter_++), shape);
    tarq::Tensor* tensor = op->get_output_tensor();
    // Without a value the attribute is left off entirely, which is a different case from an empty
    // stride list.
    if (stride) tensor->set_attr("stride", *stride);
    SuperlayerTensor entry;
    entry.reg_id = reg_id;
    entry.name = name + ".bin";
    entry.tensor = tensor;
    entry.ddr_addr = ddr;
    return entry;
  }
  // Writes to the device image and not the host view, so a dump has to fetch the bytes from the
  // device to match. The caller must keep ddr + n within the output buffer; nothing here checks
  // it.
  Bytes device_output(std::uint64_t ddr, std::size_t n) {
    auto image = dorv::testing::device_image(peer().output());
    const Bytes bytes = pattern(n, 11);
    std::copy(bytes.begin(), bytes.end(), image.begin() + static_cast<std::ptrdiff_t>(ddr));
    return bytes;
  }
  fs::path path(const std::string& file) { return peer().dump_folder() / file; }

  std::unique_ptr<KvuGraph> graph_;
  KvuKernelRunner* runner_ = nullptr;
  SubgraphBuilder tensors_{"dump_tensors"};
  int counter_ = 0;
};

TEST_F(KvuTensorDumpTest, APaddedTensorIsDepadded) {
  // The 16 bytes are two rows of 8, placed at 32 so that the record's address matters. Each row
  // holds two pixels of 3 bytes in 4-byte slots.
  const Bytes device = device_output(32, 16);
  peer().dump_superlayer_tensor(record("padded", {1, 2, 2, 3}, std::vector<std::int32_t>{16, 8, 4, 1}, 32));
  Bytes expected;
  for (int offset : {0, 4, 8, 12}) expected.insert(expected.end(), device.begin() + offset, device.begin() + offset + 3);
  EXPECT_EQ(file_bytes(path("padded.bin")), expected);
}

TEST_F(KvuTensorDumpTest, ChannelGroupsAreUnpackedWithTheGroupCountFromTheRowStride) {
  const Bytes device = device_output(0, 32);
  SuperlayerTensor entry = record("hcgwc", {1, 1, 2, 3}, std::vector<std::int32_t>{32, 16, 16, 8, 1});
  // The record holds a pointer to const, but the builder handed out the tensor as non-const, so
  // adding an attribute through the cast is well defined.
  const_cast<tarq::Tensor*>(entry.tensor)->set_attr("buffer_layout", std::string("HCgWC8"));
  peer().dump_superlayer_tensor(entry);
  // A = 16 / (2 x 8) = 1: three channels of each column, the padding channels dropped.
  EXPECT_EQ(file_bytes(path("hcgwc.bin")), (Bytes{device[0], device[1], device[2], device[8], device[9], device[10]}));
}

TEST_F(KvuTensorDumpTest, TheDdrLayoutIsRegrouped) {
  const Bytes device = device_output(0, 96);
  SuperlayerTensor entry = record("grouped", {1, 2, 3, 16}, std::vector<std::int32_t>{96, 48, 16, 1});
  const_cast<tarq::Tensor*>(entry.tensor)->set_attr("ddr_layout", std::int32_t{1});
  peer().dump_superlayer_tensor(entry);
  Bytes expected(96);
  // The same mapping as in the regroup test above, for one batch of two 48-byte blocks, copied in
  // 8-byte units.
  for (int k = 0; k < 2; ++k)
    for (int r = 0; r < 2; ++r)
      for (int l = 0; l < 3; ++l)
        std::copy_n(device.begin() + k * 48 + (r * 3 + l) * 8, 8, expected.begin() + k * 48 + (l * 2 + r) * 8);
  EXPECT_EQ(file_bytes(path("grouped.bin")), expected);
}

TEST_F(KvuTensorDumpTest, ABatchOfTwoWarnsAndKeepsDeviceOrder) {
  const Bytes device = device_output(0, 16);
  LogCapture log;
  peer().dump_superlayer_tensor(record("batch", {2, 1, 2, 3}, std::vector<std::int32_t>{16, 8, 4, 1}));
  // The file has the dense size, 2 * 1 * 2 * 3 = 12 bytes, but holds the first 12 device bytes as
  // they are, padding included.
  EXPECT_EQ(file_bytes(path("batch.bin")), Bytes(device.begin(), device.begin() + 12));
  // record() has already advanced the counter, so the tensor's suffix is counter_ - 1.
  const auto warnings = log.at(google::GLOG_WARNING);
  EXPECT_NE(std::find(warnings.begin(), warnings.end(),
                      "KvuKernelRunner::depad, tensor name: " + std::string("batch") + std::to_string(counter_ - 1) +
                          " shape[0] != 1, skipping depad"),
            warnings.end());
}

TEST_F(KvuTensorDumpTest, RecordsWithoutAPlaceOrAStrideWriteNothing) {
  // Registers 255 and 7 give no file, nor does a tensor without a stride, and none of the three
  // calls may throw.
  peer().dump_superlayer_tensor(record("unplaced", {1, 4}, std::vector<std::int32_t>{4, 1}, 0, 255));
  peer().dump_superlayer_tensor(record("nostride", {1, 4}, std::nullopt));
  peer().dump_superlayer_tensor(record("noregister", {1, 4}, std::vector<std::int32_t>{4, 1}, 0, 7));
  EXPECT_TRUE(files_in(peer().dump_folder()).empty());
}

TEST_F(KvuTensorDumpTest, TensorsThatWouldLeaveTheirBuffersAreSkippedWithAWarning) {
  const std::uint64_t size = peer().output().size();
  // Three strides are too few for a channel-group layout, which uses five.
  SuperlayerTensor short_stride = record("short", {1, 2, 2, 3}, std::vector<std::int32_t>{32, 16, 16});
  const_cast<tarq::Tensor*>(short_stride.tensor)->set_attr("buffer_layout", std::string("HCgWC8"));
  // Two dimensions cannot supply the rows, columns and channels that the layout needs.
  SuperlayerTensor flat = record("flat", {2, 48}, std::vector<std::int32_t>{96, 48, 16});
  const_cast<tarq::Tensor*>(flat.tensor)->set_attr("buffer_layout", std::string("HCgWC8"));
  // The batch stride of 9600 is out of proportion to the tensor's 96 elements.
  SuperlayerTensor far = record("far", {1, 2, 3, 16}, std::vector<std::int32_t>{9600, 48, 16, 1});
  const_cast<tarq::Tensor*>(far.tensor)->set_attr("ddr_layout", std::int32_t{1});
  // "past" starts 8 bytes before the end of the buffer, so 56 of its 64 bytes lie outside;
  // "beyond" starts 64 bytes after the end.
  const std::vector<SuperlayerTensor> cases = {
      record("past", {1, 64}, std::vector<std::int32_t>{64, 1}, size - 8),
      record("beyond", {1, 64}, std::vector<std::int32_t>{64, 1}, size + 64),
      short_stride,
      flat,
      far,
  };
  for (const SuperlayerTensor& entry : cases) {
    // A fresh capture for each record lets the count below demand exactly one warning per tensor.
    LogCapture log;
    peer().dump_superlayer_tensor(entry);
    const auto warnings = log.at(google::GLOG_WARNING);
    ASSERT_EQ(warnings.size(), 1u) << entry.name;
    EXPECT_NE(warnings[0].find(entry.tensor->get_name()), std::string::npos) << warnings[0];
  }
  EXPECT_TRUE(files_in(peer().dump_folder()).empty());
}

// The default root in the working directory.
class EnvKvuDumpRoot : public KvuRunTest {};

// Derives from the plain run fixture because KvuDumpTest would set the dump root itself. The state
// of the variable has to come from the test entry that starts the process, hence the skip.
TEST_F(EnvKvuDumpRoot, UnsetOrZeroMeansTheDumpFolderOfTheWorkingDirectory) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_kvu_dump_root_unset|graph_engine_env_kvu_dump_root_zero");
  brelan_test::TempDir work("kvu_dump_root");
  // The default root is relative, so the working directory has to change before the runner is
  // built and creates its folder.
  work.enter();
  auto g = make_simple_kvu_graph();
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("force_enable_dump", true);
  KvuKernelRunner runner(nullptr, g->npu, attrs.get());
  KvuKernelRunnerPeer peer{runner};
  EXPECT_EQ(peer.dump_folder(), fs::path("./dump/kvu.bin"));
  runner.run(runner.get_inputs(), runner.get_outputs());
  EXPECT_TRUE(fs::exists(fs::path(work.path()) / "dump" / "kvu.bin" / "in.bin"));
}

}  // namespace
}  // namespace graph_engine_test
