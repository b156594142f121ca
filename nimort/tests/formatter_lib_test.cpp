#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "utils/formatter_lib.h"

namespace {

namespace fs = std::filesystem;
using nimort::FormatterLibCache;

std::vector<uint8_t> file_bytes(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string error_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<none>";
}

// The text after the "[file:line] [ERROR] " prefix, which must name this source.
std::string message_of(const std::string& error) {
  const std::string prefix = "[utils/formatter_lib.cpp:";
  EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
  const size_t at = error.find("] [ERROR] ");
  return at == std::string::npos ? error : error.substr(at + 10);
}

using ProduceFn = int32_t (*)(uint8_t*, uint64_t);

class FormatterLibs : public ::testing::Test {
 protected:
  void SetUp() override { ::setenv(nimort::kAllowArchiveNativeCodeVar, "1", 1); }
  void TearDown() override { ::unsetenv(nimort::kAllowArchiveNativeCodeVar); }
};

TEST_F(FormatterLibs, NativeCodeNeedsTheOptIn) {
  ::unsetenv(nimort::kAllowArchiveNativeCodeVar);
  FormatterLibCache cache;
  EXPECT_EQ(message_of(error_of([&] { cache.resolve_producer("lib", "produce_weights", 0, NIMORT_TEST_FMT_ABI1, nullptr, 0); })),
            "Formatter library 'lib' was not loaded: loading native code named by a model archive is disabled; "
            "set NIMORT_ALLOW_ARCHIVE_NATIVE_CODE=1 to allow it");
  ::setenv(nimort::kAllowArchiveNativeCodeVar, "true", 1);
  EXPECT_NE(error_of([&] { cache.resolve_producer("lib", "produce_weights", 0, NIMORT_TEST_FMT_ABI1, nullptr, 0); }), "<none>");
}

TEST_F(FormatterLibs, AbiChecksAndSymbolLookup) {
  FormatterLibCache cache;
  // ABI 0 does not look for wgt_format_abi_version.
  auto produce = reinterpret_cast<ProduceFn>(cache.resolve_producer("noabi", "produce_weights", 0, NIMORT_TEST_FMT_NOABI, nullptr, 0));
  ASSERT_NE(produce, nullptr);
  uint8_t out[4] = {};
  EXPECT_EQ(produce(out, 4), 0);
  EXPECT_EQ(out[3], 0xAB);
  EXPECT_EQ(message_of(error_of([&] { cache.resolve_producer("noabi", "produce_weights", 1, "", nullptr, 0); })),
            "Formatter library 'noabi' is missing wgt_format_abi_version(); required for abi_version=1");
  EXPECT_NE(cache.resolve_producer("abi1", "produce_weights", 1, NIMORT_TEST_FMT_ABI1, nullptr, 0), nullptr);
  EXPECT_EQ(message_of(error_of([&] { cache.resolve_producer("abi2", "produce_weights", 1, NIMORT_TEST_FMT_ABI2, nullptr, 0); })),
            "Formatter ABI version mismatch for 'abi2': ZAV wants 1, library reports 2");
  EXPECT_EQ(message_of(error_of([&] { cache.resolve_producer("abi1", "produce_weights", -1, "", nullptr, 0); })),
            "Formatter ABI version mismatch for 'abi1': ZAV wants 4294967295, library reports 1");
  const std::string missing = message_of(error_of([&] { cache.resolve_producer("abi1", "nope", 0, "", nullptr, 0); }));
  EXPECT_EQ(missing.rfind("Formatter library 'abi1' is missing symbol 'nope': ", 0), 0u) << missing;
  EXPECT_EQ(message_of(error_of([&] { cache.resolve_producer("abi1", "", 0, "", nullptr, 0); })),
            "BufferProducer symbol is empty for library tag 'abi1'");
}

TEST_F(FormatterLibs, TagIsCachedWhateverIsPassedLater) {
  FormatterLibCache cache;
  void* first = cache.resolve_producer("t", "produce_weights", 1, NIMORT_TEST_FMT_ABI1, nullptr, 0);
  // Another path for the same tag is not looked at.
  void* again = cache.resolve_producer("t", "produce_weights", 1, NIMORT_TEST_FMT_ABI2, nullptr, 0);
  EXPECT_EQ(first, again);
}

TEST_F(FormatterLibs, LoadFailuresLeaveNoEntry) {
  FormatterLibCache cache;
  EXPECT_EQ(message_of(error_of([&] { cache.resolve_producer("x", "s", 0, "", nullptr, 0); })),
            "Formatter library 'x' has neither a file path nor inline bytes");
  const std::string bad_path = message_of(error_of([&] { cache.resolve_producer("x", "s", 0, "/nonexistent/lib.so", nullptr, 0); }));
  EXPECT_EQ(bad_path.rfind("Failed to load formatter library 'x' from /nonexistent/lib.so: ", 0), 0u) << bad_path;
  // A bare file name is a file in the current folder, never a system library.
  const std::string bare = message_of(error_of([&] { cache.resolve_producer("z", "zlibVersion", 0, "libz.so.1", nullptr, 0); }));
  EXPECT_EQ(bare.rfind("Failed to load formatter library 'z' from libz.so.1: ", 0), 0u) << bare;
  const uint8_t junk[] = {1, 2, 3, 4};
  const std::string temp = message_of(error_of([&] { cache.resolve_producer("x", "s", 0, "", junk, 4); }));
  EXPECT_EQ(temp.rfind("Failed to load formatter library 'x' from temp file ", 0), 0u) << temp;
  // The failed temp file stays listed and is removed with the cache.
  ASSERT_EQ(cache.temp_files().size(), 1u);
  EXPECT_TRUE(fs::exists(cache.temp_files()[0]));
  EXPECT_NE(cache.resolve_producer("x", "produce_weights", 0, NIMORT_TEST_FMT_NOABI, nullptr, 0), nullptr);
}

TEST_F(FormatterLibs, InlineLibraryGoesToAPrivateTempFileRemovedAtDestruction) {
  const std::vector<uint8_t> image = file_bytes(NIMORT_TEST_FMT_ABI2);
  ASSERT_FALSE(image.empty());
  std::string path;
  {
    FormatterLibCache cache;
    auto produce = reinterpret_cast<ProduceFn>(
        cache.resolve_producer("my tag/with:odd", "produce_weights", 2, "", image.data(), image.size()));
    ASSERT_NE(produce, nullptr);
    uint8_t out[2] = {};
    produce(out, 2);
    EXPECT_EQ(out[0], 2);
    ASSERT_EQ(cache.temp_files().size(), 1u);
    path = cache.temp_files()[0];
    const std::string name = fs::path(path).filename().string();
    EXPECT_EQ(name.rfind("nimort_fmt_my_tag_with_odd_", 0), 0u) << name;
    EXPECT_EQ(fs::path(path).parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::path(path).extension(), ".so");
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  }
  EXPECT_FALSE(fs::exists(path));
}

TEST(FormatterTempFiles, SanitizeAndExclusiveCreation) {
  EXPECT_EQ(nimort::sanitize_tag("a b/c-d_e.f"), "a_b_c-d_e_f");
  EXPECT_EQ(nimort::sanitize_tag(std::string(80, 'x')), std::string(64, 'x'));
  EXPECT_EQ(nimort::sanitize_tag(""), "");
  const fs::path p = fs::temp_directory_path() / ("nimort_fmt_test_" + std::to_string(::getpid()));
  fs::remove(p);
  const uint8_t bytes[] = {1, 2};
  EXPECT_TRUE(nimort::write_new_file(p.string(), bytes, 2));
  EXPECT_FALSE(nimort::write_new_file(p.string(), bytes, 2));
  fs::remove(p);
  const std::string err = error_of([&] { nimort::write_new_file("/nonexistent-dir/x.so", bytes, 2); });
  EXPECT_NE(err.find("Failed to create formatter temp file /nonexistent-dir/x.so: errno "), std::string::npos) << err;
}

}  // namespace
