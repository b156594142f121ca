#include "utils/layer_slice_dump.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "backend_fakes.h"
#include "diag_test_util.h"
#include "log_capture.h"

namespace nimort::testing {
namespace {

namespace fs = std::filesystem;
using namespace nimort::layer_slice_dump;
using Dims = std::vector<int32_t>;

// --- shape recovery ---

struct RecoveryCase {
  Dims strides;
  uint64_t size;
  Dims logical;
  uint64_t elem_size;
  Dims hw;            // expected on success
  std::string error;  // expected on failure
};

TEST(LayerSliceRecovery, HardwareShapeFromStridesAndSize) {
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const RecoveryCase cases[] = {
      {{64, 1}, 512, {3, 50}, 2, {4, 64}, ""},
      {{64, 1}, 512, {3, 50}, 1, {8, 64}, ""},
      {{64, 1}, 512, {}, 4, {2, 64}, ""},
      {{12, 4, 1}, 96, {2, 3, 4}, 1, {8, 3, 4}, ""},
      {{}, 512, {}, 1, {}, "tensor_stride empty"},
      {{64, 2}, 512, {}, 1, {}, "tensor_stride not row-major (last stride != 1)"},
      {{16, 4}, 512, {}, 1, {}, "tensor_stride not row-major (last stride != 1)"},
      {{64, 1}, 512, {}, 3, {}, "invalid elem_size for size_in_bo"},
      {{64, 1}, 512, {}, 0, {}, "invalid elem_size for size_in_bo"},
      {{0, 1}, 512, {}, 1, {}, "stride[0] inconsistent with size_in_bo and elem_size"},
      {{100, 1}, 512, {}, 1, {}, "stride[0] inconsistent with size_in_bo and elem_size"},
      {{-64, 1}, 512, {}, 1, {}, "stride[0] inconsistent with size_in_bo and elem_size"},
      {{64, 3, 1}, 512, {}, 1, {}, "invalid stride ratios"},
      {{64, 0, 1}, 512, {}, 1, {}, "invalid stride ratios"},
      {{64, -2, 1}, 512, {}, 1, {}, "invalid stride ratios"},
      // Extreme strides are divided in 64 bits, without overflow.
      {{1, kMin, -1, 1}, 512, {}, 1, {}, "invalid stride ratios"},
      // The outer dimension of 2^32 elements does not fit 32 bits.
      {{1}, uint64_t{1} << 32, {}, 1, {}, "recovered hw[0] <= 0"},
      {{1}, (uint64_t{1} << 32) + 5, {}, 1, {}, "recovered hw element count mismatch"},
      {{64, 1}, 512, {3, 70}, 2, {}, "logical_shape exceeds recovered hw_shape"},
  };
  for (const RecoveryCase& c : cases) {
    const HwRecovery r = recover_hw_with_elem_size(c.strides, c.size, c.logical, c.elem_size);
    const std::string where =
        ::testing::PrintToString(c.strides) + " size " + std::to_string(c.size) + " E " + std::to_string(c.elem_size);
    EXPECT_EQ(r.ok, c.error.empty()) << where << ": " << r.error;
    EXPECT_EQ(r.error, c.error) << where;
    EXPECT_EQ(r.hw_shape, c.hw) << where;
    EXPECT_EQ(r.elem_size, c.error.empty() ? c.elem_size : 0u) << where;
  }
}

TEST(LayerSliceRecovery, GraphTypeFirstThenTheHeuristicSizes) {
  LogCapture log;
  const GraphTensorTypes types = {{"bf", {2, "bfloat16"}}, {"mx", {0, "mxint8_ebs8"}}, {"wide", {8, "float64"}}};
  struct Case {
    std::string name;
    Dims strides;
    uint64_t size;
    Dims logical;
    uint64_t elem_size;  // 0: failure
    std::string error;
  };
  const Case cases[] = {
      {"bf", {64, 1}, 512, {3, 50}, 2, ""},
      {"untyped", {64, 1}, 512, {3, 50}, 1, ""},
      {"", {64, 1}, 512, {3, 50}, 1, ""},
      {"mx", {64, 1}, 512, {3, 50}, 0, "block-packed dtype has no integer elem_size; file is raw BO slice"},
      {"wide", {64, 1}, 512, {3, 50}, 1, ""},  // with 8 bytes the shape is 1x64, too small: heuristic
      {"bf", {16, 4}, 512, {}, 0, "cannot recover hw_shape from tensor_stride and size_in_bo"},
      {"untyped", {16, 4}, 512, {}, 0, "cannot recover hw_shape from tensor_stride and size_in_bo"},
  };
  for (const Case& c : cases) {
    log.clear();
    const HwRecovery r = recover_hw_from_aligned_stride(c.strides, c.size, c.logical, &types, c.name);
    EXPECT_EQ(r.elem_size, c.elem_size) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
    const bool typed_failure = c.name == "wide" || (c.name == "bf" && !c.error.empty());
    EXPECT_EQ(log.count_prefix(spdlog::level::warn, "NIMORT layer dump: graph dtype="), typed_failure ? 1u : 0u)
        << c.name << log.dump();
    if (c.name == "bf" && !c.error.empty()) {
      EXPECT_TRUE(log.has(spdlog::level::warn,
                          "NIMORT layer dump: graph dtype=bfloat16 elem_size=2 for 'bf' failed hw recovery "
                          "(tensor_stride not row-major (last stride != 1)); falling back to heuristic"));
    }
  }
}

// --- depadding ---

// Reference: every logical element copied by its index.
std::vector<uint8_t> reference_depad(const std::vector<uint8_t>& src, const Dims& logical, const Dims& strides,
                                     size_t e) {
  size_t total = 1;
  for (int32_t d : logical) total *= static_cast<size_t>(d);
  std::vector<uint8_t> out(total * e);
  std::vector<size_t> index(logical.size(), 0);
  for (size_t n = 0; n < total; ++n) {
    size_t rest = n, src_elem = 0;
    for (size_t i = logical.size(); i-- > 0;) {
      index[i] = rest % static_cast<size_t>(logical[i]);
      rest /= static_cast<size_t>(logical[i]);
      src_elem += index[i] * static_cast<size_t>(strides[i]);
    }
    std::memcpy(out.data() + n * e, src.data() + src_elem * e, e);
  }
  return out;
}

TEST(LayerSliceDepad, CopiesTheLogicalPartOfEachShape) {
  struct Case {
    Dims logical, hw, strides;
    size_t e;
  };
  const Case cases[] = {
      {{3, 50}, {4, 64}, {64, 1}, 2},
      {{3, 50}, {8, 64}, {64, 1}, 1},
      {{2, 3, 5}, {4, 4, 8}, {32, 8, 1}, 4},
      {{7}, {16}, {1}, 2},
  };
  for (const Case& c : cases) {
    size_t hw_elems = 1;
    for (int32_t d : c.hw) hw_elems *= static_cast<size_t>(d);
    const std::vector<uint8_t> src = pattern_bytes(hw_elems * c.e, 1);
    std::vector<uint8_t> out;
    ASSERT_TRUE(depad_row_major(src.data(), src.size(), c.logical, c.hw, c.strides, c.e, out));
    EXPECT_EQ(out, reference_depad(src, c.logical, c.strides, c.e)) << ::testing::PrintToString(c.logical);
  }
  std::vector<uint8_t> out;
  const std::vector<uint8_t> src = pattern_bytes(512);
  EXPECT_FALSE(depad_row_major(src.data(), src.size(), {}, {4, 64}, {64, 1}, 2, out));
  EXPECT_FALSE(depad_row_major(src.data(), src.size(), {0, 50}, {4, 64}, {64, 1}, 2, out));
  EXPECT_FALSE(depad_row_major(src.data(), src.size(), {3, 50}, {4, 64}, {64, 1}, 0, out));
  EXPECT_FALSE(depad_row_major(src.data(), src.size(), {3, 50}, {4, 64, 1}, {64, 1}, 2, out));
  // Strides that would read past the slice are refused rather than followed.
  EXPECT_FALSE(depad_row_major(src.data(), src.size(), {3, 50}, {4, 64}, {200, 1}, 2, out));
  EXPECT_TRUE(out.empty());
}

TEST(LayerSliceDepad, NeedsDepadOnlyWhenTheLogicalShapeIsSmallerWhereTheyFirstDiffer) {
  EXPECT_TRUE(needs_depad({3, 50}, {4, 64}));
  EXPECT_TRUE(needs_depad({4, 50}, {4, 64}));
  EXPECT_FALSE(needs_depad({4, 64}, {4, 64}));
  EXPECT_FALSE(needs_depad({5, 10}, {4, 64}));
  EXPECT_FALSE(needs_depad({3, 50, 1}, {4, 64}));
  EXPECT_FALSE(needs_depad({}, {4, 64}));
}

TEST(LayerSliceNames, FileNamesAreSanitisedAndDeduplicated) {
  std::unordered_set<std::string> used;
  EXPECT_EQ(sanitize_file_name("a/b", used), "a_b.bin");
  EXPECT_EQ(sanitize_file_name("a:b", used), "a_b_1.bin");
  EXPECT_EQ(sanitize_file_name("a_b_1", used), "a_b_1_1.bin");
  EXPECT_EQ(sanitize_file_name("", used), "tensor.bin");
  EXPECT_EQ(sanitize_file_name("x-y.z_0", used), "x-y.z_0.bin");
  EXPECT_EQ(sanitize_file_name("caf\xc3\xa9", used), "caf__.bin");
}

// --- the whole dump ---

class LayerSliceDumpTest : public ::testing::Test {
 protected:
  WorkDir work;
  LogCapture log;
  const fs::path layers = "d/layers";

