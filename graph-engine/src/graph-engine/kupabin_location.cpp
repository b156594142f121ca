#include "graph-engine/kupabin_location.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "graph-engine/attr_access.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/settings.hpp"
#include "platform/os/driver_store_locator.h"
#include "wesk/trace/tracelogging.h"

namespace fs = std::filesystem;
using brelan::ai::tracelogging::Trace;

namespace GraphEngine {

const std::regex npu_device_id_pattern(R"(PCI\\VEN_7E51&DEV_(4A10|4A20))", std::regex::ECMAScript);

const std::map<std::int32_t, std::string> builtin_kupabins = {
    {17868267, "Norvane_QTE2P_4x4_Overlay_CFG0_3.5.0.0-2229_ozu_2.kupabin"},
};

namespace {

constexpr const char* kListFileName = "config_kupabin.txt";
constexpr const char* kNoKupabinFound = "Error: No compatible kupabin file found.";
// RRF_RT_REG_SZ: the value filter that accepts text values.
constexpr std::uint32_t kTextValues = 0x2;

std::uint64_t fingerprint_of(const tarq::Subgraph* subgraph) {
  return internal::subgraph_attr_or<std::uint64_t>(subgraph, "kvu_fingerprint", 0);
}

// Names that would leave the list file's folder: absolute, rooted, or with a ".." part.
bool leaves_folder(const fs::path& name) {
  if (name.is_absolute() || name.has_root_path()) return true;
  for (const fs::path& part : name) {
    if (part == "..") return true;
  }
  return false;
}

std::string trimmed(const std::string& text) {
  const char* blanks = " \t\r\n";
  const size_t first = text.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

}  // namespace

std::string get_kupabin_file(const tarq::Subgraph* subgraph, const std::string& path) {
  Trace("In get kupabin file function: 0: kupabin_location: ") << path;
  const std::uint64_t fingerprint = fingerprint_of(subgraph);
  Trace("In get kupabin file function: 0: tmodel_fingerprint: ") << fingerprint;

  if (!path.empty()) {
    // Throws the file system's "status" error for anything but a path that is not there.
    const fs::file_status status = fs::status(path);
    if (fs::is_regular_file(status) && fs::path(path).extension() == ".kupabin") {
      const dorv::kupabin kupabin(path);
      if (!check_kupabin_fingerprint(kupabin, fingerprint)) {
        Trace("Warning: fingerprint of kupabin file set by user ")
            << path << " doesn't match subgraph " << subgraph->get_name();
        if (get_env_or_default("ZOLT_WESK_SKIP_FP_CHK", "") != "TRUE") {
          std::cout << "Mismatch: kupabin filename: " << path << " subgraph: " << subgraph->get_name() << std::endl;
          GE_THROW(std::runtime_error,
                   "Error: Fingerprint of kupabin does not match subgraph's fingerprint, use env "
                   "ZOLT_WESK_SKIP_FP_CHK for experimenting");
        }
      }
      return path;
    }
    std::string found = search_kupabin_in_folder(path, fingerprint);
    if (found.empty()) GE_THROW(std::runtime_error, kNoKupabinFound);
    return found;
  }

  std::string driver_store;
  const int ret = find_driver_store_by_device_id("PCI", "OZU DriverStore Path", "OZUDriverStore", kTextValues,
                                                 driver_store);
  if (ret != 0) {
    std::cerr << "find_driver_store_by_device_id() ret = " << ret << std::endl;
    driver_store.clear();
  }
  const auto builtin = builtin_kupabins.find(static_cast<std::int32_t>(static_cast<std::uint32_t>(fingerprint)));
  Trace("In get kupabin file function: 1: Looking in mep kupabins table:");
  // The table names files of the driver-store folder; without that folder there is
  // nothing to name, and the search goes on instead.
  if (builtin != builtin_kupabins.end() && !driver_store.empty()) {
    Trace("In get kupabin file function: 1: driver store path: ") << driver_store;
    return (fs::path(driver_store) / builtin->second).string();
  }
  for (const std::string& folder : {driver_store, norvane_folder().string()}) {
    std::string found = search_kupabin_in_folder(folder, fingerprint);
    if (!found.empty()) return found;
  }
  GE_THROW(std::runtime_error, kNoKupabinFound);
}

std::string search_kupabin_in_folder(const std::string& folder, std::uint64_t fingerprint) {
  Trace("Searching ") << folder;
  // An empty path names no folder (joined, it would name the working directory).
  if (folder.empty()) return {};
  const fs::path list = fs::path(folder) / kListFileName;
  std::error_code error;
  const bool has_list = fs::exists(list, error);
  if (error) throw fs::filesystem_error("exists", list, error);
  if (has_list) return find_kupabin_by_config(folder, fingerprint);
  Trace("Warning: There's no config_kupabin.txt in ")
      << folder << ", searching each kupabin file takes much longer time";
  return find_kupabin_recursively(folder, fingerprint);
}

std::string find_kupabin_by_config(const std::string& folder, std::uint64_t fingerprint) {
  const fs::path list = fs::path(folder) / kListFileName;
  const std::map<std::uint64_t, std::string> entries = read_kupabin_config(list.string());
  const auto entry = entries.find(fingerprint);
  if (entry == entries.end()) return {};
  if (!leaves_folder(entry->second)) {
    const fs::path candidate = fs::path(folder) / entry->second;
    const dorv::kupabin kupabin(candidate.string());
    if (check_kupabin_fingerprint(kupabin, fingerprint)) return candidate.string();
  }
  Trace("no fingerprint match in ") << list.string();
  return {};
}

std::map<std::uint64_t, std::string> read_kupabin_config(const std::string& list_path) {
  std::map<std::uint64_t, std::string> entries;
  std::error_code error;
  const fs::path resolved = fs::canonical(list_path, error);
  std::ifstream in;
  if (!error) in.open(resolved);
  if (error || !in) {
    std::cerr << "Error opening config kupabin file: " << list_path << std::endl;
    Trace("Error opening config kupabin file: ") << list_path;
    return entries;
  }
  // "<fingerprint> <separator> <file name>": a line whose number or separator cannot be
  // read, or that names no file, says nothing.
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::uint64_t fingerprint = 0;
    char separator = 0;
    if (!(fields >> fingerprint) || !(fields >> separator)) continue;
    std::string name = trimmed(std::string(std::istreambuf_iterator<char>(fields), std::istreambuf_iterator<char>()));
    if (name.empty()) continue;
    entries[fingerprint] = std::move(name);
  }
  return entries;
}

std::string find_kupabin_recursively(const std::string& folder, std::uint64_t fingerprint) {
  std::error_code error;
  if (folder.empty() || !fs::is_directory(folder, error)) return {};
  fs::recursive_directory_iterator it(folder, fs::directory_options::none, error);
  if (error) throw fs::filesystem_error("recursive_directory_iterator::recursive_directory_iterator", folder, error);
  for (; it != fs::recursive_directory_iterator(); it.increment(error)) {
    if (error) break;
    const fs::path entry = it->path();
    std::error_code status_error;
    const fs::file_status status = fs::status(entry, status_error);
    if (status_error && status.type() != fs::file_type::not_found) {
      throw fs::filesystem_error("status", entry, status_error);
    }
    if (!fs::is_regular_file(status) || entry.extension() != ".kupabin") continue;
    const dorv::kupabin kupabin(entry.string());
    if (check_kupabin_fingerprint(kupabin, fingerprint)) return entry.string();
  }
  if (error) throw fs::filesystem_error("recursive_directory_iterator::operator++", folder, error);
  return {};
}

bool check_kupabin_fingerprint(const dorv::kupabin& kupabin, std::uint64_t fingerprint) {
  const std::uint64_t expected = fingerprint == kAliasedFingerprint ? kAliasFingerprint : fingerprint;
  for (const auto& partition : kupabin.get_qte_partitions()) {
    if (partition.get_inference_fingerprint() != expected) continue;
    if (get_env_or_default("ZOLT_WESK_PRINT_FP", "") == "TRUE") {
      std::cout << "Fingerprint of kupabin and subgraph: " << partition.get_inference_fingerprint() << std::endl;
    }
    return true;
  }
  return false;
}

int find_driver_store_by_device_id(const std::string& enumerator, const std::string& subkey,
                                   const std::string& value_name, std::uint32_t flags, std::string& path) {
  using Source = platform::os::DeviceSource;
  const Source& source = platform::os::device_source();
  std::vector<std::string> ids;
  switch (source.present_device_ids(enumerator, ids)) {
    case Source::ListStatus::ok: break;
    case Source::ListStatus::size_failed: return -1;
    case Source::ListStatus::list_failed: return -2;
  }
  int matches = 0;
  std::string npu;
  for (const std::string& id : ids) {
    if (std::regex_search(id, npu_device_id_pattern)) {
      ++matches;
      npu = id;
    }
  }
  if (matches >= 2) return -100 - matches;

  std::string value;
  switch (source.hardware_key_text(npu, subkey, value_name, value)) {
    case Source::KeyStatus::ok: break;
    case Source::KeyStatus::locate_failed: return -3;
    case Source::KeyStatus::open_failed: return -4;
    case Source::KeyStatus::no_key: return 0;
    case Source::KeyStatus::size_failed: return -5;
    case Source::KeyStatus::read_failed: return -6;
  }
  // The device keeps the folder as text; a filter that takes no text finds nothing.
  if ((flags & kTextValues) == 0) return -5;
  path = value;
  return 0;
}

const std::string& kvu_kernel_keyword() {
  static const std::string keyword = "KVU";
  return keyword;
}

std::string find_kvu_kernel_name(const dorv::kupabin& kupabin) {
  for (const auto& kernel : kupabin.get_kernels()) {
    if (kernel.get_name().find(kvu_kernel_keyword()) != std::string::npos) return kernel.get_name();
  }
  GE_THROW(std::runtime_error, "Couldn't find a correct kernel that contains KVU ");
}

std::unordered_map<std::string, std::uint64_t> get_subgraph_workloads(const tarq::Subgraph* subgraph) {
  std::unordered_map<std::string, std::uint64_t> figures;
  const std::uint64_t fingerprint = fingerprint_of(subgraph);
  const std::uint64_t on_arch = fingerprint != kAliasedFingerprint
                                    ? internal::subgraph_attr_or<std::uint64_t>(subgraph, "workload_on_arch", 0)
                                    : 0;
  const std::uint64_t workload = internal::subgraph_attr_or<std::uint64_t>(subgraph, "workload", 0);
  figures["workload"] = workload;
  figures["workload_on_arch"] = on_arch < workload && (on_arch & workload) != 0 ? 0 : on_arch;
  for (const char* name : {"const_data_load_size", "output_feature_save_size", "input_feature_load_size"}) {
    if (subgraph->has_attr(name)) figures[name] = subgraph->get_attr<std::uint64_t>(name);
  }
  return figures;
}

}  // namespace GraphEngine
