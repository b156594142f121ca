// Run profiling of the super subgraph runner: the switch, the marks of init and runs, and
// the trace file written at destruction (its name, its JSON, the pairing of marks).

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "brelan_test/temp_dir.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_run_support.h"
#include "super_runner_peer.h"
#include "test_files.h"

namespace {

namespace fs = std::filesystem;
using nimort::Tensor;
using nimort::testing::LogCapture;
using nimort::testing::ScopedEnv;
using nimort::testing::SuperSubgraphRunnerPeer;
namespace t = nimort::testing;
using Mark = nimort::SuperSubgraphRunner::ProfMark;

// A folder that does not exist counts as empty, because directory_iterator would throw on it. The
// paths come back in no fixed order, so a test that finds two files must not assume which one is
// first.
std::vector<fs::path> files_in(const fs::path& dir) {
  std::vector<fs::path> out;
  if (!fs::exists(dir)) return out;
  for (const auto& entry : fs::directory_iterator(dir)) out.push_back(entry.path());
  return out;
}

// A file that cannot be opened gives an empty string, which the JSON parser then refuses with an
// exception, so the test fails rather than passing on nothing.
std::string text_of(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The low 32 bits of an address as the file name writes them.
std::string owner_hex(const void* object) {
  // Eight digits and the terminator fit with room to spare. The cast keeps the low half of a
  // 64-bit address, so 0x7f12a0b4c8d0 becomes "a0b4c8d0", and %08x pads a small value with zeros.
  char text[16];
  std::snprintf(text, sizeof(text), "%08x", static_cast<unsigned>(reinterpret_cast<uintptr_t>(object)));
  return text;
}

class SuperRunnerProfiling : public ::testing::Test {
 protected:
  SuperRunnerProfiling() { t::register_copy_kernel(); }

  // Profiling switched by `value`, into the test's folder.
  t::OwnedRunner init_runner(std::optional<std::string> value, std::optional<std::string> dir = std::nullopt) {
    // Both variables are scoped to this function, while the trace is written much later, when the
    // runner is destroyed. The runner therefore has to take the switch and the folder during
    // construction or init.
    ScopedEnv on("NIMORT_PROFILING", std::move(value));
    // The test is for presence, not for content: an empty string passed as `dir` reaches the
    // variable as it is, and only an absent one is replaced by the test's folder.
    ScopedEnv where("NIMORT_PROFILING_DIR", dir ? dir : std::optional<std::string>(folder.path()));
    t::OwnedRunner runner = t::make_runner(t::build_super_archive(t::copy_archive()));
    runner->init();
    return runner;
  }
  // The bindings hold raw pointers into the two local vectors, which is fine because run() ends
  // before they go out of scope.
  static void run_once(t::OwnedRunner& runner) {
    std::vector<uint8_t> in = t::pattern_bytes(128, 1);
    std::vector<uint8_t> out(128);
    runner->bind_input(0, Tensor{in.data(), {1, 128}, "uint8"});
    Tensor output{out.data(), {128}, "uint8"};
    runner->bind_output(0, output);
    runner->run();
  }

  // Members are built before the constructor body, so the reset object already exists when the
  // copy kernel is registered.
  t::ScopedRuntimeReset reset;
  brelan_test::TempDir folder{"super_runner_profiling"};
};

TEST_F(SuperRunnerProfiling, TwoRunsGiveOneTraceFile) {
  auto runner = init_runner(std::string("1"));
  runner->initialize_state_table({0});
  run_once(runner);
  run_once(runner);
  // Taken now because the address is part of the file name and is gone once the runner is reset.
  const std::string owner = owner_hex(runner.runner.get());
  LogCapture log;
  runner.reset();

  const auto files = files_in(folder.path());
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(t::has_shape(name, "profiling_########_######_###_????????.json")) << name;
  // The name ends in eight hex digits and ".json", 8 + 5 = 13 characters, so the owner starts 13
  // before the end.
  EXPECT_EQ(name.substr(name.size() - 13, 8), owner);
  const std::string local = nimort::super_runner::local_time_stamp(nimort::SuperSubgraphRunner::session_start());
  // "profiling_" is 10 characters long, so the time stamp starts at index 10.
  EXPECT_EQ(name.substr(10, local.size()), local);

  const std::string text = text_of(files[0]);
  const nlohmann::json events = nlohmann::json::parse(text);
  ASSERT_TRUE(events.is_array());
  // One line per event, keys in order and no blanks.
  std::string expected_text = "[\n";
  for (size_t i = 0; i < events.size(); ++i) {
    const auto& e = events[i];
    if (i != 0) expected_text += ",\n";
    // The parsed objects keep neither the key order nor the blanks of the file, so the text is
    // rebuilt from the parsed values and compared byte for byte below.
    expected_text += "{\"name\":\"" + e["name"].get<std::string>() +
                     "\",\"cat\":\"nimort\",\"ph\":\"X\",\"ts\":" + std::to_string(e["ts"].get<long>()) +
                     ",\"dur\":" + std::to_string(e["dur"].get<long>()) +
                     ",\"pid\":" + std::to_string(e["pid"].get<long>()) +
                     ",\"tid\":" + std::to_string(e["tid"].get<long>()) +
                     ",\"args\":{\"iteration\":" + std::to_string(e["args"]["iteration"].get<int>()) + "}}";
  }
  EXPECT_EQ(text, expected_text + "\n]\n");
  std::vector<int> execute_iterations;
  std::vector<std::string> init_phases;
  for (const auto& e : events) {
    EXPECT_EQ(e["pid"].get<long>(), static_cast<long>(getpid()));
    EXPECT_EQ(e["tid"].get<long>(), static_cast<long>(gettid()));
    EXPECT_GE(e["dur"].get<long>(), 0);
    const std::string phase = e["name"].get<std::string>();
    if (phase == "run.execute") execute_iterations.push_back(e["args"]["iteration"].get<int>());
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    if (phase.rfind("init.", 0) == 0) init_phases.push_back(phase);
  }
  EXPECT_EQ(execute_iterations, (std::vector<int>{0, 1}));
  // In the order the phases closed.
  EXPECT_EQ(init_phases,
            (std::vector<std::string>{"init.init_misc", "init.init_kernels", "init.init_buffers", "init.total"}));
  size_t per_run = 0;
  // The comparison yields 0 or 1, so the sum counts the events of that name.
  for (const auto& e : events) per_run += e["name"] == "run.load_const";
  EXPECT_EQ(per_run, 1u);  // loaded by the first run only
  EXPECT_EQ(log.count_prefix(spdlog::level::info, "[Profiling] Saved " + std::to_string(events.size()) +
                                                      " trace events to: " + folder.path() + "/profiling_"),
            1u)
      << log.dump();
}

TEST_F(SuperRunnerProfiling, OnlyOneSwitchesItOn) {
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(), std::optional<std::string>("0"), std::optional<std::string>("true"),
        std::optional<std::string>("11")}) {
    auto runner = init_runner(value);
    SuperSubgraphRunnerPeer peer(*runner);
    EXPECT_FALSE(peer.profiling()) << value.value_or("unset");
    EXPECT_TRUE(peer.prof_events().empty());
    // The file is written at destruction, so the folder can be judged only after this. The folder
    // is shared by all four values, so a file left by one would also show up in the next round.
    runner.reset();
    EXPECT_TRUE(files_in(folder.path()).empty()) << value.value_or("unset");
  }
}

