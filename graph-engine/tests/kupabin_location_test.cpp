// Finding the kupabin of a subgraph: user paths, list files, folder walks, the built-in
// table, the driver store and the Norvane folder; fingerprints and workload figures.

#include <gtest/gtest.h>

#include "device_fixtures.hpp"
#include "graph-engine/kupabin_location.hpp"
#include "platform/os/driver_store_locator.h"
#include "test_util.hpp"

namespace {

namespace fs = std::filesystem;
using graph_engine_test::call_count;
using graph_engine_test::DeviceContextTest;
using graph_engine_test::ScopedEnv;
using graph_engine_test::TempDir;
using graph_engine_test::write_kupabin;
using graph_engine_test::write_text;

constexpr const char* kNoKupabin = "Error: No compatible kupabin file found.";
constexpr std::uint64_t kBuiltinFingerprint = 0x123456780110A5EBull;  // low 32 bits 0x0110A5EB

class KupabinLocationTest : public DeviceContextTest {
 protected:
  tarq::Subgraph* subgraph(std::uint64_t fingerprint) {
    graphs_->npu[0]->set_attr("kvu_fingerprint", fingerprint);
    return graphs_->npu[0];
  }
  static size_t opens() { return call_count("kupabin", "open"); }

  std::unique_ptr<graph_engine_test::NpuSubgraphs> graphs_ = graph_engine_test::make_npu_subgraphs(1);
  TempDir dir_;
};

TEST_F(KupabinLocationTest, AMatchingUserFileIsReturnedUnchanged) {
  const std::string file = write_kupabin(dir_.path() / "fits.kupabin", {5, 17});
  write_kupabin(dir_.path() / "other.kupabin", {17});
  EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(17), file), file);
  EXPECT_EQ(opens(), 1u);
}

TEST_F(KupabinLocationTest, AMismatchingUserFilePassesOnlyWithSkipCheckTRUE) {
  const std::string file = write_kupabin(dir_.path() / "wrong.kupabin", {99});
  for (const char* value : {"TRUE", "true", "1", ""}) {
    SCOPED_TRACE(value);
    ScopedEnv skip("ZOLT_WESK_SKIP_FP_CHK", std::string(value));
    testing::internal::CaptureStdout();
    std::string text = graph_engine_test::error_text<std::runtime_error>(
        [&] { EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(17), file), file); });
    const std::string out = testing::internal::GetCapturedStdout();
    if (std::string(value) == "TRUE") {
      EXPECT_EQ(text, "(no error)");
      EXPECT_EQ(out, "");
    } else {
      EXPECT_TRUE(graph_engine_test::located(text, "kupabin_location.cpp",
                                             "Error: Fingerprint of kupabin does not match subgraph's fingerprint, "
                                             "use env ZOLT_WESK_SKIP_FP_CHK for experimenting"))
          << text;
      EXPECT_EQ(out, "Mismatch: kupabin filename: " + file + " subgraph: npu0\n");
    }
  }
}

TEST_F(KupabinLocationTest, AListFileOpensExactlyTheOneContainerItNames) {
  write_kupabin(dir_.path() / "a.kupabin", {17});
  write_kupabin(dir_.path() / "b.kupabin", {17});
  write_kupabin(dir_.path() / "sub" / "c.kupabin", {17});
  write_text(dir_.path() / "config_kupabin.txt", "17 : b.kupabin\n");
  EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(17), dir_.path().string()), dir_ / "b.kupabin");
  EXPECT_EQ(opens(), 1u);
}

