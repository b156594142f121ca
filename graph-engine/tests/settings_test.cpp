/*
 * Checks what the graph engine takes from its surroundings: environment variables read on call,
 * settings fixed when the program loads, CPU flags and the number of engine workers. Tests of
 * values read on call change the environment or the CPUID registers through scoped objects inside
 * one process. The suites whose names begin with Env instead need their variables in place before
 * the process starts, so they are gated on a named environment entry. The engine tests at the end
 * count this process's threads by name to tell whether workers have been started.
 */
#include <gtest/gtest.h>

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <stdexcept>
#include <string>

#include "brelan_test/env_suite.h"
#include "brelan_test/hang_guard.h"
#include "graph-engine/engine.hpp"
#include "graph-engine/graph_runner.hpp"
#include "graph-engine/settings.hpp"
#include "graph_runner_fixtures.hpp"
#include "platform/os/cpu_features.h"
#include "test_util.hpp"

namespace {

using graph_engine_test::ScopedEnv;
using platform::os::CpuidRegs;
namespace bits = platform::os::cpuid_bits;

// Compared byte for byte with captured stdout, so the closing newline counts, and two warnings are
// this text twice in a row.
const std::string kWarning =
    "WARNING: Usage of environment variable ZOLT_WESK_FIRMWARE to provide kupabin file is going to be deprecated and "
    "will no longer be supported. A User can instead provide kupabin file location through attrs object. Please look "
    "at BrelanAI/testcases/brnrt/hello_world_no_env_var as a reference on how to provide kupabin file location. "
    "Detailed documentation is provided in the testcase repo.\n";

TEST(GraphEngineSettings, GetEnvOrDefaultWarnsOnEachReadOfASetFirmwareVariable) {
  {
    ScopedEnv unset("ZOLT_WESK_FIRMWARE", std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GraphEngine::get_env_or_default("ZOLT_WESK_FIRMWARE", ""), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
  {
    ScopedEnv set("ZOLT_WESK_FIRMWARE", std::string("/firmware/a.kupabin"));
    testing::internal::CaptureStdout();
    EXPECT_EQ(GraphEngine::get_env_or_default("ZOLT_WESK_FIRMWARE", ""), "/firmware/a.kupabin");
    // A set variable wins over the default "other". This second read must warn again, which is why
    // the capture below holds the warning twice.
    EXPECT_EQ(GraphEngine::get_env_or_default("ZOLT_WESK_FIRMWARE", "other"), "/firmware/a.kupabin");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), kWarning + kWarning);
  }
  {
    ScopedEnv workers("GRAPH_ENGINE_NUM_WORKERS", std::string("3"));
    // Empty and unset differ: the empty variable gives "" although the default is "d", and only
    // the unset one gives "d".
    ScopedEnv empty("GE_TEST_EMPTY_VARIABLE", std::string(""));
    ScopedEnv unset("GE_TEST_UNSET_VARIABLE", std::nullopt);
    testing::internal::CaptureStdout();
    EXPECT_EQ(GraphEngine::get_env_or_default("GRAPH_ENGINE_NUM_WORKERS", "16"), "3");
    EXPECT_EQ(GraphEngine::get_env_or_default("GE_TEST_EMPTY_VARIABLE", "d"), "");
    EXPECT_EQ(GraphEngine::get_env_or_default("GE_TEST_UNSET_VARIABLE", "d"), "d");
    EXPECT_EQ(Engine::get_num_workers(), 3);
    // The capture also spans the worker count lookup, so reading variables other than the firmware
    // one must print nothing.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  }
}

TEST(GraphEngineSettings, WorkerCountFollowsStoi) {
  {
    ScopedEnv unset("GRAPH_ENGINE_NUM_WORKERS", std::nullopt);
    EXPECT_EQ(Engine::get_num_workers(), 16);
  }
  {
    // Leading blanks are skipped and parsing stops at the first character that is no digit, so "
    // 5 workers" gives 5.
    ScopedEnv padded("GRAPH_ENGINE_NUM_WORKERS", std::string("  5 workers"));
    EXPECT_EQ(Engine::get_num_workers(), 5);
  }
  {
    ScopedEnv text("GRAPH_ENGINE_NUM_WORKERS", std::string("x"));
    EXPECT_THROW(Engine::get_num_workers(), std::invalid_argument);
  }
  {
    // These are digits, but the value does not fit an int, so the error is out_of_range and not
    // the invalid_argument that "x" gives.
    ScopedEnv big("GRAPH_ENGINE_NUM_WORKERS", std::string("99999999999"));
    EXPECT_THROW(Engine::get_num_workers(), std::out_of_range);
  }
}

// The baseline for the register cases: they copy it and take something away, so a flag missing
// from a result is due to that one change.
CpuidRegs all_features() {
  CpuidRegs r;
  r.max_leaf = 7;
  r.leaf1_ecx = bits::kAvx | bits::kOsxsave | bits::kFma | bits::kF16c;
  r.leaf7_ebx = bits::kAvx2 | bits::kAvx512f | bits::kAvx512bw | bits::kAvx512vl;
  r.leaf7_ecx = bits::kAvx512vbmi | bits::kAvx512vbmi2;
  r.xcr0 = bits::kXcr0Avx512;
  return r;
}

// Joins the names of the set flags in table order with single spaces. Expected strings must keep
// that order, with vbmi2 before avx512vl and vbmi last; no flags at all gives an empty string.
std::string flags_text(const GraphEngine::CpuFlags& f) {
  std::string text;
  const std::pair<bool, const char*> flags[] = {{f.avx, "avx"},           {f.avx2, "avx2"},
                                                {f.avx512f, "avx512f"},   {f.avx512bw, "avx512bw"},
                                                {f.avx512vbmi2, "vbmi2"}, {f.avx512vl, "avx512vl"},
                                                {f.avx512vbmi, "vbmi"}};
  for (const auto& [on, name] : flags) {
    if (!on) continue;
    if (!text.empty()) text += ' ';
    text += name;
  }
  return text;
}

TEST(GraphEngineCpuFlags, FlagsFollowTheRegisters) {
  struct Case {
    const char* what;
    CpuidRegs regs;
    const char* expected;
  };
  CpuidRegs no_leaf7 = all_features();
  no_leaf7.max_leaf = 6;  // leaf 7 bits are there but must not be read
  CpuidRegs no_zmm_state = all_features();
  // The AVX-512 feature bits stay set here; only the saved register state shrinks, so avx and avx2
  // survive and the whole AVX-512 group goes.
  no_zmm_state.xcr0 = bits::kXcr0SseAvx;
  CpuidRegs no_osxsave = all_features();
  // Without OSXSAVE a program cannot read XCR0, so even plain AVX must be reported off, although
  // its own bit and the xcr0 value are still set.
  no_osxsave.leaf1_ecx &= ~bits::kOsxsave;
  CpuidRegs only_vbmi = all_features();
  // Leaves F and VBMI set, which shows that vbmi is reported without bw, vl or vbmi2.
  only_vbmi.leaf7_ebx &= ~(bits::kAvx512bw | bits::kAvx512vl);
  only_vbmi.leaf7_ecx &= ~bits::kAvx512vbmi2;
  CpuidRegs no_f = all_features();
  no_f.leaf7_ebx &= ~bits::kAvx512f;
  const Case cases[] = {
      {"everything", all_features(), "avx avx2 avx512f avx512bw vbmi2 avx512vl vbmi"},
      {"no leaf 7", no_leaf7, "avx"},
      {"ZMM state not enabled by the OS", no_zmm_state, "avx avx2"},
      {"no OS register saving", no_osxsave, ""},
      {"VBMI alone of the byte instructions", only_vbmi, "avx avx2 avx512f vbmi"},
      {"sub-features without AVX-512 F", no_f, "avx avx2"},
      {"no leaves", CpuidRegs{}, ""},
  };
  for (const Case& c : cases) {
    // Lasts for one iteration. The flags must be worked out again on the call below, since a
    // result kept from an earlier case would fail the next one.
    platform::os::ScopedCpuidOverride claim(c.regs);
    EXPECT_EQ(flags_text(GraphEngine::cpu_flags()), c.expected) << c.what;
  }
}

TEST(GraphEngineCpuFlags, CapsTakeFeaturesAwayOnThisMachine) {
  // Probed before the loop puts a cap in force, as the reference for what this processor offers.
  const platform::os::CpuFeatures machine = platform::os::cpu_features_from(platform::os::probe_cpuid());
  for (platform::os::CpuCap cap : platform::os::available_cpu_caps()) {
    platform::os::ScopedCpuCap scoped(cap);
    const GraphEngine::CpuFlags f = GraphEngine::cpu_flags();
    // Relies on the caps being ordered from fewer to more features: under the avx2 cap, avx and
    // avx2 are true and avx512 is false. A flag is then expected only if the machine has it too.
    const bool avx = cap >= platform::os::CpuCap::avx;
    const bool avx2 = cap >= platform::os::CpuCap::avx2;
    const bool avx512 = cap >= platform::os::CpuCap::avx512;
    EXPECT_EQ(f.avx, avx && machine.avx) << platform::os::cpu_cap_name(cap);
    EXPECT_EQ(f.avx2, avx2 && machine.avx2) << platform::os::cpu_cap_name(cap);
    EXPECT_EQ(f.avx512f, avx512 && machine.avx512f) << platform::os::cpu_cap_name(cap);
    EXPECT_EQ(f.avx512vbmi, avx512 && machine.avx512vbmi) << platform::os::cpu_cap_name(cap);
  }
  if (!machine.avx512f) std::printf("skipped: the avx512 cap (this processor has no AVX-512)\n");
}

// ---- settings read at load, one process per environment ----

struct Expected {
  // Filled by position in the tests below, so reordering these fields silently changes what they
  // check. They are int because values such as 3 and -1 must come through unchanged.
  int debug_graph_runner, halden_profiling, workload_by_egops, profiling, dry_run, ml_debug, fastpad, fastdepad;
};

void expect_settings(const Expected& e) {
  EXPECT_EQ(GraphEngine::DEBUG_GRAPH_RUNNER, e.debug_graph_runner);
  EXPECT_EQ(GraphEngine::HALDEN_PROFILING, e.halden_profiling);
  EXPECT_EQ(GraphEngine::GET_WORKLOADONARCH_BY_EGOPS, e.workload_by_egops);
  EXPECT_EQ(GraphEngine::ENABLE_GRAPH_ENGINE_PROFILING, e.profiling);
  EXPECT_EQ(GraphEngine::ZOLT_DORV_CU_DRY_RUN, e.dry_run);
  EXPECT_EQ(GraphEngine::ENABLE_ML_DEBUG, e.ml_debug);
  EXPECT_EQ(GraphEngine::ENABLE_NEW_FASTPAD, e.fastpad);
  EXPECT_EQ(GraphEngine::ENABLE_NEW_FASTDEPAD, e.fastdepad);
}

// No variable set.
TEST(EnvSettingsDefaults, ThreeParametersAreOnByDefault) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_settings_defaults");
  // The three ones are workload_by_egops, fastpad and fastdepad.
  expect_settings({0, 0, 1, 0, 0, 0, 1, 1});
  // Fixed at load: a later change of the environment has no effect.
  ScopedEnv later("DEBUG_GRAPH_RUNNER", std::string("5"));
  EXPECT_EQ(GraphEngine::DEBUG_GRAPH_RUNNER, 0);
}

// DEBUG_GRAPH_RUNNER=3 HALDEN_PROFILING=" 7" GET_WORKLOADONARCH_BY_EGOPS=0
// ENABLE_GRAPH_ENGINE_PROFILING=-1 ZOLT_DORV_CU_DRY_RUN=2 ENABLE_ML_DEBUG=1
// ENABLE_NEW_FASTPAD=0 ENABLE_NEW_FASTDEPAD=0
TEST(EnvSettingsSet, NumbersAreTakenAsGiven) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_settings_set");
  // The blank in " 7" is skipped, and -1 and 2 are kept as they are, not reduced to 0 or 1.
  expect_settings({3, 7, 0, -1, 2, 1, 0, 0});
}