TEST_F(SuperRunnerProfiling, InitMarksShareTheirFirstTimestamp) {
  auto runner = init_runner(std::string("1"));
  SuperSubgraphRunnerPeer peer(*runner);
  const auto& marks = peer.prof_events();
  ASSERT_GE(marks.size(), 2u);
  EXPECT_STREQ(marks[0].name, "init.total");
  EXPECT_STREQ(marks[1].name, "init.init_misc");
  // The total and its first phase must open from one clock reading: the times are compared for
  // equality, not for closeness.
  EXPECT_EQ(marks[0].ts_us, marks[1].ts_us);
  // With this much space reserved, adding marks does not reallocate the vector until 10000 are
  // held, so the growth of the list does not disturb the times being measured.
  EXPECT_GE(marks.capacity(), 10000u);
  EXPECT_STREQ(marks.back().name, "init.total.end");
}

TEST_F(SuperRunnerProfiling, MarksPairWithinTheirIteration) {
  auto runner = init_runner(std::string("1"));
  SuperSubgraphRunnerPeer peer(*runner);
  peer.prof_events() = {
      Mark{100, "late", 0},    Mark{40, "late.end", 0},  // closed before it opened: duration 0
      Mark{1, "open", 0},                                // never closed
      Mark{2, "stray.end", 0},                           // never opened
      Mark{10, "x", 0},        Mark{20, "x", 1},        Mark{50, "x.end", 1}, Mark{70, "x.end", 0},
      Mark{5, "y", 0},         Mark{6, "y", 0},         Mark{9, "y.end", 0},  // the later start wins
      Mark{3, ".end", 0},      Mark{8, ".end.end", 0},                        // ".end" alone opens a phase
  };
  // Writes the file at once from the marks above, without destroying the runner.
  peer.output_profiling_results();
  const auto files = files_in(folder.path());
  ASSERT_EQ(files.size(), 1u);
  const nlohmann::json events = nlohmann::json::parse(text_of(files[0]));
  std::vector<std::tuple<std::string, long, long, int>> got;
  for (const auto& e : events) {
    got.emplace_back(e["name"].get<std::string>(), e["ts"].get<long>(), e["dur"].get<long>(),
                     e["args"]["iteration"].get<int>());
  }
  using Row = std::tuple<std::string, long, long, int>;
  // Rows follow the order in which phases close. "x" of iteration 1 runs from 20 to 50 and comes
  // first with duration 30; "x" of iteration 0 runs from 10 to 70 and gives 60. "late" would last
  // 40 - 100 = -60 and is held at 0, and "y" counts from 6, giving 3. "open" and "stray.end" have
  // no partner and leave no row.
  EXPECT_EQ(got, (std::vector<Row>{Row{"late", 100, 0, 0}, Row{"x", 20, 30, 1}, Row{"x", 10, 60, 0}, Row{"y", 6, 3, 0},
                                   Row{".end", 3, 5, 0}}));
  // Writing keeps the marks.
  EXPECT_EQ(peer.prof_events().size(), 13u);
  // Without this file and the marks, whatever the folder holds after the reset can only have come
  // from the destructor.
  fs::remove(files[0]);
  peer.prof_events().clear();
  runner.reset();  // no marks: no file
  EXPECT_TRUE(files_in(folder.path()).empty());
}