TEST_F(KupabinLocationTest, AFolderWithAListFileIsNeverWalked) {
  write_kupabin(dir_.path() / "fits.kupabin", {17});
  write_text(dir_.path() / "config_kupabin.txt", "18 : fits.kupabin\n");
  const std::string text = graph_engine_test::error_text<std::runtime_error>(
      [&] { GraphEngine::get_kupabin_file(subgraph(17), dir_.path().string()); });
  EXPECT_TRUE(graph_engine_test::located(text, "kupabin_location.cpp", kNoKupabin)) << text;
  EXPECT_EQ(opens(), 0u);
  // The entry it has is opened and tested.
  write_text(dir_.path() / "config_kupabin.txt", "17 : fits.kupabin\n18 : fits.kupabin\n");
  EXPECT_EQ(GraphEngine::find_kupabin_by_config(dir_.path().string(), 18), "");
  EXPECT_EQ(opens(), 1u);
}

TEST_F(KupabinLocationTest, AWalkStopsAtTheFirstMatch) {
  write_kupabin(dir_.path() / "x" / "one.kupabin", {17});
  write_kupabin(dir_.path() / "y" / "two.kupabin", {17});
  write_kupabin(dir_.path() / "z" / "three.kupabin", {17});
  write_kupabin(dir_.path() / "ignored.bin", {17});
  const std::string found = GraphEngine::search_kupabin_in_folder(dir_.path().string(), 17);
  EXPECT_EQ(fs::path(found).extension(), ".kupabin");
  EXPECT_EQ(opens(), 1u);
  dorv::testing::clear_calls();
  // No match: every container is opened once, files of other extensions never.
  EXPECT_EQ(GraphEngine::find_kupabin_recursively(dir_.path().string(), 18), "");
  EXPECT_EQ(opens(), 3u);
  EXPECT_EQ(GraphEngine::find_kupabin_recursively((dir_.path() / "missing").string(), 17), "");
}

TEST_F(KupabinLocationTest, AContainerTheDeviceCannotOpenEndsTheWalk) {
  write_text(dir_.path() / "broken.kupabin", "not a container");
  EXPECT_THROW(GraphEngine::find_kupabin_recursively(dir_.path().string(), 17), dorv::error);
}

TEST_F(KupabinLocationTest, AUserPathThatIsNoFolderAndNoContainerFindsNothing) {
  write_kupabin(dir_.path() / "model.bin", {17});
  for (const std::string& path : {dir_ / "model.bin", dir_ / "missing"}) {
    const std::string text = graph_engine_test::error_text<std::runtime_error>(
        [&] { GraphEngine::get_kupabin_file(subgraph(17), path); });
    EXPECT_TRUE(graph_engine_test::located(text, "kupabin_location.cpp", kNoKupabin)) << text;
  }
}

