// What the runtime sets up while it loads: the processor flags, the profiling switches,
// the event provider, the built-in CPU ops and tensor transforms. A fresh process of
// its own checks them before anything else touches them (suites Env...). The rules of
// the processor flags over given registers are checked with nimort::CpuFeatures
// (cpu_features_test.cpp).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "backend/cpu/cpu_ops_registry.h"
#include "brelan_test/env_suite.h"
#include "platform/os/cpu_features.h"
#include "platform/tracelogging/tracelogging.h"
#include "profiling_glue/backend_consumer.h"
#include "transform/transform_ops_registry.h"
#include "utils/init.h"
#include "wesk/trace/profiling_front.h"
#include "wesk/trace/tracelogging.h"
#include "wesk/util/env.h"

namespace {

TEST(LoadTimeInit, HaldenProfilingUnsetIsOff) {
  if (std::getenv("HALDEN_PROFILING")) GTEST_SKIP() << "skipped: HALDEN_PROFILING is set in this environment";
  EXPECT_EQ(nimort::halden_profiling(), 0);
}

// BRELAN_CPU_FEATURES=avx512 (no cap), WESK_TL_ENABLE and the profiling switches on.
TEST(EnvLoadTime, EverythingIsSetUpBeforeMain) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_load_time");
  // Nothing in this process has asked for the CPU op table: the library made it at load.
  nimort::CpuOpsRegistry* ops = nimort::CpuOpsRegistry::existing();
  ASSERT_NE(ops, nullptr);
  EXPECT_TRUE(ops->contains("add_bf16"));
  EXPECT_NO_THROW(nimort::TransformOpsRegistry::instance().get_op("fp32tobf16", nullptr));
  EXPECT_NO_THROW(nimort::TransformOpsRegistry::instance().get_op("copy", nullptr));

  // The switches were read at load: a change of the environment has no effect now.
  for (const char* name : {"PROFILING_BACKEND_ETL", "PROFILING_BACKEND_ETL_DEBUG_FORCE_PAYLOAD", "BRNPROFILING_DETAILS",
                           "HALDEN_PROFILING", "WESK_TL_ENABLE"}) {
    setenv(name, "0", 1);
  }
  EXPECT_EQ(brelan::ai::profiling::profiling_backend_etl(), 1);
  EXPECT_EQ(brelan::ai::profiling::profiling_backend_etl_force_payload(), 3);
  EXPECT_EQ(brelan::ai::profiling::profiling_details(), 1);
  EXPECT_EQ(nimort::halden_profiling(), 1);
  EXPECT_TRUE(brelan::ai::wesk_tl_enable());

  // The provider is registered under the GUID the other runtime uses, and the shared
  // scopes write through it.
  const platform::tracelogging::Provider& provider = brelan::ai::tracelogging::provider();
  EXPECT_TRUE(provider.is_registered());
  EXPECT_EQ(provider.name(), "BRNTraceLoggingProvider");
  EXPECT_EQ(platform::tracelogging::to_string(provider.id()), "{e00db74d-c600-4092-890f-91c684853b50}");
  platform::tracelogging::RecordingSession session(provider.id(), 5);
  const wesk::profiling::Scope scope = wesk::profiling::begin_scope("NIMO_STEP");
  EXPECT_TRUE(scope.active);
  wesk::profiling::end_scope("NIMO_STEP", scope);
  const auto events = session.events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].provider_name, "BRNTraceLoggingProvider");
  EXPECT_EQ(events[0].fields.at(0).value, "NIMO_STEP");
  EXPECT_EQ(events[1].fields.at(0).value, "NIMO_STEP_end");
}

TEST(EnvLoadTime, ProcessorFlagsAgreeWithTheOperatingSystem) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_load_time");
  const auto flags = platform::os::os_reported_cpu_flags();
  if (flags.empty()) GTEST_SKIP() << "skipped: /proc/cpuinfo has no flags line";
  const std::pair<bool, const char*> table[] = {
      {nimort::cpu_has_avx2, "avx2"},
      {nimort::cpu_has_avx512f, "avx512f"},
      {nimort::cpu_has_avx512bw, "avx512bw"},
      {nimort::cpu_has_avx512vbmi, "avx512vbmi"},
      {nimort::cpu_has_avx512vl, "avx512vl"},
      {nimort::load_time_cpu_features().avx, "avx"},
      {nimort::load_time_cpu_features().avx2, "avx2"},
      {nimort::load_time_cpu_features().avx512f, "avx512f"},
      {nimort::load_time_cpu_features().avx512vbmi2, "avx512_vbmi2"},
      {nimort::load_time_cpu_features().f16c, "f16c"},
      {nimort::load_time_cpu_features().fma, "fma"},
  };
  for (const auto& [have, name] : table) EXPECT_EQ(have, flags.count(name) == 1) << name;
  const nimort::CpuFeatures& f = nimort::load_time_cpu_features();
  EXPECT_EQ(nimort::cpu_has_avx512bw, f.avx512bw);
  EXPECT_EQ(nimort::cpu_has_avx512vbmi, f.avx512vbmi);
  EXPECT_EQ(nimort::cpu_has_avx512vl, f.avx512vl);
}

// HALDEN_PROFILING as a formatted stream read gives it; NIMORT_TEST_HALDEN_ON says
// whether the entry's text turns it on.
TEST(EnvHalden, OnAsTheTextReads) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_halden_.*");
  const char* expected = std::getenv("NIMORT_TEST_HALDEN_ON");
  ASSERT_NE(expected, nullptr);
  EXPECT_EQ(nimort::halden_profiling() != 0, std::string(expected) == "1")
      << "HALDEN_PROFILING='" << std::getenv("HALDEN_PROFILING") << "' gives " << nimort::halden_profiling();
}

}  // namespace
