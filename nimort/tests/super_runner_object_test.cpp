// The super subgraph runner as an object: construction from a file or bytes, the
// switches, init and its events, a second init, destruction.

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "bo_trace_recorder.h"
#include "brelan_test/temp_dir.h"
#include "expect_error.h"
#include "expect_throw.h"
#include "log_capture.h"
#include "super_archive_fixture.h"
#include "super_runner_peer.h"
#include "test_files.h"
#include "utils/hash.h"

namespace {

namespace fs = std::filesystem;
using nimort::NIMORuntimeConfig;
using nimort::SuperSubgraphRunner;
using nimort::testing::BoTraceRecorder;
using nimort::testing::LogCapture;
using nimort::testing::owner_of;
using nimort::testing::ScopedEnv;
using nimort::testing::SuperSubgraphRunnerPeer;
using nimort::testing::TraceStep;
using Kind = nimort::BOTraceKind;
constexpr auto kInfo = spdlog::level::info;
constexpr auto kWarn = spdlog::level::warn;
// The source file that the error texts of the constructor have to name; passed to
// EXPECT_NIMORT_ERROR.
constexpr const char* kSource = "runner/super_subgraph_runner.cpp";

// A variable's value for ScopedEnv: null leaves it unset.
std::optional<std::string> env_value(const char* value) {
  // Keeps null apart from an empty string: null means the variable does not exist, while an empty
  // string sets it to an empty value, and several switches treat the two differently.
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

// Gives each test a folder, a default config and a reset of the process-wide runtime state that
// the runners share, such as the device.
class SuperRunnerObject : public ::testing::Test {
 protected:
  // Writes a valid sample archive into the test's folder and returns its full path. A second name
  // gives a second file; the same name again writes to the same path.
  std::string write_archive(const std::string& name = "model.zav") {
    const std::string path = dir.path() + "/" + name;
    nimort::testing::write_bytes(path, nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
    return path;
  }

  // Declared before the other members and so destroyed after them, when the runners of the test
  // body are already gone.
  nimort::testing::ScopedRuntimeReset reset;
  brelan_test::TempDir dir{"super_runner_object"};
  NIMORuntimeConfig config;
};

// ---------------------------------------------------------------- construction from a file

TEST_F(SuperRunnerObject, NothingAtThePathFailsBeforeAnyLoad) {
  // Starts recording before the first constructor, so that the empty outline at the end covers
  // both failures.
  BoTraceRecorder trace;
  const std::string missing = dir.path() + "/missing.zav";
  EXPECT_NIMORT_ERROR(SuperSubgraphRunner(missing, config), kSource, "ZAV file not found: " + missing);
  // A file where a folder is expected counts as missing too.
  const std::string file = write_archive();
  // The parent of this path is a regular file, so the lookup itself fails, and it has to end in
  // the same text as a plain missing file.
  EXPECT_NIMORT_ERROR(SuperSubgraphRunner(file + "/inner.zav", config), kSource,
                      "ZAV file not found: " + file + "/inner.zav");
  // No load event was recorded: the path is checked before the load phase is opened.
  EXPECT_TRUE(trace.outline().empty());
}

// The text depends on whether the path exists, not on what the file holds: a good archive gets the
// text for an invalid file, because the function is meant for a load that has already failed.
TEST_F(SuperRunnerObject, LoadFailureTexts) {
  EXPECT_EQ(nimort::describe_zav_load_failure(dir.path() + "/none"), "ZAV file not found: " + dir.path() + "/none");
  const std::string file = write_archive();
  EXPECT_EQ(nimort::describe_zav_load_failure(file), "Failed to load ZAV (file is invalid or unreadable): " + file);
}

// The usual way from a path: the file is mapped, the runner owns no copy of it, and the folder of
// the path becomes the root for files the archive names.
TEST_F(SuperRunnerObject, MappedLoadDerivesRootDirFromThePath) {
  BoTraceRecorder trace;
  LogCapture log;
  const std::string path = write_archive();
  // A value other than the thread's default of 0, so that the events show whether the constructor
  // set it.
  config.model_type = 4;
  SuperSubgraphRunner runner(path, config);
  SuperSubgraphRunnerPeer peer(runner);
  EXPECT_TRUE(peer.has_view());
  // With a mapped file there is no byte vector; the fallback test below shows the opposite.
  EXPECT_FALSE(peer.owns_zav_bytes());
  EXPECT_EQ(peer.root_dir(), dir.path());
  EXPECT_TRUE(log.has(spdlog::level::trace, "root_dir derived from model_path: " + dir.path()));
  EXPECT_TRUE(log.has(kInfo, "loading ZAV from file: " + path));
  EXPECT_TRUE(log.has(kInfo, "ZAV loaded successfully"));
  // The warning belongs to the fallback, so its absence confirms that the mapping worked at the
  // first attempt.
  EXPECT_EQ(log.count(kWarn, "memory-map"), 0u);
  EXPECT_EQ(trace.outline(),
            (std::vector<std::string>{"  nimort.load_zav_mapped [START]", "  nimort.load_zav_mapped [END]"}));
  for (const auto& e : trace.events()) {
    EXPECT_EQ(e.function, "SuperSubgraphRunner");
    EXPECT_EQ(e.model_type, 4);
    // The load is recorded without an owner, unlike the buffer events of init, which carry the
    // runner's id.
    EXPECT_EQ(e.owner, 0u);
  }
  // The thread's model type came back after the constructor.
  EXPECT_EQ(nimort::current_bo_trace_model_type(), 0);
}

// Three sources of the root folder: a value in the config is kept and need not exist, otherwise it
// is the folder part of the path, and a bare file name leaves it empty.
TEST_F(SuperRunnerObject, RootDirFromTheConfigWinsAndABareFileNameHasNone) {
  const std::string path = write_archive();
  config.root_dir = "/some/where";
  {
    SuperSubgraphRunner runner(path, config);
    EXPECT_EQ(SuperSubgraphRunnerPeer(runner).root_dir(), "/some/where");
  }
  config.root_dir.clear();
  // Makes the test's folder the working folder, so that the bare name below can be opened.
  dir.enter();
  SuperSubgraphRunner runner("model.zav", config);
  EXPECT_EQ(SuperSubgraphRunnerPeer(runner).root_dir(), "");
}

// When mapping fails, the file is read into memory that the runner owns. The rest of the runner
// must not notice the difference, which is why init is run too.
TEST_F(SuperRunnerObject, FileThatCannotBeMappedIsReadWhole) {
  LogCapture log;
  const std::string path = write_archive();
  // Makes the mapped load fail although the file is good, so the buffered read gets a valid
  // archive.
  nimort::testing::set_mapped_zav_load_failure(true);
  SuperSubgraphRunner runner(path, config);
  SuperSubgraphRunnerPeer peer(runner);
  EXPECT_TRUE(peer.has_view());
  // Stops the test if no bytes are owned, because the next line follows the pointer.
  ASSERT_TRUE(peer.owns_zav_bytes());
  EXPECT_EQ(peer.zav_bytes()->size(), fs::file_size(path));
  EXPECT_TRUE(log.has(kWarn, "Failed to memory-map ZAV bundle from '" + path + "'; retrying with buffered file I/O"));
  runner.init();
  EXPECT_EQ(peer.rtobjs().size(), 2u);
}

// A file that exists but cannot be read as an archive gets past the check for a missing path and
// fails in the load. The folder case shows that the error of opening the file is passed on with a
// prefix.
TEST_F(SuperRunnerObject, FileThatIsNoArchive) {
  const std::string path = dir.path() + "/junk.zav";
  nimort::testing::write_bytes(path, std::vector<uint8_t>(64, 0xAB));
  nimort::testing::expect_throw_text<std::runtime_error>([&] { SuperSubgraphRunner runner(path, config); },
                                                         "Failed to load ZAV bundle from file: " + path);
  // A folder exists but reads as no file.
  nimort::testing::expect_throw_text<std::runtime_error>(
      [&] { SuperSubgraphRunner runner(dir.path(), config); },
      "failed to load ZAV file: Couldn't open file for reading : " + dir.path());
}

// ---------------------------------------------------------------- construction from bytes

TEST_F(SuperRunnerObject, BytesConstructorTexts) {
  // Null and an empty vector share one text and are refused before an attempt to parse; bytes that
  // are present but no archive give a different one.
  nimort::testing::expect_throw_text<std::runtime_error>([&] { SuperSubgraphRunner runner(nullptr, config); },
                                                         "[SuperSubgraphRunner] ZAV bundle is null or empty");
  std::vector<uint8_t> empty;
  nimort::testing::expect_throw_text<std::runtime_error>([&] { SuperSubgraphRunner runner(&empty, config); },
                                                         "[SuperSubgraphRunner] ZAV bundle is null or empty");
  std::vector<uint8_t> junk(64, 0xAB);
  nimort::testing::expect_throw_text<std::runtime_error>([&] { SuperSubgraphRunner runner(&junk, config); },
                                                         "Failed to load ZAV bundle from external data");

  // Recording starts after the failed constructors, so the outline holds the events of the good
  // one alone.
  BoTraceRecorder trace;
  LogCapture log;
  std::vector<uint8_t> bytes = nimort::testing::build_super_archive(nimort::testing::sample_super_archive());
  SuperSubgraphRunner runner(&bytes, config);
  SuperSubgraphRunnerPeer peer(runner);
  // The same address as the caller's vector: the runner refers to it and neither copies nor owns
  // it. The caller has to keep it alive and unchanged while the runner exists.
  EXPECT_EQ(peer.zav_bytes(), &bytes);
  EXPECT_FALSE(peer.owns_zav_bytes());
  EXPECT_EQ(peer.root_dir(), "");  // no derivation
  EXPECT_TRUE(log.has(kInfo, "using external ZAV bundle"));
  EXPECT_TRUE(log.has(kInfo, "ZAV view created successfully"));
  EXPECT_EQ(trace.outline(),
            (std::vector<std::string>{"  nimort.load_zav_view [START]", "  nimort.load_zav_view [END]"}));
}

// Both constructors are run before and after the start time is read. Neither of the later ones may
// move it, although they are new runners.
TEST_F(SuperRunnerObject, SessionStartIsSetOncePerConstructor) {
  auto first =
      nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
  SuperSubgraphRunner from_path(write_archive(), config);
  // Read after one runner of each kind exists, so the time is set by now whichever constructor
  // comes first.
  const auto start = SuperSubgraphRunner::session_start();
  EXPECT_NE(start.time_since_epoch().count(), 0);
  EXPECT_LE(start, std::chrono::system_clock::now());
  auto again =
      nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
  SuperSubgraphRunner again_from_path(write_archive("other.zav"), config);
  EXPECT_EQ(SuperSubgraphRunner::session_start(), start);
}

// ---------------------------------------------------------------- switches

TEST_F(SuperRunnerObject, LazyAndSingleResidentSwitches) {
  struct Case {
    const char* value;
    bool config_value;
    bool expected;
  };
  // An unset or empty variable leaves the config's value; "0" and "1" replace it. The cases with
  // "0" over true and "1" over false are those where the variable has to win.
  const Case cases[] = {{nullptr, true, true}, {nullptr, false, false}, {"", true, true},   {"", false, false},
                        {"0", true, false},    {"1", false, true},      {"0", false, false}};
  const std::vector<uint8_t> bytes = nimort::testing::build_super_archive(nimort::testing::sample_super_archive());
  for (const char* name : {"NIMORT_LAZY_VARIANT_RUNTIME", "NIMORT_SINGLE_RESIDENT_VARIANT"}) {
    // The same table serves both variables; this flag says which of the two config fields and peer
    // values is the one under test.
    const bool lazy = std::string(name) == "NIMORT_LAZY_VARIANT_RUNTIME";
    for (const Case& c : cases) {
      ScopedEnv env(name, env_value(c.value));
      NIMORuntimeConfig cfg;
      // The field that is not tested gets the opposite value. With the variable at "1" and the
      // config at false, the tested flag has to become true while the other keeps its true from
      // the config; in the case "0" over true, it keeps false.
      cfg.lazy_variant_runtime = lazy ? c.config_value : !c.config_value;
      cfg.single_resident_variant = lazy ? !c.config_value : c.config_value;
      auto runner = nimort::testing::make_runner(bytes, cfg);
      SuperSubgraphRunnerPeer peer(*runner);
      EXPECT_EQ(lazy ? peer.lazy() : peer.single_resident(), c.expected)
          << name << "=" << (c.value ? c.value : "<unset>");
      // The other flag keeps the config's value.
      EXPECT_EQ(lazy ? peer.single_resident() : peer.lazy(), !c.config_value);
    }
    // The text is compared as it stands: no blank is trimmed, no number is converted and no word
    // is accepted.
    for (const char* bad : {"2", "true", " 1", "01"}) {
      ScopedEnv env(name, std::string(bad));
      nimort::testing::expect_throw_text<std::invalid_argument>(
          [&] { nimort::testing::make_runner(bytes); }, std::string(name) + " must be 0 or 1, got '" + bad + "'");
      // The path constructor reads the variables too and has to refuse them in the same way as the
      // bytes constructor.
      nimort::testing::expect_throw_text<std::invalid_argument>(
          [&] { SuperSubgraphRunner runner(write_archive(), config); },
          std::string(name) + " must be 0 or 1, got '" + bad + "'");
    }
  }
}

// The runner takes its config at construction. What the host does to its own copy afterwards has
// no effect, even though the stage ids are not used before init.
TEST_F(SuperRunnerObject, ConfigValuesAreCopied) {
  config.model_type = 9;
  config.override_runlist_stage_ids = true;
  config.runlist_stage_ids = {{"seq_64_", {0, 1}}};
  auto runner = nimort::testing::make_runner(
      nimort::testing::build_super_archive(nimort::testing::sample_super_archive()), config);
  // Cleared between construction and init: a runner holding a reference would find no ids for
  // seq_64_ when init looks them up.
  config.runlist_stage_ids.clear();
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_EQ(peer.model_type(), 9);
  EXPECT_TRUE(peer.override_stage_ids());
  EXPECT_EQ(peer.rtobjs().at("seq_64_").stage_ids, (std::vector<uint64_t>{0, 1}));
}

// These four variables are read by init, not by the constructor, so one runner can be initialised
// again for each case and has to follow the new values, including back to the defaults.
TEST_F(SuperRunnerObject, InitReadsTheDebugAndPingPongSwitches) {
  // The first four members are the variables' values, null for unset; the last line holds the
  // flags expected after init.
  struct Case {
    const char* rt_dbg;
    const char* ping_pong;
    const char* async;
    const char* write_bufs;
    bool dbg, pp, pp_async, write;
  };
  // The rules differ by variable. RT_DBG is on for whatever is set except "0", even for an empty
  // string. The ping-pong switches default to on, and the write switch to off; when set, these
  // three are on for "1" alone, so "11" and "true" count as off.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, false, true, true, false},
      {"0", "1", "1", "1", false, true, true, true},
      {"1", "0", "1", "0", true, false, false, false},  // no async update without ping-pong
      {"yes", "1", "0", "true", true, true, false, false},
      {"", "11", "1", "11", true, false, false, false},  // whole values only
  };
  auto runner =
      nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
  SuperSubgraphRunnerPeer peer(*runner);
  // Before init both ping-pong switches are on.
  EXPECT_TRUE(peer.ping_pong());
  EXPECT_TRUE(peer.ping_pong_async());
  for (const Case& c : cases) {
    // The guards live for one pass of the loop, so each case starts from the surrounding
    // environment and not from the previous case.
    ScopedEnv a("RT_DBG", env_value(c.rt_dbg));
    ScopedEnv b("PQ_PINGPONG_ENABLE", env_value(c.ping_pong));
    ScopedEnv d("PQ_PINGPONG_ASYNC_ENABLE", env_value(c.async));
    ScopedEnv e("PQ_WRITE_INTERNAL_BUFS", env_value(c.write_bufs));
    // Has to come after the four guards are in place, since the variables are read in this call.
    runner->init();
    const std::string label = std::string(c.rt_dbg ? c.rt_dbg : "-") + "/" + (c.ping_pong ? c.ping_pong : "-") + "/" +
                              (c.async ? c.async : "-") + "/" + (c.write_bufs ? c.write_bufs : "-");
    EXPECT_EQ(peer.rt_dbg(), c.dbg) << label;
    EXPECT_EQ(peer.ping_pong(), c.pp) << label;
    EXPECT_EQ(peer.ping_pong_async(), c.pp_async) << label;
    EXPECT_EQ(peer.write_internal_bufs(), c.write) << label;
  }
}

// ---------------------------------------------------------------- init

TEST_F(SuperRunnerObject, InitBuildsBuffersAndMetadataWithItsEvents) {
  config.model_type = 3;
  auto runner = nimort::testing::make_runner(
      nimort::testing::build_super_archive(nimort::testing::sample_super_archive()), config);
  // Attached after construction, so the events of loading the archive are not part of the outline
  // compared below.
  BoTraceRecorder trace;
  LogCapture log;
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);

  ASSERT_EQ(peer.bos().size(), 3u);  // ext0 comes from the host, const when first needed
  // The sizes come from the archive's records; input and output are allocated once for all
  // variants, which use parts of them.
  EXPECT_EQ(peer.bos().at("input").size(), 256u);
  EXPECT_EQ(peer.bos().at("output").size(), 128u);
  EXPECT_EQ(peer.bos().at("scratch").size(), 1u);
  // No shared buffer exists yet, although the const data is already resolved: init finds the
  // source and its hash, and the buffer follows on first use.
  EXPECT_TRUE(peer.shared_bos().empty());
  ASSERT_NE(peer.const_bo(), nullptr);
  // The key is the hash of the 32 bytes of const data themselves.
  EXPECT_EQ(peer.const_base_key(), nimort::fnv1a_64(nimort::testing::pattern_bytes(32, 7).data(), 32));
  EXPECT_EQ(peer.device().get_index(), 0u);
  ASSERT_NE(peer.runtime_pool(), nullptr);
  EXPECT_EQ(peer.rtobjs().size(), 2u);
  EXPECT_FALSE(peer.paged());

  // The id under which this runner's own buffers are recorded; it is derived from the runner's
  // address.
  const uint64_t self = owner_of(runner.runner.get());
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::Allocate, self, "input", 256},
                                                          {Kind::Allocate, self, "output", 128},
                                                          {Kind::Allocate, self, "scratch", 1}}));
  // The same steps are expected for both variants. The outline is strictly ordered, and the phases
  // overlap on purpose: collecting the kernel plans starts before the metadata phase is opened and
  // ends inside it.
  const std::vector<std::string> variant_steps = {
      "<phase prepare_elf_configs",
      "    nimort.add_config [START]",
      "    nimort.add_config [END]",
      "phase> prepare_elf_configs",
      "    nimort.collect_kernel_plans [START]",
      "<phase prepare_kernel_metadata",
      "    nimort.collect_kernel_plans [END]",
      "phase> prepare_kernel_metadata",
  };
  // The full order is kernels, then buffers, then transforms, with the variants in the order of
  // the archive. A step moved in init shows up as a difference here.
  std::vector<std::string> expected = {"<phase init_kernels", "  nimort.init_kernels [START]",
                                       "<phase variant[seq_128_]"};
  expected.insert(expected.end(), variant_steps.begin(), variant_steps.end());
  expected.push_back("phase> variant[seq_128_]");
  expected.push_back("<phase variant[seq_64_]");
  expected.insert(expected.end(), variant_steps.begin(), variant_steps.end());
  expected.insert(expected.end(),
                  {"phase> variant[seq_64_]", "  nimort.init_kernels [END]", "phase> init_kernels",
                   "<phase init_buffers", "  nimort.init_buffers [START]", "  nimort.init_buffers [END]",
                   "phase> init_buffers", "  nimort.init_transforms [START]", "  nimort.init_transforms [END]"});
  EXPECT_EQ(trace.outline(), expected);
  // Each event carries the model type of the config, while the thread's own value is back at 0
  // after init returns.
  for (const auto& e : trace.events()) EXPECT_EQ(e.model_type, 3) << e.name;
  EXPECT_EQ(nimort::current_bo_trace_model_type(), 0);

  for (const char* line :
       {"initializing runner", "DORV device initialized (using global device manager)", "initializing kernel metadata",
        "kernel metadata ready: variants=2, lazy=true", "initializing global buffers",
        "resolved inline const data from ZAV, size=32", "init complete"}) {
    EXPECT_TRUE(log.has(kInfo, line)) << line << "\n" << log.dump();
  }
  // The external buffer is left to the host: it is named in a debug line but missing from the
  // three buffers above.
  EXPECT_TRUE(log.has(spdlog::level::debug, "skip external bo allocation: ext0"));
  EXPECT_TRUE(log.has(spdlog::level::debug, "allocated scratch buffer, size=1"));
}

