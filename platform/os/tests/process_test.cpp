/*
 * Runs small programs through spawn_and_wait and checks the status it returns, then the text form
 * of a command line.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "platform/os/process.h"

namespace {

using platform::os::spawn_and_wait;

TEST(Process, ExitStatusIsReturned) {
  EXPECT_EQ(spawn_and_wait({"true"}), 0);
  EXPECT_EQ(spawn_and_wait({"false"}), 1);
  EXPECT_EQ(spawn_and_wait({"sh", "-c", "exit 7"}), 7);
}

TEST(Process, ProgramThatCannotStart) {
  // A program that cannot start and an empty argument list give the same -1 as a death by signal,
  // so callers cannot tell these apart.
  EXPECT_EQ(spawn_and_wait({"no-such-program-anywhere-xyz"}), -1);
  EXPECT_EQ(spawn_and_wait({}), -1);
}

// The shell replaces $$ with its own process id and so kills itself.
TEST(Process, KilledBySignalIsMinusOne) { EXPECT_EQ(spawn_and_wait({"sh", "-c", "kill -9 $$"}), -1); }

TEST(Process, ArgumentsAreNotInterpreted) {
  // A shell would expand the variable and split at the blank; the program must see one
  // argument holding the literal text.
  const std::string out = testing::TempDir() + "process_test_arg.txt";
  const std::string literal = "$HOME; echo injected";
  // The second "sh" fills $0, which makes the literal $1 and the output path $2.
  ASSERT_EQ(spawn_and_wait({"sh", "-c", "printf '%s' \"$1\" > \"$2\"", "sh", literal, out}), 0);
  std::ifstream in(out);
  std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(seen, literal);
  std::remove(out.c_str());
}

TEST(Process, CommandLineText) {
  EXPECT_EQ(platform::os::command_line_text({"dot", "-Tsvg", "a.dot", "-o", "a.svg"}), "dot -Tsvg a.dot -o a.svg");
}

}  // namespace
