// The profiling consumer: the forward mode, the look-up of a provider that is already
// loaded (never loading one), the checks of its table, the local table and its one
// warning, a provider loaded later, and libbrelan-ai-runtime.so as the provider. What is
// settled once per process runs in processes of its own (suites Env...).

#include <gtest/gtest.h>

#include <errno.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "brelan_test/env_suite.h"
#include "brelan_test/glog_capture.h"
#include "platform/os/dynlib.h"
#include "profiling_glue/backend_consumer.h"

namespace {

namespace prof = wesk::profiling;
using brelan_test::GlogCapture;
using platform::os::DynLib;

constexpr const char* kProviderSoname = "libnimort_test_profiling_provider.so";

// A loaded test provider and its recording.
struct TestProvider {
  explicit TestProvider(const char* path) : lib(DynLib::open(path)) {
    if (!lib.valid()) ADD_FAILURE() << platform::os::last_dynlib_error();
    log = lib.function<const char* (*)()>("test_provider_log");
    clear = lib.function<void (*)()>("test_provider_clear");
    answer_enabled = lib.function<void (*)(int)>("test_provider_answer_enabled");
  }
  std::string take_log() {
    std::string out = log();
    clear();
    return out;
  }
  DynLib lib;  // never closed: a bound table must stay
  const char* (*log)() = nullptr;
  void (*clear)() = nullptr;
  void (*answer_enabled)(int) = nullptr;
};

std::string program_module_name() {
  std::string name = program_invocation_name;
  name = name.substr(name.find_last_of('/') + 1);
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string warning_for(const std::string& owner, const std::string& reason) {
  return "WESK profiling consumer module '" + program_module_name() + "' could not resolve provider module '" + owner +
         "' (" + reason + "); profiling events will be dropped";
}

// The calls of the fronts a runner makes, each dropped or forwarded.
void make_every_call() {
  const int64_t start_ns = 7'000'000;
  prof::record_event(0, "NIMO_INPUT_TRANSFORMS", 5, &start_ns, "us", "", 0);
  prof::record_event_with_ids(0, "NIMO_EXECUTE_HW", 9, &start_ns, "us", "sg", 0x10, 2, 0);
  prof::record_subgraph_ids("sg", 1, 2, 3);
  prof::record_subgraph_strings("sg", 1, "a", "b");
  prof::register_subgraph_mapping("sg", nullptr, nullptr);
}

// ---------------------------------------------------------------- in this process

TEST(ProfilingConsumer, ForwardModeTexts) {
  for (const char* off : {"0", "false", "FALSE", "Off", "oFF", "local", "LOCAL", "Local"}) {
    EXPECT_TRUE(prof::forward_mode_is_off(off)) << off;
  }
  for (const char* on : {"auto", "1", "on", "true", "no", "", " off", "off ", "locale", "00"}) {
    EXPECT_FALSE(prof::forward_mode_is_off(on)) << on;
  }
}

TEST(ProfilingConsumer, DefaultSettings) {
  EXPECT_EQ(prof::default_owner_module(), "libonnxruntime_brelanai_ep.so");
  if (std::getenv("WESK_PROFILING_OWNER_MODULE") || std::getenv("WESK_PROFILING_FORWARD_MODE")) {
    GTEST_SKIP() << "skipped: the profiling settings are set in this environment";
  }
  EXPECT_EQ(prof::profiling_owner_module(), "libonnxruntime_brelanai_ep.so");
  EXPECT_FALSE(prof::profiling_forwarding_disabled());
}

TEST(ProfilingConsumer, ConsumerModuleIsTheProgramHoldingTheCode) {
  EXPECT_EQ(prof::consumer_module_name(), program_module_name());
}

TEST(ProfilingConsumer, LocalTable) {
  const brelanai_profiling_api& local = prof::local_profiling_table();
  EXPECT_EQ(local.version, 2u);
  EXPECT_EQ(local.size, 56u);
  EXPECT_EQ(local.is_enabled(), 0);
  EXPECT_TRUE(local.set_enabled && local.register_subgraph_mapping && local.record_event && local.record_layers &&
              local.record_metadata);
}

TEST(ProfilingConsumer, ResolutionStepsAndTheirReasons) {
  // Looking for a module that is not loaded does not load it.
  const std::string reject_name = "libnimort_test_profiling_provider_reject.so";
  EXPECT_EQ(prof::resolve_profiling_provider(false, reject_name).reason, "provider module is not loaded");
  EXPECT_FALSE(DynLib::open_loaded(reject_name).valid());

  TestProvider valid(NIMORT_TEST_PROVIDER);
  const char* broken[] = {NIMORT_TEST_PROVIDER_V3, NIMORT_TEST_PROVIDER_SIZE48, NIMORT_TEST_PROVIDER_NULL_ENTRY,
                          NIMORT_TEST_PROVIDER_REJECT};
  for (const char* path : broken) EXPECT_TRUE(DynLib::open(path).valid()) << path;

  struct Case {
    bool disabled;
    std::string owner;
    const char* reason;
  };
  const Case cases[] = {
      {true, kProviderSoname, "forwarding is disabled"},
      {false, "libnimort_no_such_provider.so", "provider module is not loaded"},
      {false, "libdorv_coreutil.so", "provider resolver symbol is missing"},
      {false, reject_name, "provider resolver rejected access API version"},
      {false, "libnimort_test_profiling_provider_v3.so", "provider access table is invalid"},
      {false, "libnimort_test_profiling_provider_size48.so", "provider access table is invalid"},
      {false, "libnimort_test_profiling_provider_null_entry.so", "provider access table is invalid"},
  };
  for (const Case& c : cases) {
    prof::ProviderResolution found = prof::resolve_profiling_provider(c.disabled, c.owner);
    EXPECT_EQ(found.table, nullptr) << c.owner;
    EXPECT_EQ(found.reason, c.reason) << c.owner;
    EXPECT_FALSE(found.module.valid()) << c.owner;
  }

  // By soname and by path; the resolver is asked for version 2.
  for (const std::string& owner : {std::string(kProviderSoname), std::string(NIMORT_TEST_PROVIDER)}) {
    valid.clear();
    prof::ProviderResolution found = prof::resolve_profiling_provider(false, owner);
    ASSERT_NE(found.table, nullptr) << owner << ": " << found.reason;
    EXPECT_EQ(found.reason, "");
    EXPECT_EQ(found.table->version, 2u);
    EXPECT_TRUE(found.module.valid());
    EXPECT_EQ(valid.log(), std::string("resolve 2\n"));
    found.module.close();
  }
}

// ---------------------------------------------------------------- forwarding off

// WESK_PROFILING_FORWARD_MODE is an off text; the owner is the test provider, loaded.
TEST(EnvProfilingLocal, ForwardingOffStaysLocal) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_profiling_local_.*");
  TestProvider provider(NIMORT_TEST_PROVIDER);
  GlogCapture glog;
  make_every_call();
  make_every_call();
  EXPECT_FALSE(prof::is_enabled());
  EXPECT_EQ(prof::current_profiling_table(), &prof::local_profiling_table());
  EXPECT_EQ(provider.log(), std::string());  // not even asked
  EXPECT_EQ(glog.at(google::GLOG_WARNING),
            std::vector<std::string>{warning_for(kProviderSoname, "forwarding is disabled")});
}

// ---------------------------------------------------------------- a provider loaded later

// The owner is the test provider, not loaded when the test starts.
TEST(EnvProfilingLate, DroppedWithOneWarningThenBound) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_profiling_late");
  GlogCapture glog;
  make_every_call();
  make_every_call();
  EXPECT_FALSE(prof::is_enabled());
  EXPECT_EQ(prof::forward::is_enabled(), 0);
  EXPECT_EQ(prof::current_profiling_table(), &prof::local_profiling_table());
  EXPECT_EQ(glog.at(google::GLOG_WARNING),
            std::vector<std::string>{warning_for(kProviderSoname, "provider module is not loaded")});
  EXPECT_FALSE(DynLib::open_loaded(kProviderSoname).valid()) << "the look-ups loaded the provider";