// Three calls of init on two runners open the device once, and both runners hold the same handle.
// A second init releases a runner's buffers but does not open the device again.
TEST_F(SuperRunnerObject, EveryRunnerSharesTheOneDevice) {
  const std::vector<uint8_t> bytes = nimort::testing::build_super_archive(nimort::testing::sample_super_archive());
  auto a = nimort::testing::make_runner(bytes);
  auto b = nimort::testing::make_runner(bytes);
  a->init();
  b->init();
  a->init();
  EXPECT_EQ(dorv::testing::calls("device", "open").size(), 1u);
  // Compares the underlying handles, since two device objects could otherwise be equal in index
  // and still be separate.
  EXPECT_EQ(static_cast<void*>(SuperSubgraphRunnerPeer(*a).device()),
            static_cast<void*>(SuperSubgraphRunnerPeer(*b).device()));
}

TEST_F(SuperRunnerObject, InitWithoutAViewFails) {
  auto runner =
      nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
  // The constructors do not leave a runner without a view, so the test removes it to reach this
  // check.
  SuperSubgraphRunnerPeer(*runner).drop_view();
  nimort::testing::expect_throw_text<std::runtime_error>([&] { runner->init(); },
                                                         "SuperSubgraphRunner::init: ZAV view is not initialized");
}

