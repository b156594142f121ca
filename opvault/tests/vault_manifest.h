#pragma once

// The data folder a vault was built from, read back by the tests to compare with.

#include <cstdint>
#include <string>
#include <vector>

namespace opvault::testing {

struct ManifestEntry {
  std::string key;
  std::string path;  // absolute
  std::uint64_t size = 0;
};

struct Manifest {
  std::vector<ManifestEntry> txn;
  std::vector<ManifestEntry> elf;
  const std::vector<ManifestEntry>& table(const std::string& name) const { return name == "txn" ? txn : elf; }
};

// Reads "table<TAB>key<TAB>file" lines; fails the calling test (and returns what it has)
// on a malformed line.
Manifest read_manifest(const std::string& path);

std::string read_file(const std::string& path);

}  // namespace opvault::testing