  TestProvider provider(NIMORT_TEST_PROVIDER);
  const int64_t start_ns = 5'000'999;
  prof::record_event_with_ids(0, "NIMO_EXECUTE_HW", 42, &start_ns, "us", "sg0", 0x1234, 2, 0);
  // Profiling is off at the provider: the record is not stamped.
  EXPECT_EQ(provider.take_log(), "resolve 2\nis_enabled\nrecord_event 0 NIMO_EXECUTE_HW 42 0 us 0 0 sg0 0x1234 2 0\n");
  EXPECT_NE(prof::current_profiling_table(), &prof::local_profiling_table());

  provider.answer_enabled(1);
  prof::record_event(3, "STEP", 7, &start_ns, "ms", "", 0);
  char stamped[256];
  std::snprintf(stamped, sizeof(stamped), "is_enabled\nrecord_event 3 STEP 7 5000 ms %u %u  (nil) -1 -1\n",
                static_cast<unsigned>(getpid()), static_cast<unsigned>(gettid()));
  EXPECT_EQ(provider.take_log(), stamped);

  // Remembered: the provider is not asked again.
  provider.answer_enabled(0);
  EXPECT_TRUE(prof::is_enabled());
  prof::record_subgraph_ids("sg0", 4, -5, 6);
  prof::record_subgraph_strings("sg0", 4, "first", "second");
  prof::register_subgraph_mapping("sg0", reinterpret_cast<void*>(0x10), nullptr);
  EXPECT_EQ(prof::forward::is_enabled(), 0);  // the forwarding function asks each time
  EXPECT_EQ(provider.take_log(),
            "record_layers sg0 4 -5 6\nrecord_metadata sg0 4 first second\n"
            "register_subgraph_mapping sg0 0x10 (null)\nis_enabled\n");
  EXPECT_EQ(glog.at(google::GLOG_WARNING).size(), 1u);
}