// A second init starts from nothing: everything held is released first, and the new buffers are
// allocated afterwards. In the other order the old and the new buffers would be in memory at the
// same time.
TEST_F(SuperRunnerObject, SecondInitReleasesBeforeItAllocates) {
  auto runner =
      nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
  runner->init();
  SuperSubgraphRunnerPeer peer(*runner);
  // Loads the const buffer and, with the next line, the dummy buffer, so that the release has more
  // to do than the three buffers init made.
  ASSERT_TRUE(peer.ensure_const_bo(false));
  runner->ensure_dummy_bo(4096);
  // The const buffer belongs to a shared holder with an id of its own, which is why its release is
  // recorded under another owner than the runner's.
  const uint64_t holder = owner_of(peer.shared_bos().at("const").get());
  // Both the holder's id and this name are taken now, because the second init drops the object
  // they come from.
  const std::string const_name = "const/" + std::to_string(peer.const_bo()->hash);

  BoTraceRecorder trace;
  runner->init();
  const uint64_t self = owner_of(runner.runner.get());
  // The runner first gives up its reference to the shared const, which frees it because nobody
  // else holds it. Its own buffers follow, the dummy last, and the allocations come after the last
  // release.
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::ExternalRelease, self, "const_shared", 0},
                                                          {Kind::Free, holder, const_name, 0},
                                                          {Kind::Free, self, "input", 0},
                                                          {Kind::Free, self, "output", 0},
                                                          {Kind::Free, self, "scratch", 0},
                                                          {Kind::Free, self, "dummy", 0},
                                                          {Kind::Allocate, self, "input", 256},
                                                          {Kind::Allocate, self, "output", 128},
                                                          {Kind::Allocate, self, "scratch", 1}}));
  for (const auto& e : trace.events()) {
    // Picks the events the runner records itself. The shared holder's own free is left out, as its
    // function name is not part of this check.
    if (e.name == "const_shared" || (e.owner == self && e.kind == static_cast<uint32_t>(Kind::Free))) {
      EXPECT_EQ(e.function, "init");
    }
  }
  ASSERT_NE(peer.runtime_pool(), nullptr);
  EXPECT_EQ(peer.runtime_pool()->hw_context(), nullptr);  // a new, empty pool
  // Dummy and const are not made again by init; they come back when something asks for them.
  EXPECT_EQ(peer.dummy_bo().size(), 0u);
  EXPECT_FALSE(peer.const_loaded());
  // Still two of each: the metadata was replaced and not added to the old entries.
  EXPECT_EQ(peer.rtobjs().size(), 2u);
  EXPECT_EQ(peer.input_args().size(), 2u);
}

