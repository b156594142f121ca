/*
 * Checks how an NPU generation is derived from a table of devices, and how a core dump taken from
 * an emulated device ends up in a file. The detector tests pass hand-made tables to
 * detect_qte_device_in and compare the code, device name and driver text that come back. The dump
 * tests call ml_debug::write_core_dump with fake contexts and then inspect the work directory, the
 * captured log and the redirected console. The generation code links the two halves: dumps are
 * written for 3 and 4 and skipped with a warning for 0 and 1.
 */
#include "utils/core_dump.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "backend_fakes.h"
#include "brelan_test/hang_guard.h"
#include "diag_test_util.h"
#include "log_capture.h"
#include "platform/os/driver_store_locator.h"
#include "utils/ml_debug_console.h"
#include "utils/qte_detector.h"

namespace nimort::testing {
namespace {

namespace fs = std::filesystem;
using platform::os::TableDeviceSource;

constexpr const char* kAccelerators = "{F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}";
constexpr const char* kSystem = "{4D36E97D-E325-11CE-BFC1-08002BE10318}";

// Builds one table entry whose instance id and description are derived from the hardware id, so
// the name in a result tells which entry was chosen. The default driver version packs four 16-bit
// fields, 0001 0002 0003 0004, and is reported as 1.2.3.4.
TableDeviceSource::Device device(const std::string& class_guid, const std::string& hardware_id,
                                 std::optional<uint64_t> driver = 0x0001000200030004ull) {
  TableDeviceSource::Device d;
  d.class_guid = class_guid;
  d.record.instance_id = hardware_id + "\\1";
  d.record.hardware_id = hardware_id;
  d.record.description = "device " + hardware_id;
  d.record.driver_version = driver;
  return d;
}

// --- the generation detector ---

TEST(QteDetector, GenerationFromTheFirstMatchingDevice) {
  // One device table with the result expected from it. A code of 0 goes with an empty name and an
  // empty driver text, as no device was chosen.
  struct Case {
    std::vector<TableDeviceSource::Device> devices;
    int32_t code;
    std::string name, driver;
  };
  // Text after the device number does not prevent a match, and neither does the prefix in the ACPI
  // case below.
  const std::string g2 = "PCI\\VEN_7E51&DEV_4A20&SUBSYS_12345678&REV_02";
  // The match is case-sensitive and needs the whole device number: the lower-case identifier and
  // the one ending in 4A2 both give 0. A device of the system class is used when no accelerator
  // matches. A missing driver version leaves the code intact and only empties the driver text. In
  // the version case, 0x0020 is printed in decimal, which gives 32.4.6.8.
  const Case cases[] = {
      {{device(kAccelerators, "PCI\\VEN_7E51&DEV_4A10")}, 1, "device PCI\\VEN_7E51&DEV_4A10", "1.2.3.4"},
      {{device(kAccelerators, g2)}, 2, "device " + g2, "1.2.3.4"},
      {{device(kAccelerators, "PCI\\VEN_7E51&DEV_4A30")}, 3, "device PCI\\VEN_7E51&DEV_4A30", "1.2.3.4"},
      {{device(kAccelerators, "ACPI\\PCI\\VEN_7E51&DEV_4A40&X")},
       4,
       "device ACPI\\PCI\\VEN_7E51&DEV_4A40&X",
       "1.2.3.4"},
      {{device(kAccelerators, "pci\\ven_7e51&dev_4a20")}, 0, "", ""},
      {{device(kAccelerators, "PCI\\VEN_7E51&DEV_4A2")}, 0, "", ""},
      {{device(kAccelerators, "PCI\\VEN_1234&DEV_0001"), device(kSystem, "PCI\\VEN_7E51&DEV_4A30")},
       3,
       "device PCI\\VEN_7E51&DEV_4A30",
       "1.2.3.4"},
      // The accelerator class is asked first, whatever the table order.
      {{device(kSystem, "PCI\\VEN_7E51&DEV_4A40"), device(kAccelerators, "PCI\\VEN_7E51&DEV_4A10")},
       1,
       "device PCI\\VEN_7E51&DEV_4A10",
       "1.2.3.4"},
      {{device(kAccelerators, ""), device(kAccelerators, "PCI\\VEN_7E51&DEV_4A20", std::nullopt)},
       2,
       "device PCI\\VEN_7E51&DEV_4A20",
       ""},
      {{device(kAccelerators, "PCI\\VEN_7E51&DEV_4A10", 0x0020000400060008ull)},
       1,
       "device PCI\\VEN_7E51&DEV_4A10",
       "32.4.6.8"},
      // Only the first identifier of a list counts.
      {{device(kAccelerators, std::string("PCI\\VEN_1\0PCI\\VEN_7E51&DEV_4A10", 30))}, 0, "", ""},
      {{}, 0, "", ""},
  };
  for (const Case& c : cases) {
    TableDeviceSource source;
    source.devices = c.devices;
    const QteDetection found = detect_qte_device_in(source);
    EXPECT_EQ(found.code, c.code) << c.name;
    EXPECT_EQ(found.device_name, c.name);
    EXPECT_EQ(found.driver_version, c.driver) << c.name;
  }
  TableDeviceSource failing;
  failing.devices = {device(kAccelerators, "PCI\\VEN_7E51&DEV_4A10")};
  // The table holds a device that would give code 1, so the expected 0 comes from the failed
  // enumeration. The failure is reported as "nothing found" and not thrown.
  failing.class_enumeration_fails = true;
  EXPECT_EQ(detect_qte_device_in(failing).code, 0);
}

TEST(QteDetector, NamesAndVersionText) {
  // Codes 1 to 4 have names of their own. The values next to that range, 0, 5 and -1, all fall
  // back to "Unknown".
  const std::pair<int32_t, const char*> names[] = {{0, "Unknown"}, {1, "QTE2"},    {2, "QTE2P"},   {3, "QTE4"},
                                                   {4, "QTE4a"},   {5, "Unknown"}, {-1, "Unknown"}};
  for (const auto& [code, name] : names) EXPECT_EQ(qte_generation_name(code), name) << code;
  // The fields are FFFF, 0001, 0000 and 0002 from the top down, each printed in decimal without
  // padding.
  EXPECT_EQ(driver_version_text(0xFFFF000100000002ull), "65535.1.0.2");
}

// This machine has no NPU and this process installs no device source before asking.
TEST(QteDetector, DefaultSourceFindsNoGeneration) { EXPECT_EQ(detect_qte_device(), 0); }

// --- the core dump ---

class CoreDumpTest : public ::testing::Test {
 protected:
  // The order of these members matters, because they are destroyed in reverse. The console goes
  // before the two streams it refers to, and npu goes before hw, whose address it holds from SetUp
  // on.
  FreshDevice fresh;
  WorkDir work;
  LogCapture log;
  std::ostringstream out;
  std::istringstream in;
  ml_debug::ScopedConsole console{out, in};
  dorv::hw_context hw{dorv::device(0), dorv::qos_type{}, dorv::hw_context::shared};
  FakeContext npu{DeviceKind::NPU};