// DEBUG_GRAPH_RUNNER=yes HALDEN_PROFILING=12abc GET_WORKLOADONARCH_BY_EGOPS=off
// ENABLE_NEW_FASTPAD=x1 ENABLE_NEW_FASTDEPAD=""
TEST(EnvSettingsText, TextThatIsNoNumberIsZero) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_settings_text");
  // "12abc" gives its leading 12. The zeros for workload_by_egops, fastpad and fastdepad show that
  // unreadable or empty text does not fall back to their default of 1.
  expect_settings({0, 12, 0, 0, 0, 0, 0, 0});
}

// BRELAN_CPU_FEATURES=avx: the cap hides leaf 7.
TEST(EnvCpuFlagsNoLeaf7, OnlyAvxFromLeafOne) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_cpu_no_leaf7");
  const GraphEngine::CpuFlags f = GraphEngine::cpu_flags();
  // Compared with the processor's own flag because a cap cannot add AVX where it is missing; the
  // flags below must be false on every machine.
  EXPECT_EQ(f.avx, platform::os::cpu_features_from(platform::os::probe_cpuid()).avx);
  EXPECT_FALSE(f.avx2);
  EXPECT_FALSE(f.avx512f);
  EXPECT_FALSE(f.avx512bw);
  EXPECT_FALSE(f.avx512vbmi2);
  EXPECT_FALSE(f.avx512vl);
  EXPECT_FALSE(f.avx512vbmi);
}