// The release events name the destructor, so a trace can tell them from the same releases made by
// a second init. The const was never loaded here, so no shared release appears.
TEST_F(SuperRunnerObject, DestructionReleasesWithItsOwnName) {
  config.model_type = 5;
  auto runner = nimort::testing::make_runner(
      nimort::testing::build_super_archive(nimort::testing::sample_super_archive()), config);
  runner->init();
  runner->ensure_dummy_bo(64);
  // Taken while the runner exists, since the id is derived from the object.
  const uint64_t self = owner_of(runner.runner.get());
  BoTraceRecorder trace;
  runner.reset();
  EXPECT_EQ(trace.buffer_steps(), (std::vector<TraceStep>{{Kind::Free, self, "input", 0},
                                                          {Kind::Free, self, "output", 0},
                                                          {Kind::Free, self, "scratch", 0},
                                                          {Kind::Free, self, "dummy", 0}}));
  for (const auto& e : trace.events()) {
    EXPECT_EQ(e.function, "~SuperSubgraphRunner");
    // The model type of the runner is also set during destruction, when the thread's own value
    // would be 0.
    EXPECT_EQ(e.model_type, 5);
  }
}

// The update thread works on the runner's members, so destruction and a second init, which release
// them, have to wait until it has ended.
TEST_F(SuperRunnerObject, DestructionAndInitWaitForARunningStandbyUpdate) {
  for (const bool destroy : {true, false}) {
    auto runner =
        nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
    runner->init();
    std::atomic<bool> done{false};
    SuperSubgraphRunnerPeer(*runner).start_update_thread([&done] {
      // Long enough that a destructor or init that did not wait would return before the flag is
      // set.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      done = true;
    });
    if (destroy) {
      runner.reset();
    } else {
      runner->init();
    }
    // Read straight after the call: true can only mean that the call waited for the thread to end.
    EXPECT_TRUE(done.load()) << (destroy ? "destruction" : "init");
  }
}