TEST_F(SuperRunnerProfiling, EmptyDirectoryMeansTheWorkingDirectory) {
  // The working directory belongs to the whole process, so it is put back before the test ends.
  const fs::path saved = fs::current_path();
  fs::current_path(folder.path());
  {
    auto runner = init_runner(std::string("1"), std::string());
    EXPECT_EQ(SuperSubgraphRunnerPeer(*runner).profiling_dir(), ".");
    LogCapture log;
    // The reset has to happen while the working directory is still the test's folder, since "." is
    // resolved when the file is written.
    runner.reset();
    EXPECT_EQ(log.count_prefix(spdlog::level::info, "[Profiling] Saved "), 1u);
    EXPECT_TRUE(log.contains(" trace events to: ./profiling_")) << log.dump();
  }
  fs::current_path(saved);
  EXPECT_EQ(files_in(folder.path()).size(), 1u);
}

TEST_F(SuperRunnerProfiling, DirectoryThatCannotBeMadeOnlyLogs) {
  const std::string blocker = folder.path() + "/a_file";
  // A plain file in the place of a parent folder makes creating "a_file/inner" fail whatever
  // rights the user has.
  t::write_bytes(blocker, {1});
  auto runner = init_runner(std::string("1"), blocker + "/inner");
  LogCapture log;
  // The failure arises inside the destructor, where an escaping exception would end the process,
  // so it has to finish as a log line.
  runner.reset();
  EXPECT_EQ(log.count_prefix(spdlog::level::err, "[Profiling] Error writing profiling results: "), 1u) << log.dump();
  EXPECT_EQ(files_in(folder.path()).size(), 1u);  // the blocking file alone
}

TEST_F(SuperRunnerProfiling, TwoRunnersWriteTwoFiles) {
  auto first = init_runner(std::string("1"));
  // Both runners are alive together, so their addresses differ. Had the first gone earlier, the
  // second could have been given the same address.
  auto second = init_runner(std::string("1"));
  first.reset();
  second.reset();
  const auto files = files_in(folder.path());
  ASSERT_EQ(files.size(), 2u);
  const std::string a = files[0].filename().string();
  const std::string b = files[1].filename().string();
  // Without the 13 characters of owner and extension, both names carry the same session stamp.
  EXPECT_EQ(a.substr(0, a.size() - 13), b.substr(0, b.size() - 13));  // one origin
  EXPECT_NE(a, b);
}

}  // namespace