  std::shared_ptr<HostBuffer> buffer(const std::vector<uint8_t>& bytes, int32_t tag) {
    auto b = std::make_shared<HostBuffer>(bytes.size());
    b->bytes() = bytes;
    BufferInfo info;
    info.tag = tag;
    b->set_info(info);
    return b;
  }
};

// A graph whose tensor "bf" is bfloat16 and "mx" block-packed.
zav::testing::ArchiveDesc typed_graph() {
  zav::testing::ArchiveDesc desc;
  zav::testing::GraphDesc graph;
  graph.tensors = {tensor_named("bf", 3), tensor_named("mx", 15), tensor_named("bf", 0), tensor_named("", 0)};
  desc.graph = graph;
  return desc;
}

TEST_F(LayerSliceDumpTest, GraphTypesKeepTheFirstOfANameAndKnownTypesOnly) {
  const Archive archive(typed_graph());
  const GraphTensorTypes types = graph_tensor_types(archive.view.get());
  ASSERT_EQ(types.size(), 2u);
  EXPECT_EQ(types.at("bf").dtype, "bfloat16");
  EXPECT_EQ(types.at("bf").elem_size, 2u);
  EXPECT_EQ(types.at("mx").elem_size, 0u);
  EXPECT_TRUE(graph_tensor_types(nullptr).empty());
}

TEST_F(LayerSliceDumpTest, EachRecordGetsOneManifestEntry) {
  const Archive archive(typed_graph());
  const std::vector<uint8_t> spill = pattern_bytes(512, 3);
  const std::vector<uint8_t> small = pattern_bytes(256, 9);
  const std::vector<std::shared_ptr<IBuffer>> buffers = {buffer(pattern_bytes(16), 4), buffer(spill, 4), nullptr,
                                                         buffer(small, 6)};
  const std::vector<zav::SubgraphTensorRecord> records = {
      {"bf", 4, 0, 512, {3, 50}, {64, 1}},       // depadded with the graph's element size
      {"untyped", 4, 0, 512, {3, 50}, {64, 1}},  // element size 1
      {"mx", 4, 0, 512, {3, 50}, {64, 1}},       // block-packed: raw
      {"strided", 4, 0, 512, {}, {16, 4}},       // no recovery: raw
      {"same", 4, 0, 512, {8, 64}, {64, 1}},     // logical equals hardware: raw
      {"", 4, 0, 16, {}, {}},
      {"zero", 4, 0, 0, {}, {}},
      {"lost", 99, 0, 16, {}, {}},
      {"over", 6, 100, 200, {}, {}},
      {"neg_offset", 6, -8, 16, {}, {}},
      {"neg_size", 6, 0, -16, {}, {}},
      {"a/b", 6, 0, 8, {}, {8, 1}},
      {"a:b", 6, 8, 8, {}, {8, 1}},
  };
  const std::vector<LayerTensorDumpResult> results =
      dump_layer_tensors("d", "pre", records, buffers, archive.view.get());
  ASSERT_EQ(results.size(), records.size());

  // Expected depadded bytes from the reference loop.
  const std::vector<uint8_t> bf = reference_depad(spill, {3, 50}, {64, 1}, 2);
  const std::vector<uint8_t> untyped = reference_depad(spill, {3, 50}, {64, 1}, 1);
  EXPECT_EQ(bf.size(), 300u);
  EXPECT_EQ(read_bytes(layers / "bf.bin"), bf);
  EXPECT_EQ(read_bytes(layers / "untyped.bin"), untyped);
  EXPECT_EQ(read_bytes(layers / "mx.bin"), spill);
  EXPECT_EQ(read_bytes(layers / "strided.bin"), spill);
  EXPECT_EQ(read_bytes(layers / "same.bin"), spill);
  EXPECT_EQ(read_bytes(layers / "a_b.bin"), pattern_bytes(8, 9));
  EXPECT_EQ(read_bytes(layers / "a_b_1.bin"), pattern_bytes(8, 17));
  for (const char* absent : {"tensor.bin", "zero.bin", "lost.bin", "over.bin", "neg_offset.bin", "neg_size.bin"}) {
    EXPECT_FALSE(fs::exists(layers / absent)) << absent;
  }

  const struct {
    size_t index;
    uint64_t file_bytes;
    bool depadded;
    uint64_t bo_index;
  } written[] = {{0, 300, true, 1},  {1, 150, true, 1}, {2, 512, false, 1}, {3, 512, false, 1},
                 {4, 512, false, 1}, {11, 8, false, 3}, {12, 8, false, 3}};
  for (const auto& w : written) {
    const LayerTensorDumpResult& r = results[w.index];
    EXPECT_TRUE(r.written) << r.tensor_name;
    EXPECT_EQ(r.file_bytes, w.file_bytes) << r.tensor_name;
    EXPECT_EQ(r.depadded, w.depadded) << r.tensor_name;
    EXPECT_EQ(r.bo_index, w.bo_index) << r.tensor_name;
    EXPECT_EQ(r.hash, hash_text(read_bytes(layers / (r.tensor_name == "a/b"   ? "a_b.bin"
                                                     : r.tensor_name == "a:b" ? "a_b_1.bin"
                                                                              : r.tensor_name + ".bin"))))
        << r.tensor_name;
  }
  for (size_t i = 5; i <= 10; ++i) {
    EXPECT_FALSE(results[i].written) << results[i].tensor_name;
    EXPECT_TRUE(results[i].hash.empty());
  }
  EXPECT_EQ(results[7].bo_index, 0u);  // no buffer has the tag

  const std::string manifest = read_text(layers / "manifest.txt");
  const std::string header =
      "# NIMORT layer-wise dump phase=pre\n# tensor_map_count=13\n"
      "# Contract: tensor_stride=hw row-major; tensor_shape=logical (cpu) or hw when no cpu_shape\n"
      "# hw_shape_recovered uses graph.tensors[].type elem_size when tensor_name matches\n\n";
  EXPECT_EQ(manifest.substr(0, header.size()), header);
  const std::string entries[] = {
      "tensor_name=bf\nfile=bf.bin\ndump_ok=true\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=512\ndepadded=true\n"
      "elem_size_bytes=2\ngraph_dtype=bfloat16\ntensor_shape=3x50\ntensor_stride=64x1\nhw_shape_recovered=4x64\n---\n",
      "tensor_name=untyped\nfile=untyped.bin\ndump_ok=true\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=512\n"
      "depadded=true\nelem_size_bytes=1\ntensor_shape=3x50\ntensor_stride=64x1\nhw_shape_recovered=8x64\n---\n",
      "tensor_name=mx\nfile=mx.bin\ndump_ok=true\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=512\ndepadded=false\n"
      "graph_dtype=mxint8_ebs8\ntensor_shape=3x50\ntensor_stride=64x1\n"
      "detail=block-packed dtype has no integer elem_size; file is raw BO slice\n---\n",
      "tensor_name=strided\nfile=strided.bin\ndump_ok=true\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=512\n"
      "depadded=false\ntensor_stride=16x4\ndetail=cannot recover hw_shape from tensor_stride and size_in_bo\n---\n",
      "tensor_name=same\nfile=same.bin\ndump_ok=true\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=512\ndepadded=false\n"
      "elem_size_bytes=1\ntensor_shape=8x64\ntensor_stride=64x1\nhw_shape_recovered=8x64\n"
      "detail=tensor_shape holds hw dims (no depad)\n---\n",
      "tensor_name=\nfile=\ndump_ok=false\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=16\ndepadded=false\n"
      "detail=empty tensor_name\n---\n",
      "tensor_name=zero\nfile=\ndump_ok=false\nbuffer_tag=4\nbo_offset=0\nsize_in_bo=0\ndepadded=false\n"
      "detail=size_in_bo is zero\n---\n",
      "tensor_name=lost\nfile=\ndump_ok=false\nbuffer_tag=99\nbo_offset=0\nsize_in_bo=16\ndepadded=false\n"
      "detail=buffer_tag not found in runner buffers\n---\n",
      "tensor_name=over\nfile=\ndump_ok=false\nbuffer_tag=6\nbo_offset=100\nsize_in_bo=200\ndepadded=false\n"
      "detail=slice [100,+200) exceeds BO size 256\n---\n",
      "tensor_name=neg_offset\nfile=\ndump_ok=false\nbuffer_tag=6\nbo_offset=-8\nsize_in_bo=16\ndepadded=false\n"
      "detail=slice [-8,+16) exceeds BO size 256\n---\n",
      "tensor_name=neg_size\nfile=\ndump_ok=false\nbuffer_tag=6\nbo_offset=0\nsize_in_bo=-16\ndepadded=false\n"
      "detail=slice [0,+-16) exceeds BO size 256\n---\n",
  };
  std::string expected = header;
  for (const std::string& e : entries) expected += e;
  ASSERT_GE(manifest.size(), expected.size());
  EXPECT_EQ(manifest.substr(0, expected.size()), expected);
  EXPECT_TRUE(log.has(spdlog::level::info, "NIMORT layer dump: wrote 7/13 tensors to d/layers"));
  EXPECT_TRUE(log.has(spdlog::level::info, "NIMORT layer dump: wrote depadded d/layers/bf.bin"));
  EXPECT_TRUE(log.has(spdlog::level::info, "NIMORT layer dump: wrote raw hw slice d/layers/same.bin"));
}

TEST_F(LayerSliceDumpTest, EmptyRecordListMakesNothing) {
  EXPECT_TRUE(dump_layer_tensors("d", "pre", {}, {buffer(pattern_bytes(4), 0)}, nullptr).empty());
  EXPECT_FALSE(fs::exists("d"));
}

TEST_F(LayerSliceDumpTest, FailedSyncAndFailedWritesBecomeEntries) {
  auto failing = std::make_shared<FailingSyncBuffer>(8, 1);
  fs::create_directories(layers / "blocked.bin");  // a folder where the file should go
  const std::vector<zav::SubgraphTensorRecord> records = {{"synced", 1, 0, 8, {}, {}}, {"blocked", 2, 0, 8, {}, {}}};
  const auto results = dump_layer_tensors("d", "fail", records, {failing, buffer(pattern_bytes(8), 2)}, nullptr);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_FALSE(results[0].written);
  EXPECT_FALSE(results[1].written);
  const std::string manifest = read_text(layers / "manifest.txt");
  EXPECT_NE(manifest.find("detail=sync_from_device failed: device lost\n"), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("tensor_name=blocked\nfile=blocked.bin\ndump_ok=false\nbuffer_tag=2\nbo_offset=0\n"
                          "size_in_bo=8\ndepadded=false\ndetail=write failed: Failed to create output file: "
                          "d/layers/blocked.bin\n---\n"),
            std::string::npos)
      << manifest;
  EXPECT_TRUE(log.has(spdlog::level::info, "NIMORT layer dump: wrote 0/2 tensors to d/layers"));
}

TEST_F(LayerSliceDumpTest, FolderOrManifestThatCannotBeMadeEndsTheCall) {
  write_bytes("d", {1});  // a file where the dump folder should go
  const std::vector<zav::SubgraphTensorRecord> records = {{"t", 0, 0, 4, {}, {}}};
  EXPECT_TRUE(dump_layer_tensors("d", "pre", records, {buffer(pattern_bytes(4), 0)}, nullptr).empty());
  EXPECT_EQ(log.count_prefix(spdlog::level::err, "NIMORT layer dump: failed to create directory 'd/layers': "), 1u);
}

}  // namespace
}  // namespace nimort::testing