  void SetUp() override { npu.hw = &hw; }

  // Collects the files in the work directory whose names begin with the dump prefix; rfind with
  // position 0 looks at the start of the name only. The order of the result is unspecified.
  std::vector<fs::path> dumps() const {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(work.path)) {
      if (entry.path().filename().string().rfind("npu_core_dump_", 0) == 0) found.push_back(entry.path());
    }
    return found;
  }
};

TEST_F(CoreDumpTest, BytesOfTheDeviceLandInATimestampedFile) {
  const std::vector<uint8_t> bytes = pattern_bytes(300, 5);
  dorv::testing::set_coredump(bytes);
  // Both calls may fall into the same millisecond and ask for the same name. The suffix given to a
  // taken name still leaves two files.
  for (const int32_t generation : {3, 4}) {
    ml_debug::write_core_dump(&npu, generation);
  }
  const std::vector<fs::path> files = dumps();
  ASSERT_EQ(files.size(), 2u);
  for (const fs::path& file : files) {
    EXPECT_EQ(read_bytes(file), bytes);
    const std::string text = "[ml_debug] core dump: wrote 300 bytes (header 0 + payload 300) to " + file.string();
    EXPECT_TRUE(log.has(spdlog::level::info, text)) << log.dump();
    EXPECT_NE(out.str().find("[nimort] " + text + "\n"), std::string::npos) << out.str();
  }
}

TEST_F(CoreDumpTest, UnsupportedGenerationsContextsAndEmptyDumpsWriteNothing) {
  dorv::testing::set_coredump({1, 2, 3});
  FakeContext cpu(DeviceKind::CPU);
  FakeContext npu_without_hw(DeviceKind::NPU);
  // This context has a usable hw_context, so these two calls are turned down for their generation
  // alone.
  ml_debug::write_core_dump(&npu, 1);
  ml_debug::write_core_dump(&npu, 0);
  ml_debug::write_core_dump(&cpu, 3);
  ml_debug::write_core_dump(&npu_without_hw, 4);
  ml_debug::write_core_dump(nullptr, 3);
  dorv::testing::set_coredump({});
  ml_debug::write_core_dump(&npu, 3);
  EXPECT_TRUE(dumps().empty());
  const auto warn = spdlog::level::warn;
  EXPECT_TRUE(log.has(warn, "[ml_debug] core dump: not supported on QTE2, skipping"));
  EXPECT_TRUE(log.has(warn, "[ml_debug] core dump: not supported on Unknown, skipping"));
  // The CPU context, the NPU context without a hw_context and the null pointer all end in this one
  // warning, which makes three.
  EXPECT_EQ(log.count_exact(warn, "[ml_debug] core dump: no DORV hw_context available, skipping"), 3u);
  EXPECT_TRUE(log.has(warn,
                      "[ml_debug] core dump: get_qte_coredump() returned no bytes (device may not support it), "
                      "skipping file write"));
  // Skipped dumps are reported in the log only, whereas a written one is announced on the console
  // too.
  EXPECT_TRUE(out.str().empty());
}

TEST_F(CoreDumpTest, DeviceErrorsPassToTheCaller) {
  dorv::testing::set_coredump({1});
  dorv::testing::inject_failure(dorv::testing::fault::coredump, "no dump today");
  EXPECT_EQ(thrown_text([&] { ml_debug::write_core_dump(&npu, 3); }), "no dump today");
  // The error arises before a file is created, so no empty dump is left behind.
  EXPECT_TRUE(dumps().empty());
}

// Every name of a second is taken, some with their first suffix too, and the dump is written
// inside that second. The second starts after the planting: a planting that outlasted its
// lead (a busy machine, a slow disk) is done again with a lead of twice its time, so the
// planting's speed does not matter (up to the hang guard). A dump that still came after the
// second (its writer kept from a core all that time) tells nothing either, and the round is
// planted again.
TEST_F(CoreDumpTest, ANameAlreadyTakenGetsASuffixInsteadOfBeingReplaced) {
  dorv::testing::set_coredump({7, 7});
  const auto give_up = std::chrono::steady_clock::now() + brelan_test::kHangGuard;
  std::chrono::milliseconds lead(200);
  for (;;) {
    ASSERT_TRUE(std::chrono::steady_clock::now() < give_up) << "no round in a minute: planting takes longer";
    // Removes what an earlier round left, since old files would spoil the counts below.
    for (const fs::path& file : dumps()) fs::remove(file);
    const auto planting = std::chrono::system_clock::now();
    const auto second = planting + lead;
    for (int ms = 0; ms < 1000; ++ms) {
      const std::string name = ml_debug::core_dump_file_name(second + std::chrono::milliseconds(ms));
      // A bare file name: it turns up in dumps() because the work directory is also the current
      // directory.
      write_bytes(name, {0});
      // Cuts off the four characters of ".bin" and puts the suffix in front of the extension. The
      // 1000 plain names and these 500 make 1500 planted files. A dump in the first half of the
      // second must therefore end in _2, and one in the second half in _1.
      if (ms < 500) write_bytes(name.substr(0, name.size() - 4) + "_1.bin", {1});
    }
    if (std::chrono::system_clock::now() >= second) {
      lead = 2 * std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now() - planting);
      continue;
    }
    while (std::chrono::system_clock::now() < second) std::this_thread::sleep_until(second);
    ml_debug::write_core_dump(&npu, 3);
    size_t planted = 0, written = 0;
    std::string name;
    for (const fs::path& file : dumps()) {
      // The content separates the dump from the planted files, which hold a single byte. If the
      // dump had replaced one of them, the planted count would drop to 1499.
      if (read_bytes(file) == std::vector<uint8_t>{7, 7}) {
        ++written;
        name = file.filename().string();
      } else {
        ++planted;
      }
    }
    // Every field of the stamp has a fixed width, so names sort by time and a plain string
    // comparison shows whether the dump came after the planted second.
    const std::string past = ml_debug::core_dump_file_name(second + std::chrono::milliseconds(1000));
    // Only a late dump with all planted files intact is tried again. Any other count falls through
    // to the checks, so a real failure is not hidden by a new round.
    if (written == 1 && planted == 1500 && name >= past) continue;
    EXPECT_EQ(written, 1u);
    EXPECT_EQ(planted, 1500u);
    EXPECT_TRUE(name.ends_with("_1.bin") || name.ends_with("_2.bin")) << name;
    break;
  }
}

TEST(CoreDumpName, UtcStampWithMilliseconds) {
  // 2026-01-05 09:30:12.045 UTC
  const std::chrono::system_clock::time_point when{std::chrono::milliseconds(1767605412045)};
  // The 45 milliseconds are padded to three digits, 045, which keeps the names sortable.
  EXPECT_EQ(ml_debug::core_dump_file_name(when), "npu_core_dump_20260105_093012_045.bin");
}

}  // namespace
}  // namespace nimort::testing