// ---------------------------------------------------------------- small members

TEST_F(SuperRunnerObject, PagesStandbyAndBindings) {
  // Not initialised at all, since the members tested here work without init; the last check
  // depends on it.
  auto runner =
      nimort::testing::make_runner(nimort::testing::build_super_archive(nimort::testing::sample_super_archive()));
  SuperSubgraphRunnerPeer peer(*runner);
  EXPECT_EQ(runner->current_page_idx(), 0u);
  // The index is the count less one, but 0 for a count of 0 as well: counts of 0 and 1 both give
  // 0, and 3 gives 2.
  peer.set_page_count(1);
  EXPECT_EQ(runner->current_page_idx(), 0u);
  peer.set_page_count(3);
  EXPECT_EQ(runner->current_page_idx(), 2u);
  EXPECT_FALSE(runner->is_standby_ready());
  peer.set_standby_ready(true);
  EXPECT_TRUE(runner->is_standby_ready());
  // The three switches are plain flags that may be set before init.
  runner->enable_multi_page(true);
  EXPECT_TRUE(peer.multi_page());
  runner->set_shared_memory_enabled(true);
  runner->set_jit_load_const_bo_enabled(true);
  EXPECT_TRUE(peer.shared_memory_enabled());
  EXPECT_TRUE(peer.jit_load_const_bo_enabled());

  float a[4] = {};
  float b[2] = {};
  // The second binding to the same index replaces the first, so a single entry with the data and
  // shape of b remains.
  runner->bind_input(1, nimort::Tensor{a, {4}, "float32"});
  runner->bind_input(1, nimort::Tensor{b, {2}, "float32"});
  nimort::Tensor out{a, {2, 2}, "bfloat16"};
  runner->bind_output(0, out);
  ASSERT_EQ(peer.bound_inputs().size(), 1u);
  // The address is the caller's own: binding copies no data, so the array has to stay valid until
  // it is bound anew or the runner is done with it.
  EXPECT_EQ(peer.bound_inputs().at(1).data, b);
  EXPECT_EQ(peer.bound_inputs().at(1).shape, (std::vector<uint64_t>{2}));
  EXPECT_EQ(peer.bound_outputs().at(0).dtype, "bfloat16");
  // The bindings are in place, so the missing init is the reason for the refusal.
  nimort::testing::expect_throw_text<std::runtime_error>([&] { runner->run(); },
                                                         "[SuperSubgraphRunner] run called before init");
}

}  // namespace
