/*
 * Parses the tab-separated manifest into two ordered tables and loads whole files for byte
 * comparison. A file that cannot be opened or a malformed line is recorded as a test failure and
 * the work goes on, while a listed file that does not exist makes file_size throw.
 */
#include "vault_manifest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace opvault::testing {

Manifest read_manifest(const std::string& path) {
  Manifest manifest;
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot open " << path;
  const auto dir = std::filesystem::path(path).parent_path();
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream fields(line);
    std::string table, key, rel;
    // The last getline has no delimiter, so the path takes the rest of the line.
    if (!std::getline(fields, table, '\t') || !std::getline(fields, key, '\t') || !std::getline(fields, rel)) {
      ADD_FAILURE() << "malformed manifest line: " << line;
      continue;
    }
    ManifestEntry entry{key, (dir / rel).string(), 0};
    entry.size = std::filesystem::file_size(entry.path);
    (table == "txn" ? manifest.txn : manifest.elf).push_back(std::move(entry));
  }
  return manifest;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

}  // namespace opvault::testing
