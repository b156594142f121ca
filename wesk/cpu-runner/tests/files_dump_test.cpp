/*
 * Tests the file helpers and the tensor dumps by writing real files and comparing their exact
 * bytes or text. The file tests run in a fresh temporary working directory, so the relative ./log/
 * paths start out absent in each test. The dump tests switch dumping on, create the folder, fill a
 * tensor buffer with raw 32-bit words and then read back what the dump left. Because the settings
 * belong to the process, tests that change the text switch or the weight layout put them back
 * before they end.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "brelan_test/env_suite.h"
#include "cpu_op_base.h"
#include "cpu_tensor_buffer.h"
#include "cpu_test_util.h"
#include "cpu_util.h"

using namespace wesk::cpu;
using cpu_test::escape_regex;
using cpu_test::read_bytes;
using cpu_test::read_file;
namespace fs = std::filesystem;

using CpuFiles = cpu_test::TempDirTest;

TEST_F(CpuFiles, WriteBinFileMungesColonsAndAppends) {
  // The double colon becomes one dot, not two, so the later calls with the plain name reach the
  // same file. The last argument chooses between appending and replacing.
  write_bin_file("a::b:c", "xy", 2, false);
  EXPECT_EQ(read_file("a.b.c"), "xy");
  write_bin_file("a.b.c", "z", 1, true);
  EXPECT_EQ(read_file("a.b.c"), "xyz");
  write_bin_file("a.b.c", "q", 1, false);
  EXPECT_EQ(read_file("a.b.c"), "q");
}

TEST_F(CpuFiles, WriteBinFileShortensLongNames) {
  fs::create_directory("d");
  // The name is 2 + 130 + 140 = 272 characters long; different letters in its two halves show
  // which end each kept piece came from.
  const std::string name = "d/" + std::string(130, 'a') + std::string(140, 'b');
  write_bin_file(name, "1", 1, false);
  // The first 125 characters include "d/", so the shortened file still lands in the directory: 125
  // + 3 + 125 = 253.
  const std::string shortened = name.substr(0, 125) + "..." + name.substr(name.size() - 125);
  EXPECT_EQ(shortened.size(), 253u);
  EXPECT_EQ(read_file(shortened), "1");
  // 255 characters from the first '/' on are kept whole.
  const std::string fits = "d/" + std::string(254, 'c');
  write_bin_file(fits, "2", 1, false);
  EXPECT_EQ(read_file(fits), "2");
}

TEST_F(CpuFiles, WriteBinFileAbortsWhenTheFileCannotBeOpened) {
  // The parent directories are not created on the way, so opening fails and the process aborts.
  EXPECT_DEATH(write_bin_file("missing/dir/file", "1", 1, false), escape_regex("open file fail(): missing/dir/file"));
}

TEST_F(CpuFiles, CreateDir) {
  // The result tells whether the directory was already there, not whether the call succeeded.
  EXPECT_FALSE(create_dir("out", false));
  EXPECT_TRUE(fs::is_directory("out"));
  write_bin_file("out/keep", "k", 1, false);
  EXPECT_TRUE(create_dir("out", false));
  EXPECT_TRUE(fs::exists("out/keep"));
  fs::create_directory("out/sub");
  write_bin_file("out/sub/deep", "k", 1, false);
  // With true the existing directory is emptied, nested folders included, but is there again
  // afterwards.
  EXPECT_TRUE(create_dir("out", true));
  EXPECT_TRUE(fs::is_directory("out"));
  EXPECT_TRUE(fs::is_empty("out"));
  remove_path("out");
  EXPECT_FALSE(fs::exists("out"));
  // Dump directories are given with a trailing '/'.
  EXPECT_FALSE(create_dir("./log/", false));
  write_bin_file("./log/diff.sh", "x", 1, false);
  EXPECT_TRUE(create_dir("./log/", true));
  EXPECT_TRUE(fs::is_directory("./log/"));
  EXPECT_FALSE(fs::exists("./log/diff.sh"));
}

TEST(CpuUtil, DumpNames) {
  EXPECT_EQ(to_dump_name("subgraph_(conv/1)"), "subgraph_conv_1");
  EXPECT_EQ(to_dump_name("net(x)y"), "nety");
  EXPECT_EQ(to_dump_name("(a)b"), "ab");
  EXPECT_EQ(to_dump_name("a/b/c"), "a_b_c");
  EXPECT_EQ(to_dump_name("(a)b(c)d"), "abd");
  EXPECT_EQ(to_dump_name("x(a(b)c)y"), "xy");  // a ")" moves the end of the last group
  // Without a closing parenthesis nothing is removed.
  EXPECT_EQ(to_dump_name("x(open"), "x(open");
  EXPECT_EQ(to_dump_file_name("conv1/out:0"), "conv1_out_0");
  // Each dot and slash turns into an underscore, so the name no longer contains a path separator
  // and the file stays directly in the dump folder.
  EXPECT_EQ(to_dump_file_name("../../etc/passwd"), "______etc_passwd");
}

TEST(CpuUtil, ElapsedSince) {
  // Starting 2.5 seconds in the past tests the units without sleeping: 0 counts whole seconds, cut
  // to 2, 1 counts milliseconds and 2 microseconds. The finer units use a lower bound because the
  // clock moves on between the calls.
  const std::int64_t start = steady_now_ns() - 2500000000LL;
  EXPECT_EQ(elapsed_since(start, 0), 2);
  EXPECT_GE(elapsed_since(start, 1), 2500);
  EXPECT_GE(elapsed_since(start, 2), 2500000);
  ::testing::internal::CaptureStderr();
  // An unknown unit yields 0 and a message on stderr; it does not abort.
  EXPECT_EQ(elapsed_since(start, 3), 0);
  EXPECT_NE(::testing::internal::GetCapturedStderr().find("unknown value of time unit(3)"), std::string::npos);
}

// ---------------------------------------------------------------------------------------
// Dumps. Once switched on, dumping stays on: these suites run in their own process.

namespace {

class Producer : public CPUOPBase {
 public:
  using CPUOPBase::CPUOPBase;
  // Computes nothing, so write dumps exactly what the test placed in the buffer.
  void calculate() override {}
};

}  // namespace

using EnvCpuDump = cpu_test::TempDirTest;

TEST_F(EnvCpuDump, BinaryDumpOfAFixOpWithItsDiffLine) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump");
  auto& settings = CpuRunnerSettings::instance();
  settings.set_dump_op_output();
  // The directory must be new; a leftover diff.sh would be appended to and break the comparison
  // below.
  ASSERT_FALSE(create_dir(settings.get_dump_dir(), false));
  cpu_test::TestGraph g;
  tarq::Op* in = g.node("conv1/in", {1, 3});
  tarq::Op* fix = g.fix("q", in, 8);
  // The slash and the colon must both come out as underscores in the file names.
  fix->get_output_tensor()->rename("conv1/out:0");
  CPUTensorBuffer out(fix, fix->get_output_tensor());
  const float values[] = {0.5f, -1.0f, 2.0f};
  std::memcpy(out.data_ptr(), values, sizeof(values));
  // With fix_point 2 the values are scaled by 4: 0.5 gives 2, -1 gives -4 and 2 gives 8. The last
  // word carries an extra high bit, 0x108, to show that an 8-bit dump keeps only the low byte,
  // 0x08.
  const std::int32_t fixed[] = {2, -4, 0x108};
  std::memcpy(out.fix_data(), fixed, sizeof(fixed));

  Producer kernel(g.root(), fix, {}, &out);
  kernel.write();
  const auto bin = read_bytes("./log/conv1_out_0.bin");
  ASSERT_EQ(bin.size(), 12u);
  EXPECT_EQ(std::memcmp(bin.data(), values, 12), 0);
  EXPECT_EQ(read_bytes("./log/conv1_out_0.fix.bin"), (std::vector<unsigned char>{0x02, 0xFC, 0x08}));
  EXPECT_EQ(read_file("./log/diff.sh"), "diff ./conv1_out_0.fix.bin ${GOLDEN_PATH}/conv1_out_0.bin\n");
  // A second write adds its diff line again, so the script grows with each dump.
  kernel.write();
  EXPECT_EQ(read_file("./log/diff.sh"), "diff ./conv1_out_0.fix.bin ${GOLDEN_PATH}/conv1_out_0.bin\n"
                                        "diff ./conv1_out_0.fix.bin ${GOLDEN_PATH}/conv1_out_0.bin\n");
}

TEST_F(EnvCpuDump, BinaryDumpsByWidth) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump");
  CpuRunnerSettings::instance().set_dump_op_output();
  create_dir("./log/", false);
  cpu_test::TestGraph g;
  // The expected bytes are little-endian. Two 4-bit elements share a byte, the first in the low
  // half: 1 and -2 give 0xE1, and the odd fifth element gets a byte of its own, 0x07. INT8 and
  // UINT16 keep the low bytes of the word, INT64 extends its sign to 8 bytes, and BFLOAT16 keeps
  // the upper two bytes of the float.
  const struct {
    const char* name;
    const char* type;
    std::vector<int> shape;
    std::vector<std::int32_t> words;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"x4", "XINT4", {5}, {1, -2, 3, -8, 7}, {0xE1, 0x83, 0x07}},
      {"i8", "INT8", {2}, {-1, 0x1234}, {0xFF, 0x34}},
      {"u16", "UINT16", {1}, {0x12345}, {0x45, 0x23}},
      {"i64", "INT64", {1}, {-2}, {0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"bf", "BFLOAT16", {1}, {0x3F800001}, {0x80, 0x3F}},
  };
  for (const auto& c : cases) {
    tarq::Op* op = g.node(c.name, c.shape, c.type);
    CPUTensorBuffer tb(op, op->get_output_tensor());
    // An element takes a 4-byte word in the buffer whatever its declared type; the narrowing
    // happens in the dump.
    std::memcpy(tb.data_ptr(), c.words.data(), c.words.size() * 4);
    dump_tensor_buffer(&tb);
    EXPECT_EQ(read_bytes("./log/" + to_dump_file_name(op->get_output_tensor()->get_name()) + ".bin"), c.bytes)
        << c.name;
  }
}

TEST_F(EnvCpuDump, TextDumpsStayInsideTheDumpFolder) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump");
  auto& settings = CpuRunnerSettings::instance();
  settings.set_dump_op_output();
  settings.set_dump_txt(true);
  fs::create_directories("./log");
  cpu_test::TestGraph g;
  tarq::Op* op = g.node("n", {3}, "UINT8");
  // A name that would lead out of the folder if it were used as a path.
  op->get_output_tensor()->rename("../escape");
  CPUTensorBuffer tb(op, op->get_output_tensor());
  const std::int32_t words[] = {1, 255, -1};
  std::memcpy(tb.data_ptr(), words, sizeof(words));
  dump_tensor_buffer(&tb);
  settings.set_dump_txt(false);
  EXPECT_FALSE(fs::exists("escape.txt"));
  // Text dumps of an unsigned type print the whole 32-bit word, so -1 appears as 4294967295 and is
  // not cut to 255.
  EXPECT_EQ(read_file("./log/___escape.txt"), "1\n255\n4294967295\n");

  tarq::Op* f = g.node("f", {2}, "FLOAT32");
  CPUTensorBuffer ft(f, f->get_output_tensor());
  const float values[] = {0.5f, -3.0f};
  std::memcpy(ft.data_ptr(), values, sizeof(values));
  settings.set_dump_txt(true);
  dump_tensor_buffer(&ft);
  settings.set_dump_txt(false);
  EXPECT_EQ(read_file("./log/" + to_dump_file_name(f->get_output_tensor()->get_name()) + ".txt"), "0.5\n-3\n");
}

namespace {

// A "fix" op over a constant weight of that shape and its buffer with the given fix words.
struct WeightFix {
  // Declared first and so destroyed last: the graph must outlive the buffer built from its op and
  // tensor.
  cpu_test::TestGraph g;
  tarq::Op* fix = nullptr;
  std::unique_ptr<CPUTensorBuffer> out;
  WeightFix(const std::vector<int>& shape, const std::vector<std::int32_t>& words) {
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("shape", shape);
    attrs->set_attr("data_type", std::string("FLOAT32"));
    // The constant's own data can be zeros, as the tests look only at the fix words stored below;
    // it needs 4 bytes per element.
    attrs->set_attr("data", std::vector<char>(words.size() * 4, 0));
    tarq::Op* weight = g.g->add_op("w", "const", std::move(attrs), {});
    fix = g.fix("wq", weight, 8);
    out = std::make_unique<CPUTensorBuffer>(fix, fix->get_output_tensor());
    std::memcpy(out->fix_data(), words.data(), words.size() * 4);
  }
  std::string prefix() const { return "./log/" + to_dump_file_name(fix->get_output_tensor()->get_name()); }
};

// The fix words of a 2 x 2 x 3 x 2 (o, h, w, i) weight: each names its place, some are
// negative.
constexpr int kO = 2, kH = 2, kW = 3, kI = 2;
// The steps 100, 30, 10 and 1 are wide enough that no two places share a word: (1, 0, 2, 1) gives
// 100 + 20 + 1 - 60 = 61. The range from -60 to 91 fits a signed byte, so the low byte loses
// nothing.
std::int32_t weight_word(int o, int h, int w, int i) { return o * 100 + h * 30 + w * 10 + i - 60; }

// The words in the order the loops run, outermost first.
template <typename Emit>
void weight_order(bool hwio, Emit emit) {
  // Here o runs fastest, so the order starts -60, 40, -59, 41; the stored order starts -60, -59,
  // -50, -49.
  if (hwio) {
    for (int h = 0; h < kH; ++h)
      for (int w = 0; w < kW; ++w)
        for (int i = 0; i < kI; ++i)
          for (int o = 0; o < kO; ++o) emit(weight_word(o, h, w, i));
  } else {
    for (int o = 0; o < kO; ++o)
      for (int h = 0; h < kH; ++h)
        for (int w = 0; w < kW; ++w)
          for (int i = 0; i < kI; ++i) emit(weight_word(o, h, w, i));
  }
}

}  // namespace

// The binary and the text dump of a weight's fix words, in the layout the settings name:
// "ohwi" as stored, "hwio" reordered.
TEST_F(EnvCpuDump, WeightFixDumpsByLayout) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump");
  auto& settings = CpuRunnerSettings::instance();
  settings.set_dump_op_output();
  create_dir("./log/", false);
  std::vector<std::int32_t> stored;
  // The buffer is filled in o, h, w, i order for both passes; only the dump may reorder.
  weight_order(false, [&](std::int32_t word) { stored.push_back(word); });
  WeightFix weight({kO, kH, kW, kI}, stored);
  settings.set_dump_txt(true);
  for (const int layout : {0, 1}) {
    const char* name = layout == 0 ? "ohwi" : "hwio";
    SCOPED_TRACE(name);
    settings.set_weight_layout(layout);
    dump_tensor_buffer(weight.out.get());
    std::vector<unsigned char> bytes;
    std::string lines;
    weight_order(layout == 1, [&](std::int32_t word) {
      // The binary file holds the low byte, so -60 becomes 0xC4, while the text file holds the
      // signed number.
      bytes.push_back(static_cast<unsigned char>(word & 0xFF));
      lines += std::to_string(word) + "\n";
    });
    EXPECT_EQ(read_bytes(weight.prefix() + ".fix." + name + ".bin"), bytes);
    EXPECT_EQ(read_file(weight.prefix() + ".fix." + name + ".txt"), lines);
  }
  // Later tests in this process rely on layout 0 and on text dumps being off.
  settings.set_weight_layout(0);
  settings.set_dump_txt(false);
}

// Weights a dump cannot lay out: of another rank than 4 under "hwio", which has no such
// order for them, or under a layout the setter would not take (in settings made by hand).
// Their dump throws with the text (a job that meets it fails with it) under either switch,
// writes no file of theirs, and the process goes on.
TEST_F(EnvCpuDump, WeightsADumpCannotLayOutAreRefusedWithTheirText) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("cpu_runner_env_dump");
  CpuRunnerSettings::instance().set_dump_op_output();
  create_dir("./log/", false);
  const std::string no_order = "cannot dump the weights of wq as hwio: their shape has ";
  const struct {
    const char* name;
    std::vector<int> shape;
    int layout;
    std::string text;
  } cases[] = {
      {"2 dimensions", {2, 3}, 1, no_order + "2 dimensions, not o, h, w, i"},
      {"3 dimensions", {2, 3, 2}, 1, no_order + "3 dimensions, not o, h, w, i"},
      {"5 dimensions", {2, 1, 2, 3, 2}, 1, no_order + "5 dimensions, not o, h, w, i"},
      {"layout 2", {2, 1, 2, 3}, 2, "cannot dump the weights of wq: 2 is no weight layout (0 \"ohwi\" or 1 \"hwio\")"},
      {"layout -1", {2, 1, 2, 3}, -1,
       "cannot dump the weights of wq: -1 is no weight layout (0 \"ohwi\" or 1 \"hwio\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::int32_t> words;
    // The number of words is the product of the dimensions, as the buffer is filled completely.
    for (int i = 0, n = std::accumulate(c.shape.begin(), c.shape.end(), 1, std::multiplies<int>()); i < n; ++i)
      words.push_back(i - 3);
    WeightFix weight(c.shape, words);
    // A copy of the settings takes the layout, which leaves the process-wide ones untouched.
    JobSettings job = JobSettings::current();
    job.weight_layout = c.layout;
    for (const auto& [bin, txt] : {std::pair{true, false}, std::pair{false, true}}) {
      SCOPED_TRACE(bin ? "binary" : "text");
      job.dump_bin = bin;
      job.dump_txt = txt;
      // The settings apply until the end of this loop pass; job is declared outside it and so
      // outlives the scope that points to it.
      const JobSettingsScope in_job(&job);
      try {
        dump_tensor_buffer(weight.out.get());
        // Without this line a dump that returned normally would pass the test.
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), c.text);
      }
      for (const auto& entry : fs::directory_iterator("./log"))
        EXPECT_NE(("./log/" + entry.path().filename().string()).rfind(weight.prefix(), 0), 0u) << entry.path();
    }
  }
  // In the process-wide settings (layout 0, binary dumps) the same weights dump as stored.
  WeightFix weight({2, 3}, {1, 2, 3, 4, 5, 6});
  // Rank 2 is refused only under hwio, since ohwi writes the words as they lie and needs no named
  // dimensions.
  dump_tensor_buffer(weight.out.get());
  EXPECT_EQ(read_bytes(weight.prefix() + ".fix.ohwi.bin"), (std::vector<unsigned char>{1, 2, 3, 4, 5, 6}));
}
