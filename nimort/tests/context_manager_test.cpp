// The context manager: the context table and its limit, DORV contexts shared per context
// id and kupabin image on the emulated device, the retry of a failed creation, and the
// CPU and x86 simulator kinds of getContextForBackend.

#include "backend/context_manager.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "backend/cpu/cpu_context.h"
#include "backend/device_store.h"
#include "backend/dorv/dorv_context.h"
#include "brelan_test/env_suite.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"
#include "support/backend_fakes.h"
#include "support/log_capture.h"

namespace {

using namespace nimort;
using nimort::testing::FakeContext;
using nimort::testing::LogCapture;
using nimort::testing::thrown_message;
using nimort::testing::thrown_text;
constexpr auto kTrace = spdlog::level::trace;
constexpr auto kDebug = spdlog::level::debug;
constexpr auto kWarn = spdlog::level::warn;
constexpr auto kError = spdlog::level::err;

// Serialises a container with one kernel of the given name and copies the chars into the uint8_t
// vector that get_kupabin_context takes. Two calls with the same name must give equal bytes, since
// the sharing test looks a context up with a separately built image.
std::vector<uint8_t> kupabin_image(const std::string& kernel) {
  const std::vector<char> image = dorv::format::write_kupabin({{}, {{kernel, 3}}, {}});
  return std::vector<uint8_t>(image.begin(), image.end());
}

// Counts the hw_context creations recorded by the emulated device, so a request answered from the
// store leaves the number unchanged.
size_t hw_contexts_made() { return dorv::testing::calls("hw_context", "create").size(); }

// Each test starts on a fresh emulated device and leaves one behind.
class DorvContexts : public ::testing::Test {
 protected:
  void SetUp() override { dorv::testing::reset(); }
  void TearDown() override { dorv::testing::reset(); }
};

TEST(ContextKeyHash, FnvOfTheIdCombinedWithTheImageKey) {
  // Worked by hand from the definition.
  EXPECT_EQ(ContextKeyHash{}(ContextKey{0x01020304u, {}}), 0xa2c114ff60148f85ull);
  // Same id as the case above but with a three-byte image: the image bytes change the hash, so
  // plain and image-backed contexts of one id are told apart.
  EXPECT_EQ(ContextKeyHash{}(ContextKey{0x01020304u, {1, 2, 3}}), 0xe5167416a3b4f964ull);
  EXPECT_EQ(ContextKeyHash{}(ContextKey{0, {}}), 0xa8c7f832281a39c5ull);
  EXPECT_EQ((ContextKey{1, {2}}), (ContextKey{1, {2}}));
  // A trailing zero byte is enough to make two images different, because the length counts as well
  // as the content.
  EXPECT_NE((ContextKey{1, {2}}), (ContextKey{1, {2, 0}}));
  EXPECT_NE((ContextKey{1, {}}), (ContextKey{2, {}}));
}

TEST(ContextManager, RegistrationLookupAndStaleEntries) {
  ContextManager table;
  auto first = std::make_shared<FakeContext>(DeviceKind::CPU);
  auto second = std::make_shared<FakeContext>(DeviceKind::CPU);
  LogCapture logs;
  EXPECT_TRUE(table.register_context("a", first, 4));
  EXPECT_TRUE(logs.has(kDebug, "Registering context, id: 4 (name: a)"));
  // A taken id is refused with a warning and the first context stays in place; the look-up below
  // still returns first.
  EXPECT_FALSE(table.register_context("b", second, 4));
  EXPECT_TRUE(logs.has(kWarn, "Context already registered, id: 4 (name: b)"));
  // The name is only used in log texts. The entry registered as "a" is found under "x" because the
  // id alone decides.
  EXPECT_EQ(table.get_context("x", 4), first);
  EXPECT_TRUE(logs.has(kTrace, "Context found in cache, id: 4"));
  EXPECT_EQ(table.get_context("y", 5), nullptr);
  EXPECT_TRUE(logs.has(kTrace, "Context not found and no factory available, id: 5 (name: y)"));

  // The temporary pointer is gone after this statement, which leaves the table as the only owner
  // of the context. That is what makes id 9 stale.
  table.register_context("stale", std::make_shared<FakeContext>(DeviceKind::CPU), 9);
  // A null entry has no owner at all and does not count as stale: it survives the cleanings below,
  // even after first has been released.
  table.register_context("empty", nullptr, 2);
  logs.clear();
  EXPECT_TRUE(table.clean_stale_contexts());
  EXPECT_EQ(logs.at(kDebug), std::vector<std::string>{"Removing stale context, id: 9"});
  EXPECT_EQ(table.size(), 2u);  // the held one and the empty one stay
  // The result tells whether something was removed. Here id 4 is still held by the test and id 2
  // is empty, so nothing is.
  EXPECT_FALSE(table.clean_stale_contexts());
  first.reset();
  EXPECT_TRUE(table.clean_stale_contexts());
  EXPECT_FALSE(table.contains(4));
  EXPECT_TRUE(table.contains(2));
}

TEST(ContextManager, LimitCleansStaleEntriesButAlwaysAdds) {
  ContextManager table;
  std::vector<std::shared_ptr<IContext>> held;
  // Fills the table with 128 entries while held keeps a second owner for each of them, so none is
  // stale when the next registration arrives.
  for (uint32_t id = 0; id < 128; ++id) {
    held.push_back(std::make_shared<FakeContext>(DeviceKind::CPU));
    table.register_context("c", held.back(), id);
  }
  LogCapture logs;
  held.push_back(std::make_shared<FakeContext>(DeviceKind::CPU));
  // The limit is a trigger for cleaning and not a hard cap: with nothing to remove, the table
  // grows to 129 and the registration still succeeds.
  EXPECT_TRUE(table.register_context("c", held.back(), 500));
  EXPECT_TRUE(logs.has(kWarn, "Maximum number of contexts hit, cleaning stale contexts"));
  EXPECT_EQ(table.size(), 129u);  // everything is used elsewhere: nothing removed

  held.erase(held.begin(), held.begin() + 3);  // ids 0, 1 and 2 become stale
  EXPECT_TRUE(table.register_context("c", std::make_shared<FakeContext>(DeviceKind::CPU), 501));
  // The 129 entries lose the three stale ones, which leaves 126, and the addition of id 501 makes
  // 127.
  EXPECT_EQ(table.size(), 127u);
  EXPECT_FALSE(table.contains(1));
  EXPECT_TRUE(table.contains(501));  // the new one is only held by the table, and added
}

TEST(ContextForBackend, CpuContextsPerIdIn129thRegistration) {
  // This table is shared by the whole process, so the test cannot assume that it is empty. It
  // measures against the number of entries still in use and checks at the end that the same number
  // is left.
  ContextManager& table = cpu_context_table();
  table.clean_stale_contexts();  // what earlier tests left behind
  const size_t base = table.size();
  std::vector<std::shared_ptr<IContext>> held;
  // Each unused id adds one entry, so the loop stops at 128 whatever the starting size. With a
  // base of 3, for example, it makes 125 contexts, which is what the check on held.size() expects.
  for (uint32_t id = 70000; table.size() < 128; ++id) {
    held.push_back(getContextForBackend(BackendKind::CPU, "cpu", id, {}, 0));
  }
  LogCapture logs;
  std::shared_ptr<IContext> extra = getContextForBackend(BackendKind::CPU, "cpu", 80000, {}, 0);
  EXPECT_TRUE(logs.has(kWarn, "Maximum number of contexts hit, cleaning stale contexts"));
  EXPECT_EQ(table.size(), 129u);
  EXPECT_EQ(held.size(), 128u - base);

  // Asking again for a known id returns the stored context, whatever library name is passed.
  EXPECT_EQ(getContextForBackend(BackendKind::CPU, "other name", 80000, {}, 0), extra);
  EXPECT_NE(std::dynamic_pointer_cast<CpuContext>(extra), nullptr);
  EXPECT_EQ(extra->device(), acquireDevice(BackendKind::CPU, 0));
  // The device index must agree with the one the context was made on. Id 80000 lives on cpu:0, so
  // a request for index 1 throws instead of handing back a context on another device.
  EXPECT_EQ(thrown_message([] { getContextForBackend(BackendKind::CPU, "cpu", 80000, {}, 1); }),
            "context_id 80000 is bound to device 'cpu:0', requested device 'cpu:1'");

  // Both held and extra have to be released before the cleaning. A context that still had an owner
  // outside the table would stay, and the size would not return to base.
  held.clear();
  extra.reset();
  EXPECT_TRUE(table.clean_stale_contexts());
  EXPECT_EQ(table.size(), base);
}

TEST(ContextForBackend, KindsThatAreNotBuiltLogAndGiveNothing) {
  // The kinds are plain numbers cast to the enumeration, which lets the cases include values that
  // the factory does not know. Those give a null context and an error in the log, not an
  // exception.
  const std::pair<uint32_t, const char*> cases[] = {
      {2, "CORVEL backend not built (NIMORT_ENABLE_CORVEL_BACKEND=OFF)"},
      {3, "QTESIM backend not built on this platform"},
      {5, "TVG backend not built (NIMORT_ENABLE_TVG_BACKEND=OFF)"},
      {6, "Unknown backend kind"},
      {0xFFFFFFFFu, "Unknown backend kind"},
  };
  for (const auto& [kind, text] : cases) {
    LogCapture logs;
    EXPECT_EQ(getContextForBackend(static_cast<BackendKind>(kind), "lib", 1, {}, 0), nullptr);
    // Compares the complete list of errors, so one request must log its text once and nothing else
    // at that level.
    EXPECT_EQ(logs.at(kError), std::vector<std::string>{text}) << kind;
  }
}

TEST_F(DorvContexts, OneContextPerIdWhileItLives) {
  // Index 1 is asked for further down, so the emulated machine has to offer two devices.
  dorv::testing::set_device_count(2);
  LogCapture logs;
  std::shared_ptr<IContext> first = getContextForBackend(BackendKind::DORV, "lib_a", 11, {{"gops", 5}}, 0);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(logs.has(kTrace, "Getting DORV context, context_id = 11 (lib_name: lib_a)"));
  EXPECT_TRUE(logs.has(kTrace, "DORV context not found in cache, creating new one"));
  EXPECT_EQ(logs.count(kTrace, "Current cache size: "), 1u);
  // Another library name and other qos: the same context.
  logs.clear();
  EXPECT_EQ(getContextForBackend(BackendKind::DORV, "lib_b", 11, {}, 0), first);
  EXPECT_EQ(logs.count(kTrace, "creating new one"), 0u);
  EXPECT_EQ(hw_contexts_made(), 1u);
  // The qos of the request that creates the context is the one that counts. The second request
  // passed none, and the single recorded creation still shows gops 5.
  ASSERT_EQ(dorv::testing::calls("hw_context", "create")[0].qos, (dorv::qos_type{{"gops", 5}}));

  EXPECT_EQ(thrown_message([] { getContextForBackend(BackendKind::DORV, "lib_a", 11, {}, 1); }),
            "context_id 11 is bound to device 'dorv:0', requested device 'dorv:1'");
  std::shared_ptr<IContext> on_one = getContextForBackend(BackendKind::DORV, "lib_a", 12, {}, 1);
  EXPECT_NE(on_one, first);
  EXPECT_EQ(on_one->device()->name(), "dorv:1");

  // The id is kept for the comparison because a new object may be placed at the address of a
  // released one, which would make a pointer comparison unreliable.
  const uint64_t old_id = dorv::testing::id_of(*first->hw_context());
  // Unlike the CPU table, this store does not keep its contexts alive. Once the last outside
  // reference is dropped, the next request for id 11 builds a new context without any cleaning
  // call.
  first.reset();
  std::shared_ptr<IContext> fresh = getContextForBackend(BackendKind::DORV, "lib_a", 11, {}, 0);
  EXPECT_NE(dorv::testing::id_of(*fresh->hw_context()), old_id);
  // The three creations are the first context of id 11, the one of id 12 and the renewed one of id
  // 11. The refused request for dorv:1 made none.
  EXPECT_EQ(hw_contexts_made(), 3u);
}

TEST_F(DorvContexts, KupabinContextsByIdAndImage) {
  std::shared_ptr<IDevice> device = acquireDevice(BackendKind::DORV, 0);
  DORVContextManager& manager = DORVContextManager::instance();
  EXPECT_EQ(thrown_message([&] { manager.get_kupabin_context("kb", {}, 20, {}, device); }),
            "DORVContextManager::get_kupabin_context - empty kupabin image (lib_name: kb)");
  // The empty image is refused before anything is registered with the device.
  EXPECT_TRUE(dorv::testing::calls("device", "register_kupabin").empty());

  LogCapture logs;
  std::shared_ptr<IContext> from_image = manager.get_kupabin_context("kb", kupabin_image("vadd"), 20, {}, device);
  EXPECT_TRUE(logs.has(kTrace, "Getting kupabin-backed DORV context, context_id = 20 (lib_name: kb)"));
  EXPECT_TRUE(logs.has(kTrace, "kupabin-backed DORV context not found in cache, creating one"));
  // Equal image bytes from another vector share; the plain context of the id is another.
  EXPECT_EQ(manager.get_kupabin_context("kb2", kupabin_image("vadd"), 20, {}, device), from_image);
  // Id 20 ends up naming three separate contexts: one for the vadd image, one without an image and
  // one for the vmul image. The id and the image bytes together form the key.
  std::shared_ptr<IContext> plain = manager.get_context("kb", 20, {}, device);
  EXPECT_NE(plain, from_image);
  EXPECT_NE(manager.get_kupabin_context("kb", kupabin_image("vmul"), 20, {}, device), from_image);
  EXPECT_EQ(dorv::testing::kernel_names(*from_image->hw_context()), std::vector<std::string>{"vadd"});
}

TEST_F(DorvContexts, FailedCreationIsRetriedOnce) {
  std::shared_ptr<IDevice> device = acquireDevice(BackendKind::DORV, 0);
  DORVContextManager& manager = DORVContextManager::instance();
  {
    LogCapture logs;
    // The last argument says how many times the fault strikes. With 1 the first attempt fails and
    // the retry succeeds; with 2, as in the next block, the retry fails as well.
    dorv::testing::inject_failure(dorv::testing::fault::kupabin_parse, "container damaged", 1);
    std::shared_ptr<IContext> context = manager.get_kupabin_context("kb", kupabin_image("vadd"), 30, {}, device);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(logs.at(kWarn),
              std::vector<std::string>{"Retrying dorv context creation and cleanup: container damaged"});
    EXPECT_EQ(dorv::testing::kernel_names(*context->hw_context()), std::vector<std::string>{"vadd"});
  }
  {
    LogCapture logs;
    dorv::testing::inject_failure(dorv::testing::fault::kupabin_parse, "container damaged", 2);
    EXPECT_EQ(thrown_text([&] { manager.get_kupabin_context("kb", kupabin_image("vsub"), 31, {}, device); }),
              "container damaged");
    // Two attempts failed but there is one warning, because only the first failure leads to a
    // retry. The second goes straight to the caller.
    EXPECT_EQ(logs.count(kWarn, "Retrying dorv context creation and cleanup"), 1u);
    // Nothing was published: the next request builds anew.
    EXPECT_NE(manager.get_kupabin_context("kb", kupabin_image("vsub"), 31, {}, device), nullptr);
  }

  // The second failure is the one that passes; an exception without text is named so.
  int attempts = 0;
  EXPECT_EQ(thrown_text([&] {
              DORVContextManager::create_with_retry([&]() -> std::shared_ptr<DORVContext> {
                // The counter gives each attempt its own text, so the result shows which of the
                // two exceptions got out.
                throw std::runtime_error(++attempts == 1 ? "first" : "second");
              });
            }),
            "second");
  EXPECT_EQ(attempts, 2);
  LogCapture logs;
  attempts = 0;
  std::shared_ptr<DORVContext> made = DORVContextManager::create_with_retry([&] {
    // An int is not derived from std::exception and has no what() text, hence the "unknown error"
    // wording in the warning expected below.
    if (++attempts == 1) throw 42;
    return std::make_shared<DORVContext>("lib", QosMap{}, device);
  });
  EXPECT_NE(made, nullptr);
  EXPECT_EQ(logs.at(kWarn), std::vector<std::string>{"Retrying dorv context creation and cleanup (unknown error)"});
}

TEST_F(DorvContexts, DeviceOpenFailurePassesThrough) {
  // No retry hides this error: the emulated machine has no device at index 3 after a reset, and
  // the text of the failed opening reaches the caller unchanged.
  EXPECT_EQ(thrown_text([] { getContextForBackend(BackendKind::DORV, "lib", 40, {}, 3); }), "no NPU at device index 3");
}

// NIMORT_DISABLE_WEAKSTORE=1 in this process.
TEST(EnvBackendWeakStoreOff, EveryDorvRequestMakesAContext) {
  // The variable has to be set for the process as a whole, so the test runs only under the named
  // entry and is skipped elsewhere.
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_backend_weakstore_off");
  dorv::testing::reset();
  std::shared_ptr<IContext> first = getContextForBackend(BackendKind::DORV, "lib", 11, {}, 0);
  std::shared_ptr<IContext> second = getContextForBackend(BackendKind::DORV, "lib", 11, {}, 0);
  EXPECT_NE(first, second);
  EXPECT_EQ(hw_contexts_made(), 2u);
  // The CPU table is no weak store: it still shares.
  EXPECT_EQ(getContextForBackend(BackendKind::CPU, "lib", 11, {}, 0),
            getContextForBackend(BackendKind::CPU, "lib", 11, {}, 0));
  // Releases the contexts before the device is reset; as locals they would otherwise live on until
  // after the reset at the end of the test.
  first.reset();
  second.reset();
  dorv::testing::reset();
}

// NIMORT_DISABLE_WEAKSTORE=true in this process: only "1" switches sharing off.
TEST(EnvBackendWeakStoreTrue, DorvContextsStayShared) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("nimort_env_backend_weakstore_true");
  dorv::testing::reset();
  {
    // The inner scope ends the life of this context before the reset that follows it.
    std::shared_ptr<IContext> first = getContextForBackend(BackendKind::DORV, "lib", 11, {}, 0);
    EXPECT_EQ(getContextForBackend(BackendKind::DORV, "lib", 11, {}, 0), first);
    EXPECT_EQ(hw_contexts_made(), 1u);
  }
  dorv::testing::reset();
}

}  // namespace
