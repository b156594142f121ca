#pragma once

// A private temp folder for one test, removed with all its content when it goes out of
// scope, so also when an assertion ends the test early. Every test program can include
// it (cmake/Testing.cmake adds this folder).
//
// A death test of the "threadsafe" style runs the whole test again in a child process
// that dies before any destructor runs. The first folder a process makes is noted in
// BRELAN_TEST_TEMP_PARENT; a child process makes its folders inside it, so they go with
// the parent's folder.

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace brelan_test {

class TempDir {
 public:
  // The folder is "<prefix>_XXXXXX" with a random end.
  explicit TempDir(const std::string& prefix) {
    const std::string own = std::to_string(::getpid()) + ":";
    const char* noted = std::getenv(kParentVariable);
    const bool noted_here = noted != nullptr && std::strncmp(noted, own.c_str(), own.size()) == 0;
    std::filesystem::path base = std::filesystem::temp_directory_path();
    if (noted != nullptr && !noted_here) {
      const char* colon = std::strchr(noted, ':');
      if (colon != nullptr && std::filesystem::is_directory(colon + 1)) base = colon + 1;
    }
    std::string pattern = (base / (prefix + "_XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "cannot make a temp folder " + pattern);
    }
    path_ = pattern;
    if (!noted_here) {
      ::setenv(kParentVariable, (own + path_).c_str(), 1);
      noted_ = true;
    }
  }

  ~TempDir() {
    std::error_code ignored;
    if (!old_cwd_.empty()) std::filesystem::current_path(old_cwd_, ignored);
    if (noted_) ::unsetenv(kParentVariable);
    std::filesystem::remove_all(path_, ignored);
  }

  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // Without a trailing separator.
  const std::string& path() const { return path_; }
  // With a trailing separator, as folder settings often expect.
  std::string dir() const { return path_ + "/"; }

  // Makes the folder the working directory; the old one comes back at destruction.
  void enter() {
    if (old_cwd_.empty()) old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(path_);
  }

 private:
  static constexpr const char* kParentVariable = "BRELAN_TEST_TEMP_PARENT";

  std::string path_;
  std::filesystem::path old_cwd_;
  bool noted_ = false;
};

}  // namespace brelan_test