// ---------------------------------------------------------------- the runtime as provider

using EventsFn = const char* (*)();
using LayersFn = const char* (*)();
using MetadataFn = const char* (*)(const char*, int);
using MappingFn = void* (*)(const char*, const char**);

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(text.substr(start, end - start));
  }
  return out;
}

// The owner is libbrelan-ai-runtime.so, loaded with the probe that reads its store.
TEST(EnvProfilingOwnerRuntime, RecordsReachTheRuntimesStore) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_profiling_runtime");
  GlogCapture glog;
  DynLib probe = DynLib::open(NIMORT_TEST_RUNTIME_PROBE);
  ASSERT_TRUE(probe.valid()) << platform::os::last_dynlib_error();
  const auto events = probe.function<EventsFn>("runtime_probe_events");
  const auto layers = probe.function<LayersFn>("runtime_probe_layers");
  const auto metadata = probe.function<MetadataFn>("runtime_probe_metadata");
  const auto mapping = probe.function<MappingFn>("runtime_probe_mapping");
  ASSERT_TRUE(events && layers && metadata && mapping);

  DynLib runtime = DynLib::open_loaded("libbrelan-ai-runtime.so");
  ASSERT_TRUE(runtime.valid());
  const auto resolve = runtime.function<const brelanai_profiling_api* (*)(int)>("brelanai_profiling_resolve_api");
  ASSERT_NE(resolve, nullptr);
  EXPECT_EQ(prof::current_profiling_table(), resolve(2));

  const int64_t start_ns = 9'000'000;
  prof::record_event_with_ids(1, "NIMO_EXECUTE_HW", 42, &start_ns, "us", "sg_rt", 0x40, 2, 0);
  prof::record_event(0, "NIMO_INPUT_TRANSFORMS", 5, nullptr, "us", "", 0);
  EXPECT_EQ(lines_of(events()), (std::vector<std::string>{"1|NIMO_EXECUTE_HW|42|0|us|0|0|sg_rt|64|2|0",
                                                          "0|NIMO_INPUT_TRANSFORMS|5|0|us|0|0||0|-1|-1"}));
  prof::record_subgraph_ids("sg_rt", 3, 10, -20);
  EXPECT_NE(std::string(layers()).find("\"sg_rt\":{\"layer_3\":[10,-20]}"), std::string::npos) << layers();
  prof::record_subgraph_strings("sg_rt", 3, "conv", "relu");
  EXPECT_EQ(std::string(metadata("sg_rt", 3)), "conv|relu");
  prof::register_subgraph_mapping("sg_rt", reinterpret_cast<void*>(0x50), "/tmp/ts_rt.json");
  const char* path = nullptr;
  EXPECT_EQ(mapping("sg_rt", &path), reinterpret_cast<void*>(0x50));
  EXPECT_EQ(std::string(path), "/tmp/ts_rt.json");
  EXPECT_FALSE(prof::is_enabled());
  EXPECT_TRUE(glog.at(google::GLOG_WARNING).empty());
  runtime.close();
}

}  // namespace