// ---- the process-wide engine ----

int threads_named(const std::string& name) {
  int count = 0;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    // If the thread ends before its file is opened, the read leaves the text empty and the thread
    // is not counted.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string text;
    std::getline(comm, text);
    if (text == name) ++count;
  }
  closedir(dir);
  return count;
}

// GRAPH_ENGINE_NUM_WORKERS=4
// An inline runner hands the process-wide engine to its kernel runners and never submits
// to it: building and running one starts no worker.
TEST(EnvEngineWorkers, AnInlineRunnerStartsNoWorker) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_engine_workers");
  auto g = graph_engine_test::make_chain({"test"});
  GraphRunner runner(g->builder.root(), nullptr, false);
  auto in = runner.create_inputs();
  auto out = runner.create_outputs();
  graph_engine_test::put_bytes(in[0].get(), {1, 2, 3, 4});
  runner.execute_and_wait({in[0].get()}, {out[0].get()}, 0);
  // Each byte comes back one higher, which proves the kernel ran; the zero threads below are
  // therefore not the result of nothing having happened.
  EXPECT_EQ(graph_engine_test::bytes_of(out[0].get()), (std::vector<std::int8_t>{2, 3, 4, 5}));
  EXPECT_EQ(threads_named("ge-worker"), 0);
}

