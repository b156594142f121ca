#pragma once

// Finding the kupabin (device configuration container) that fits a subgraph's KVU
// fingerprint: in the user's path, the built-in table, the NPU's driver-store folder,
// the Norvane folder, a folder's list file "config_kupabin.txt" or a walk of a folder.
// Also the fingerprint test, the KVU kernel of a kupabin and a subgraph's workload figures.

#include <cstdint>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <unordered_map>

#include "dorv/dorv.h"
#include "tarq/export.h"
#include "tarq/graph/subgraph.h"

namespace GraphEngine {

// Searched for in PCI device instance IDs: the NPU's vendor and device ids.
BRELAN_EXPORT extern const std::regex npu_device_id_pattern;

// Low 32 bits of a subgraph fingerprint (as a signed number) to the file name of a
// kupabin known to fit it, in the driver-store folder.
BRELAN_EXPORT extern const std::map<std::int32_t, std::string> builtin_kupabins;

// A subgraph fingerprint that stands for another partition fingerprint.
inline constexpr std::uint64_t kAliasedFingerprint = 0x080000000020C243ull;
inline constexpr std::uint64_t kAliasFingerprint = 0x08000205007CB202ull;

// The kupabin file for the subgraph: `path` when it is a fitting ".kupabin" file (a
// mismatch throws unless ZOLT_WESK_SKIP_FP_CHK is "TRUE"), the search of `path` as a
// folder otherwise, and with an empty path the built-in table, the driver-store folder and
// the Norvane folder. Nothing found: "Error: No compatible kupabin file found.".
BRELAN_EXPORT std::string get_kupabin_file(const tarq::Subgraph* subgraph, const std::string& path);

// A fitting kupabin in the folder: through its list file when it has one (the folder is
// then never walked), else the first fitting ".kupabin" file under it; "" when none.
BRELAN_EXPORT std::string search_kupabin_in_folder(const std::string& folder, std::uint64_t fingerprint);
// The container the folder's list file names for the fingerprint, when it fits; else "".
// Names that are absolute or have a ".." component name nothing: a list file only
// reaches containers inside its folder.
BRELAN_EXPORT std::string find_kupabin_by_config(const std::string& folder, std::uint64_t fingerprint);
// The list file's entries, fingerprint to file name; an unreadable file gives none.
BRELAN_EXPORT std::map<std::uint64_t, std::string> read_kupabin_config(const std::string& list_path);
// The first fitting ".kupabin" file under the folder, in the order the file system lists
// entries (linked folders are not entered); "" when none.
BRELAN_EXPORT std::string find_kupabin_recursively(const std::string& folder, std::uint64_t fingerprint);

// Whether one of the kupabin's QTE partitions has the fingerprint (or its alias).
BRELAN_EXPORT bool check_kupabin_fingerprint(const dorv::kupabin& kupabin, std::uint64_t fingerprint);

// The driver-store folder of the one present NPU of the enumerator, read from `value_name`
// under `subkey` of its hardware key. 0 on success (path filled; a device that gives no
// key leaves it as it was); -1 / -2 the device list cannot be sized / read; -3 no device
// node; -4 the key cannot be opened; -5 / -6 the value cannot be sized / read (also -5
// when `flags` does not accept text values, bit 0x2); -100 - n for n >= 2 matching NPUs.
BRELAN_EXPORT int find_driver_store_by_device_id(const std::string& enumerator, const std::string& subkey,
                                                 const std::string& value_name, std::uint32_t flags,
                                                 std::string& path);

// The first kernel of the kupabin whose name contains kvu_kernel_keyword(); throws
// "Couldn't find a correct kernel that contains KVU " when none does.
BRELAN_EXPORT std::string find_kvu_kernel_name(const dorv::kupabin& kupabin);
BRELAN_EXPORT const std::string& kvu_kernel_keyword();

// "workload", "workload_on_arch" (0 when it does not fit the workload), and
// "const_data_load_size", "output_feature_save_size", "input_feature_load_size" when the
// subgraph has them.
BRELAN_EXPORT std::unordered_map<std::string, std::uint64_t> get_subgraph_workloads(const tarq::Subgraph* subgraph);

}  // namespace GraphEngine