TEST_F(KupabinLocationTest, ListFileLines) {
  struct Case {
    std::string text;
    std::map<std::uint64_t, std::string> entries;
  };
  const Case cases[] = {
      {"17 : a.kupabin\n", {{17, "a.kupabin"}}},
      {"17 a.kupabin\n", {{17, ".kupabin"}}},  // the "a" is the separator
      {"17=a.kupabin", {{17, "a.kupabin"}}},
      {"  42 =\t b c.kupabin \r\n", {{42, "b c.kupabin"}}},
      {"# fingerprint : file\n\nfingerprint : file\n17 :\n17 : \t\r\n", {}},
      {"17 : a.kupabin\n17 : b.kupabin\n18 : c.kupabin\n", {{17, "b.kupabin"}, {18, "c.kupabin"}}},
      {"18446744073709551615 : max.kupabin\n18446744073709551616 : over.kupabin\n",
       {{18446744073709551615ull, "max.kupabin"}}},
      {"17 : ../x.kupabin\n", {{17, "../x.kupabin"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_text(dir_.path() / "config_kupabin.txt", c.text);
    EXPECT_EQ(GraphEngine::read_kupabin_config(dir_ / "config_kupabin.txt"), c.entries);
  }
}

TEST_F(KupabinLocationTest, ListFileNamesOutsideTheirFolderNameNothing) {
  TempDir outside;
  write_kupabin(outside.path() / "x.kupabin", {17});
  write_kupabin(dir_.path() / "inner" / "y.kupabin", {17});
  write_kupabin(dir_.path() / "z.kupabin", {17});
  const fs::path folder = dir_.path() / "inner";
  const std::string relative_outside = fs::relative(outside.path() / "x.kupabin", folder).string();
  struct Case {
    std::string name;
    std::string found;  // relative to the folder, "" for none
  };
  const Case cases[] = {
      {relative_outside, ""},
      {"../z.kupabin", ""},
      {"sub/../y.kupabin", ""},
      {outside / "x.kupabin", ""},
      {"y.kupabin", "y.kupabin"},
      {"./y.kupabin", "./y.kupabin"},
      {"..y.kupabin", ""},  // an ordinary name that is not there: the device cannot open it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dorv::testing::clear_calls();
    write_text(folder / "config_kupabin.txt", "17 : " + c.name + "\n");
    if (c.name == "..y.kupabin") {
      EXPECT_THROW(GraphEngine::find_kupabin_by_config(folder.string(), 17), dorv::error);
      continue;
    }
    const std::string found = GraphEngine::find_kupabin_by_config(folder.string(), 17);
    EXPECT_EQ(found, c.found.empty() ? "" : (folder / c.found).string());
    EXPECT_EQ(opens(), c.found.empty() ? 0u : 1u);
  }
}

TEST_F(KupabinLocationTest, AMissingListFileIsReportedAndGivesNoEntries) {
  testing::internal::CaptureStderr();
  EXPECT_TRUE(GraphEngine::read_kupabin_config(dir_ / "none.txt").empty());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening config kupabin file: " + (dir_ / "none.txt") + "\n");
}

TEST_F(KupabinLocationTest, TheAliasedFingerprintMatchesOnlyItsAlias) {
  const dorv::kupabin alias(graph_engine_test::kupabin_bytes({GraphEngine::kAliasFingerprint}));
  const dorv::kupabin itself(graph_engine_test::kupabin_bytes({GraphEngine::kAliasedFingerprint}));
  EXPECT_TRUE(GraphEngine::check_kupabin_fingerprint(alias, GraphEngine::kAliasedFingerprint));
  EXPECT_FALSE(GraphEngine::check_kupabin_fingerprint(itself, GraphEngine::kAliasedFingerprint));
  EXPECT_FALSE(GraphEngine::check_kupabin_fingerprint(alias, 17));
  EXPECT_TRUE(GraphEngine::check_kupabin_fingerprint(alias, GraphEngine::kAliasFingerprint));
}

TEST_F(KupabinLocationTest, APrintedMatchOnlyWithPrintFingerprintTRUE) {
  const dorv::kupabin kupabin(graph_engine_test::kupabin_bytes({3, 17}));
  for (const char* value : {"TRUE", "true"}) {
    ScopedEnv print("ZOLT_WESK_PRINT_FP", std::string(value));
    testing::internal::CaptureStdout();
    EXPECT_TRUE(GraphEngine::check_kupabin_fingerprint(kupabin, 17));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              std::string(value) == "TRUE" ? "Fingerprint of kupabin and subgraph: 17\n" : "");
  }
}

// A table source with one NPU per instance ID, each with its driver-store folder.
platform::os::TableDeviceSource npus(const std::vector<std::string>& ids, const std::string& store) {
  platform::os::TableDeviceSource source;
  for (const std::string& id : ids) {
    platform::os::TableDeviceSource::Device device;
    device.record.instance_id = id;
    device.hardware_key[{"OZU DriverStore Path", "OZUDriverStore"}] = store;
    source.devices.push_back(device);
  }
  return source;
}

constexpr const char* kNpu1 = "PCI\\VEN_7E51&DEV_4A10&SUBSYS_1&REV_00\\4&1";
constexpr const char* kNpu2 = "PCI\\VEN_7E51&DEV_4A20&SUBSYS_2&REV_00\\4&2";

TEST(DriverStore, ReturnCodes) {
  using Key = platform::os::DeviceSource::KeyStatus;
  using List = platform::os::DeviceSource::ListStatus;
  struct Case {
    std::vector<std::string> ids;
    List list = List::ok;
    Key key = Key::ok;
    std::uint32_t flags = 2;
    int code;
    std::string path;
  };
  const Case cases[] = {
      {{"PCI\\VEN_1234&DEV_0001\\1", kNpu2}, List::ok, Key::ok, 2, 0, "/store"},
      {{kNpu1}, List::ok, Key::ok, 0xFFFF, 0, "/store"},
      {{kNpu1}, List::size_failed, Key::ok, 2, -1, "(kept)"},
      {{kNpu1}, List::list_failed, Key::ok, 2, -2, "(kept)"},
      {{}, List::ok, Key::ok, 2, -3, "(kept)"},  // no NPU: there is no device node to open
      {{"PCI\\VEN_7E51&DEV_4A30\\3", "pci\\ven_7e51&dev_4a10\\1"}, List::ok, Key::ok, 2, -3, "(kept)"},
      {{kNpu1}, List::ok, Key::locate_failed, 2, -3, "(kept)"},
      {{kNpu1}, List::ok, Key::open_failed, 2, -4, "(kept)"},
      {{kNpu1}, List::ok, Key::no_key, 2, 0, "(kept)"},
      {{kNpu1}, List::ok, Key::size_failed, 2, -5, "(kept)"},
      {{kNpu1}, List::ok, Key::ok, 0x4, -5, "(kept)"},  // the filter takes no text values
      {{kNpu1}, List::ok, Key::read_failed, 2, -6, "(kept)"},
      {{kNpu1, kNpu2}, List::ok, Key::ok, 2, -102, "(kept)"},
      {{kNpu1, kNpu2, "USB\\x", kNpu1}, List::ok, Key::ok, 2, -103, "(kept)"},
  };
  for (const Case& c : cases) {
    platform::os::TableDeviceSource source = npus(c.ids, "/store");
    source.list_status = c.list;
    source.key_status = c.key;
    platform::os::ScopedDeviceSource use(source);
    std::string path = "(kept)";
    EXPECT_EQ(GraphEngine::find_driver_store_by_device_id("PCI", "OZU DriverStore Path", "OZUDriverStore", c.flags,
                                                          path),
              c.code);
    EXPECT_EQ(path, c.path);
  }
  // The default source has no device list.
  std::string path;
  EXPECT_EQ(GraphEngine::find_driver_store_by_device_id("PCI", "OZU DriverStore Path", "OZUDriverStore", 2, path), -1);
}

TEST_F(KupabinLocationTest, TheBuiltInTableNamesAFileOfTheDriverStoreWithoutOpeningIt) {
  platform::os::TableDeviceSource source = npus({kNpu1}, "/driver/store");
  platform::os::ScopedDeviceSource use(source);
  EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(kBuiltinFingerprint), ""),
            "/driver/store/Norvane_QTE2P_4x4_Overlay_CFG0_3.5.0.0-2229_ozu_2.kupabin");
  EXPECT_EQ(opens(), 0u);
}

