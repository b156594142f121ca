#pragma once

// Temporary folders, page-aligned host memory and environment settings for the backend
// tests, each undone when it goes out of scope (also when a test fails).

#include <stdlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "brelan_test/temp_dir.h"

namespace nimort::testing {

// A folder of its own (the shared test folder), removed with everything in it when the
// test ends, with a writer of small files.
struct TempDir {
  brelan_test::TempDir folder{"nimort_backend_test"};
  std::filesystem::path path{folder.path()};

  template <typename Byte>
  std::filesystem::path write(const std::string& name, const std::vector<Byte>& bytes) const {
    const std::filesystem::path file = path / name;
    std::ofstream(file, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return file;
  }
};

// Host memory on a 4 KiB boundary, zero-filled.
struct AlignedBlock {
  uint8_t* bytes;
  explicit AlignedBlock(size_t size) : bytes(static_cast<uint8_t*>(std::aligned_alloc(4096, round_up(size)))) {
    std::memset(bytes, 0, round_up(size));
  }
  static size_t round_up(size_t size) { return (size + 4095) / 4096 * 4096; }
  ~AlignedBlock() { std::free(bytes); }
  AlignedBlock(const AlignedBlock&) = delete;
  AlignedBlock& operator=(const AlignedBlock&) = delete;
};

// Sets (or with nullopt unsets) a variable and restores the earlier state.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) saved_ = std::string(old);
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_.c_str(), saved_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Runs in a folder of its own (dumps go under the working directory), the earlier one
// restored when it goes.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::filesystem::path& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDirectory() { std::filesystem::current_path(saved_); }
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace nimort::testing