TEST(EnvEngineWorkers, FourWorkersStartFourThreadsAtTheFirstSubmit) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_engine_workers");
  EXPECT_EQ(threads_named("ge-worker"), 0);
  Engine* engine = Engine::instance();
  EXPECT_EQ(Engine::instance(), engine);
  EXPECT_EQ(engine->worker_count(), 4u);
  // An engine nobody submitted to has no threads (a host of inline runners only).
  EXPECT_EQ(threads_named("ge-worker"), 0);
  const std::uint32_t first = engine->submit([] {});
  const std::uint32_t second = engine->submit([] {});
  // Ids 0 and 1 hold only while nothing earlier in this process has submitted to the shared
  // engine.
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(second, 1u);
  engine->wait(first, 0);
  engine->wait(second, 0);
  // Each worker names itself once it runs.
  EXPECT_TRUE(brelan_test::eventually([] { return threads_named("ge-worker") >= 4; }));
  // The wait above ends at four or more, so this exact check is what catches a surplus worker. Two
  // jobs were enough to start all four threads.
  EXPECT_EQ(threads_named("ge-worker"), 4);
}

// GRAPH_ENGINE_NUM_WORKERS=0, and =x.
TEST(EnvEngineBadWorkers, InstanceThrowsAndALaterCallTriesAgain) {
  // The same body serves two environments: "x" is no number, while 0 parses but is refused as a
  // worker count with the same exception type.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("graph_engine_env_engine_zero_workers|graph_engine_env_engine_text_workers");
  EXPECT_THROW(Engine::instance(), std::invalid_argument);
  // A failed first call must leave no engine behind that this one could return.
  EXPECT_THROW(Engine::instance(), std::invalid_argument);
  EXPECT_EQ(threads_named("ge-worker"), 0);
}

}  // namespace