TEST_F(KupabinLocationTest, WithoutAPathTheDriverStoreThenTheNorvaneFolderAreSearched) {
  TempDir store;
  write_kupabin(store.path() / "in_store.kupabin", {17});
  write_kupabin(dir_.path() / "in_norvane.kupabin", {17, 18, kBuiltinFingerprint});
  GraphEngine::set_norvane_folder(dir_.path());
  {
    platform::os::TableDeviceSource source = npus({kNpu1}, store.path().string());
    platform::os::ScopedDeviceSource use(source);
    EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(17), ""), store / "in_store.kupabin");
    EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(18), ""), dir_ / "in_norvane.kupabin");
  }
  // Two NPUs: the driver store is unknown, the search goes on; so it does without a
  // device list, and the built-in table has no folder to name a file in.
  platform::os::TableDeviceSource two = npus({kNpu1, kNpu2}, store.path().string());
  for (bool with_two : {true, false}) {
    std::optional<platform::os::ScopedDeviceSource> use;
    if (with_two) use.emplace(two);
    testing::internal::CaptureStderr();
    EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(17), ""), dir_ / "in_norvane.kupabin");
    EXPECT_EQ(GraphEngine::get_kupabin_file(subgraph(kBuiltinFingerprint), ""), dir_ / "in_norvane.kupabin");
    const std::string line = std::string("find_driver_store_by_device_id() ret = ") + (with_two ? "-102" : "-1") + "\n";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  }
  testing::internal::CaptureStderr();
  const std::string text = graph_engine_test::error_text<std::runtime_error>(
      [&] { GraphEngine::get_kupabin_file(subgraph(19), ""); });
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(graph_engine_test::located(text, "kupabin_location.cpp", kNoKupabin)) << text;
}

