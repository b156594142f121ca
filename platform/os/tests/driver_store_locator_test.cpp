/*
 * Checks the source through which device and driver-store facts are read, and the in-memory table
 * that stands in for it. A ScopedDeviceSource makes a table the one device_source() returns until
 * the scope ends; with none installed, the default source finds nothing. The table answers from
 * its devices list unless a test sets one of its status fields, which forces that failure.
 */
#include <gtest/gtest.h>

#include "platform/os/driver_store_locator.h"

namespace {

using platform::os::DeviceSource;
using platform::os::ScopedDeviceSource;
using platform::os::TableDeviceSource;

TableDeviceSource::Device npu(const std::string& instance_id, const std::string& class_guid) {
  TableDeviceSource::Device device;
  device.class_guid = class_guid;
  device.record.instance_id = instance_id;
  // The search starts at index 4, just past a three-letter enumerator and its backslash, so it
  // finds the second backslash: "PCI\VEN_1\A" is cut at index 9 to "PCI\VEN_1". A longer
  // enumerator name would need another start.
  device.record.hardware_id = instance_id.substr(0, instance_id.find('\\', 4));
  device.record.description = "NPU " + instance_id;
  device.record.driver_version = 0x0020000400060008ull;
  device.hardware_key[{"Store", "Path"}] = "/store/" + instance_id;
  return device;
}

TEST(DriverStoreLocator, DefaultSourceFindsNothing) {
  const DeviceSource& source = platform::os::device_source();
  // Filled beforehand to show that a failed listing clears its output, whereas a failed key read
  // further down leaves its output as it was.
  std::vector<std::string> ids{"stale"};
  EXPECT_EQ(source.present_device_ids("PCI", ids), DeviceSource::ListStatus::size_failed);
  EXPECT_TRUE(ids.empty());
  std::string value = "kept";
  EXPECT_EQ(source.hardware_key_text("PCI\\VEN_1", "Store", "Path", value), DeviceSource::KeyStatus::locate_failed);
  EXPECT_EQ(value, "kept");
  EXPECT_TRUE(source.present_devices_of_class("{4D36E97D-E325-11CE-BFC1-08002BE10318}").empty());
}

TEST(DriverStoreLocator, ScopedSourcesNestAndRestore) {
  TableDeviceSource outer, inner;
  outer.devices.push_back(npu("PCI\\VEN_1\\A", "{c}"));
  {
    ScopedDeviceSource use_outer(outer);
    // Compares addresses: the installed table is used in place and not copied, so it has to
    // outlive the scope object.
    EXPECT_EQ(&platform::os::device_source(), &outer);
    {
      ScopedDeviceSource use_inner(inner);
      EXPECT_EQ(&platform::os::device_source(), &inner);
    }
    EXPECT_EQ(&platform::os::device_source(), &outer);
  }
  std::vector<std::string> ids;
  EXPECT_EQ(platform::os::device_source().present_device_ids("PCI", ids), DeviceSource::ListStatus::size_failed);
}

TEST(DriverStoreLocator, TableListsDevicesOfAnEnumerator) {
  TableDeviceSource table;
  table.devices.push_back(npu("PCI\\VEN_1\\A", "{c}"));
  auto usb = npu("USB\\VID_2\\B", "{c}");
  // npu() leaves the enumerator at its default, which the PCI listing below matches, so a device
  // of another bus has to set it.
  usb.enumerator = "USB";
  table.devices.push_back(usb);
  table.devices.push_back(npu("PCI\\VEN_3\\C", "{d}"));

  std::vector<std::string> ids;
  ASSERT_EQ(table.present_device_ids("PCI", ids), DeviceSource::ListStatus::ok);
  EXPECT_EQ(ids, (std::vector<std::string>{"PCI\\VEN_1\\A", "PCI\\VEN_3\\C"}));
  table.list_status = DeviceSource::ListStatus::list_failed;
  // ids still holds the two names from the listing above, so finding it empty afterwards proves
  // that the failure cleared it.
  EXPECT_EQ(table.present_device_ids("PCI", ids), DeviceSource::ListStatus::list_failed);
  EXPECT_TRUE(ids.empty());
}

TEST(DriverStoreLocator, TableReadsHardwareKeyTextsStepByStep) {
  TableDeviceSource table;
  table.devices.push_back(npu("PCI\\VEN_1\\A", "{c}"));
  std::string value;
  EXPECT_EQ(table.hardware_key_text("PCI\\VEN_1\\A", "Store", "Path", value), DeviceSource::KeyStatus::ok);
  EXPECT_EQ(value, "/store/PCI\\VEN_1\\A");
  EXPECT_EQ(table.hardware_key_text("PCI\\VEN_9\\Z", "Store", "Path", value), DeviceSource::KeyStatus::locate_failed);
  // The device is found but has no such value, so the failure comes at the size step and not at
  // the locate step.
  EXPECT_EQ(table.hardware_key_text("PCI\\VEN_1\\A", "Store", "Other", value), DeviceSource::KeyStatus::size_failed);
  for (auto forced : {DeviceSource::KeyStatus::open_failed, DeviceSource::KeyStatus::no_key,
                      DeviceSource::KeyStatus::size_failed, DeviceSource::KeyStatus::read_failed}) {
    // A forced status wins even though this device and value exist and were read above.
    table.key_status = forced;
    value = "kept";
    EXPECT_EQ(table.hardware_key_text("PCI\\VEN_1\\A", "Store", "Path", value), forced);
    EXPECT_EQ(value, "kept");
  }
}

TEST(DriverStoreLocator, TableEnumeratesSetupClassesWithoutRegardToCase) {
  TableDeviceSource table;
  // One GUID is stored in lower case and queried in upper case, the other the reverse, so folding
  // only one side would fail.
  table.devices.push_back(npu("PCI\\VEN_1\\A", "{f01a9d53-3ff6-48d2-9f97-c8a7004be10c}"));
  table.devices.push_back(npu("PCI\\VEN_3\\C", "{4D36E97D-E325-11CE-BFC1-08002BE10318}"));
  table.devices[1].record.driver_version.reset();

  auto accelerators = table.present_devices_of_class("{F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}");
  ASSERT_EQ(accelerators.size(), 1u);
  EXPECT_EQ(accelerators[0].instance_id, "PCI\\VEN_1\\A");
  EXPECT_EQ(accelerators[0].hardware_id, "PCI\\VEN_1");
  EXPECT_EQ(accelerators[0].driver_version, 0x0020000400060008ull);
  auto system = table.present_devices_of_class("{4d36e97d-e325-11ce-bfc1-08002be10318}");
  ASSERT_EQ(system.size(), 1u);
  EXPECT_FALSE(system[0].driver_version.has_value());
  EXPECT_TRUE(table.present_devices_of_class("{00000000-0000-0000-0000-000000000000}").empty());
  // A failed enumeration looks the same to the caller as a class without devices: an empty list.
  table.class_enumeration_fails = true;
  EXPECT_TRUE(table.present_devices_of_class("{F01A9D53-3FF6-48D2-9F97-C8A7004BE10C}").empty());
}

}  // namespace
