#include <gtest/gtest.h>

#include <filesystem>

#include "tarq/util/error_code.h"

namespace {

TEST(ErrorCode, SampleEntryAndReplacement) {
  auto& registry = kestra::error_code_map();
  ASSERT_EQ(registry.count("ERROR_SAMPLE"), 1u);
  auto sample = registry.at("ERROR_SAMPLE");
  EXPECT_EQ(sample->id, "ERROR_SAMPLE");
  EXPECT_EQ(sample->description, "Error without ID assigned occur!");
  EXPECT_EQ(sample->extra1, "");
  EXPECT_EQ(sample->extra2, "");

  kestra::register_error_code("ERROR_SAMPLE", "replaced");
  EXPECT_EQ(registry.at("ERROR_SAMPLE")->description, "replaced");
  // The old entry lives on while somebody holds it.
  EXPECT_EQ(sample->description, "Error without ID assigned occur!");
  kestra::register_error_code("ERROR_SAMPLE", "Error without ID assigned occur!");
}

TEST(ErrorCode, LibraryNameAndLogFolder) {
  EXPECT_EQ(kestra::library_name, "KESTRA");
  // ctest starts the program in its build folder, which is still the working directory.
  EXPECT_EQ(kestra::default_log_dir, (std::filesystem::current_path() / "log").string());
}

}  // namespace