TEST(KupabinKernels, TheKvuKernelIsTheFirstNameContainingKvu) {
  EXPECT_EQ(GraphEngine::find_kvu_kernel_name(dorv::kupabin(graph_engine_test::kupabin_bytes(
                {1}, {"pdi_0", "myKVUkernel", "KVU_1x4"}))),
            "myKVUkernel");
  const std::string text = graph_engine_test::error_text<std::runtime_error>([] {
    GraphEngine::find_kvu_kernel_name(dorv::kupabin(graph_engine_test::kupabin_bytes({1}, {"kvu_lower", "other"})));
  });
  EXPECT_TRUE(graph_engine_test::located(text, "kupabin_location.cpp", "Couldn't find a correct kernel that contains KVU "))
      << text;
  EXPECT_EQ(GraphEngine::kvu_kernel_keyword(), "KVU");
}

TEST(SubgraphWorkloads, ArchitectureWorkloadThatDoesNotFitIsZero) {
  struct Case {
    std::optional<std::uint64_t> workload, on_arch;
    std::uint64_t fingerprint;
    std::uint64_t expect_workload, expect_on_arch;
  };
  const Case cases[] = {
      {6, 4, 1, 6, 0},  // 4 < 6 and 6 & 4 != 0
      {8, 4, 1, 8, 4},  // 8 & 4 == 0
      {4, 6, 1, 4, 6},  // not below
      {std::nullopt, 5, 1, 0, 5},
      {9, std::nullopt, 1, 9, 0},
      {8, 4, GraphEngine::kAliasedFingerprint, 8, 0},  // the aliased fingerprint ignores it
  };
  for (const Case& c : cases) {
    auto g = graph_engine_test::make_npu_subgraphs(1, c.fingerprint);
    tarq::Subgraph* sg = g->npu[0];
    if (c.workload) sg->set_attr("workload", *c.workload);
    if (c.on_arch) sg->set_attr("workload_on_arch", *c.on_arch);
    const auto figures = GraphEngine::get_subgraph_workloads(sg);
    EXPECT_EQ(figures.size(), 2u);
    EXPECT_EQ(figures.at("workload"), c.expect_workload);
    EXPECT_EQ(figures.at("workload_on_arch"), c.expect_on_arch);
  }
  auto g = graph_engine_test::make_npu_subgraphs(1);
  g->npu[0]->set_attr("const_data_load_size", std::uint64_t{11});
  g->npu[0]->set_attr("input_feature_load_size", std::uint64_t{13});
  const auto figures = GraphEngine::get_subgraph_workloads(g->npu[0]);
  EXPECT_EQ(figures.at("const_data_load_size"), 11u);
  EXPECT_EQ(figures.at("input_feature_load_size"), 13u);
  EXPECT_EQ(figures.count("output_feature_save_size"), 0u);
}

}  // namespace
