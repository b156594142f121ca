/*
 * Exercises how a runner is made from a subgraph, and the table of statically registered libraries
 * behind it. The subgraph's "runner" map gives a library name for a mode; that name becomes a
 * ".dll" key, the key and a symbol name find a factory in the table, and the factory builds the
 * runner. Op plug-ins reach the same table through a policy of open, symbol and close functions,
 * with a cache in front. Table and cache outlive a single test, so a name registered or opened in
 * one test is still there in the next.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "brelan_test/held_at_fork.h"
#include "wesk/runner/runner.h"
#include "wesk/runner/static_plugin.h"
#include "wesk/util/plugin.h"
#include "wesk_test_util.h"

namespace {

using brelan::ai::find_static_symbol;
using brelan::ai::register_static_lib_symbol;
using wesk::Runner;
using wesk::RunnerExt;
using wesk_test::add_node;
using wesk_test::escape_regex;
using LibraryMap = std::map<std::string, std::string>;

// Overrides only what every runner must supply.
class MinimalRunner : public RunnerExt {
 public:
  std::pair<std::uint32_t, int> execute_async(const std::vector<wesk::TensorBuffer*>&,
                                              const std::vector<wesk::TensorBuffer*>&) override {
    return {0, 0};
  }
  int wait(std::uint32_t, int) override { return 0; }
  std::vector<const tarq::Tensor*> get_input_tensors() const override { return {}; }
  std::vector<const tarq::Tensor*> get_output_tensors() const override { return {}; }
  std::vector<wesk::TensorBuffer*> get_inputs() override { return {}; }
  std::vector<wesk::TensorBuffer*> get_outputs() override { return {}; }
  int set_run_attrs(std::unique_ptr<tarq::Attrs>&) override { return 0; }
};

// Derives from Runner and not from RunnerExt, so a dynamic_cast to RunnerExt gives null.
// plain_factory hands it out to reach the check in RunnerExt::create_runner.
class PlainRunner : public Runner {
 public:
  std::pair<std::uint32_t, int> execute_async(const std::vector<wesk::TensorBuffer*>&,
                                              const std::vector<wesk::TensorBuffer*>&) override {
    return {0, 0};
  }
  int wait(std::uint32_t, int) override { return 0; }
  std::vector<const tarq::Tensor*> get_input_tensors() const override { return {}; }
  std::vector<const tarq::Tensor*> get_output_tensors() const override { return {}; }
};

// MinimalRunner leaves these slots alone, so the calls land in the base class. It answers with
// NHWC, zero sizes and null buffer objects, and the void calls accept null arguments.
TEST(RunnerInterfaces, BaseBodiesOfTheExtensionSlots) {
  MinimalRunner runner;
  EXPECT_EQ(runner.get_tensor_format(), Runner::NHWC);
  EXPECT_EQ(static_cast<int>(Runner::NHWC), 0);
  EXPECT_EQ(runner.get_input_buffer_size(), 0u);
  EXPECT_EQ(runner.get_output_buffer_size(), 0u);
  // A real address goes into the pointer calls, so the last check can tell that no base body wrote
  // through it.
  int word = 0;
  EXPECT_EQ(runner.create_input_bo({&word}, {4}), nullptr);
  EXPECT_EQ(runner.create_output_bo({&word}, {4}), nullptr);
  EXPECT_EQ(runner.create_input_sub_bo(nullptr, 4, 0), nullptr);
  EXPECT_EQ(runner.create_output_sub_bo(nullptr, 4, 0), nullptr);
  runner.set_input_ptrs({&word});
  runner.set_output_ptrs({&word});
  runner.sync_bos(nullptr, nullptr);
  runner.sync_bo_from_device(nullptr);
  runner.build_runlist(nullptr, nullptr, 0);
  runner.execute_runlist(0);
  runner.clear_runlists();
  EXPECT_EQ(word, 0);
}

// The input scale is 2^fix_point and the output scale 2^-fix_point: 3 gives 8 and 0.125, -2 gives
// 0.25 and 4. The last three rows sit at the edges of float: 2^128 overflows to infinity while
// 2^-128 is still a subnormal, and 2^-150 rounds to zero.
TEST(RunnerInterfaces, FixPointScales) {
  struct Case {
    int fix_point;
    float input, output;
  } cases[] = {
      {0, 1.0f, 1.0f},
      {3, 8.0f, 0.125f},
      {-2, 0.25f, 4.0f},
      {128, INFINITY, std::ldexp(1.0f, -128)},
      {-150, 0.0f, INFINITY},
      {-140, std::ldexp(1.0f, -140), INFINITY},
  };
  std::vector<std::unique_ptr<tarq::Tensor>> owners;
  std::vector<const tarq::Tensor*> tensors;
  for (const Case& c : cases) {
    auto t = wesk_test::tensor("t", {1}, "XINT8");
    t->set_attr("fix_point", c.fix_point);
    EXPECT_EQ(wesk::get_input_scale(t.get()), c.input) << c.fix_point;
    EXPECT_EQ(wesk::get_output_scale(t.get()), c.output) << c.fix_point;
    // The second argument of to_scale multiplies the exponent: fix_point 3 with 0.5 gives 2^1.5,
    // about 2.83.
    EXPECT_EQ(wesk::to_scale(t.get(), 0.5f), exp2f(c.fix_point * 0.5f)) << c.fix_point;
    // Moving a unique_ptr leaves the tensor where it is, so this raw pointer stays valid as long
    // as owners lives.
    tensors.push_back(t.get());
    owners.push_back(std::move(t));
  }
  // Index 5 is the -140 row. 2^-140 lies below the smallest normal float, 2^-126, so the result
  // must be subnormal and not flushed to zero. The equality check in the loop could miss a flush
  // if both sides were treated as zero.
  EXPECT_GT(wesk::get_input_scale(tensors[5]), 0.0f);
  EXPECT_FALSE(std::isnormal(wesk::get_input_scale(tensors[5])));
  // The vector overloads give one result per tensor in the same order, and an empty list gives an
  // empty list.
  const std::vector<float> inputs = wesk::get_input_scale(tensors);
  ASSERT_EQ(inputs.size(), 6u);
  EXPECT_EQ(inputs[1], 8.0f);
  EXPECT_EQ(wesk::get_output_scale(tensors)[1], 0.125f);
  EXPECT_TRUE(wesk::get_input_scale(std::vector<const tarq::Tensor*>{}).empty());
  // The attribute has to hold an int. A float is another type even with a whole value, and one
  // such tensor makes the call for the whole vector throw.
  owners[0]->set_attr("fix_point", 1.0f);
  EXPECT_THROW(wesk::get_input_scale(tensors), std::bad_any_cast);
}

TEST(RunnerInterfaces, VectorUtilities) {
  std::vector<std::unique_ptr<int>> owners;
  owners.push_back(std::make_unique<int>(1));
  owners.push_back(nullptr);
  // A null owner keeps its place as a null pointer, so indexes in raw match those in owners, which
  // goes on owning the objects.
  const std::vector<int*> raw = brelan::ai::vector_unique_ptr_get(owners);
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0], owners[0].get());
  EXPECT_EQ(raw[1], nullptr);
  EXPECT_TRUE(brelan::ai::vector_unique_ptr_get(std::vector<std::unique_ptr<int>>{}).empty());
  // The element type of the result follows the function, so ints times 2.5 come back as doubles
  // and are not truncated.
  EXPECT_EQ(brelan::ai::vec_map(std::vector<int>{1, 2, 3}, [](int v) { return v * 2.5; }),
            (std::vector<double>{2.5, 5.0, 7.5}));
}

// A leading "lib" and a trailing ".so" are dropped if something is left over, then ".dll" is
// appended. "lib.so" loses "lib" first; the ".so" that remains is now the whole name and stays,
// giving ".so.dll". A ".dll" already there is not recognised, so "graph-engine.dll" gets a second
// one, and "LIBx.so" shows that the prefix match is case-sensitive.
TEST(StaticPluginTable, LibraryKeys) {
  const std::pair<const char*, const char*> cases[] = {
      {"wesk-cpu-runner", "wesk-cpu-runner.dll"},     {"libwesk-cpu-runner", "wesk-cpu-runner.dll"},
      {"wesk-cpu-runner.so", "wesk-cpu-runner.dll"},  {"libwesk-cpu-runner.so", "wesk-cpu-runner.dll"},
      {"libgraph-engine.so", "graph-engine.dll"},     {"graph-engine.dll", "graph-engine.dll.dll"},
      {"lib", "lib.dll"},                             {"lib.so", ".so.dll"},
      {".so", ".so.dll"},                             {"a.so", "a.dll"},
      {"", ".dll"},                                   {"LIBx.so", "LIBx.dll"},
  };
  for (const auto& [name, key] : cases) EXPECT_EQ(wesk::static_lib_name(name), key) << name;
}

TEST(StaticPluginTable, RegistrationAndDiagnostics) {
  int first = 0, second = 0;
  register_static_lib_symbol("wt-table.dll", "fn", &first);
  // Registering the same library and symbol again replaces the earlier address.
  register_static_lib_symbol("wt-table.dll", "fn", &second);
  EXPECT_EQ(find_static_symbol("wt-table.dll", "fn"), &second);
  // register_static_symbol takes the bare name and reaches the same entry for which
  // register_static_lib_symbol needs the finished ".dll" key.
  brelan::ai::register_static_symbol("wt-table", "other", &first);
  EXPECT_EQ(find_static_symbol("wt-table.dll", "other"), &first);
  EXPECT_EQ(find_static_symbol("wesk-dummy-runner.dll", "create_runner_with_attrs") != nullptr, true);

  // A failed lookup returns null and explains itself on stderr. The libraries listed depend on
  // what has been registered in the process so far, so the test looks for single entries and not
  // for the complete text.
  testing::internal::CaptureStderr();
  EXPECT_EQ(find_static_symbol("nolib.dll", "fn"), nullptr);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("cannot find lib:nolib.dll\nvalid libs are: \n  libs=")) << err;
  EXPECT_NE(err.find("  libs=wesk-dummy-runner.dll"), std::string::npos) << err;
  EXPECT_NE(err.find("  libs=wt-table.dll"), std::string::npos) << err;
  EXPECT_FALSE(err.ends_with("\n"));

  testing::internal::CaptureStderr();
  EXPECT_EQ(find_static_symbol("wesk-dummy-runner.dll", "create_runner"), nullptr);
  err = testing::internal::GetCapturedStderr();
  // The full text can be compared because this library has a single symbol. Registering a second
  // one under wesk-dummy-runner.dll would change this message and the one expected in FatalChecks.
  EXPECT_EQ(err, "cannot find symbol create_runner in wesk-dummy-runner.dll\nvalid symbols are: \n"
                 "  symbols=create_runner_with_attrs");

  // Opening does not look in the table: nothing here registers "x.dll", yet it yields a handle, a
  // string holding the name. An unknown library shows up at the symbol lookup instead. Closing
  // accepts null as well as a handle.
  std::string* handle = brelan::ai::static_plugin_open("x.dll", 7);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(*handle, "x.dll");
  EXPECT_EQ(brelan::ai::static_plugin_error(handle), "N/A");
  brelan::ai::static_plugin_close(handle);
  brelan::ai::static_plugin_close(nullptr);
}

TEST(StaticPluginTable, ReservedSymbolsPinTheBuiltInRunners) {
  // RTLD_DEFAULT searches the symbols the dynamic linker can see, so reserved_symbols has to be
  // exported and not merely linked in.
  auto* reserved = static_cast<const void* const*>(dlsym(RTLD_DEFAULT, "reserved_symbols"));
  ASSERT_NE(reserved, nullptr);
  EXPECT_NE(reserved[0], nullptr);
  EXPECT_NE(reserved[1], nullptr);
  EXPECT_NE(reserved[2], nullptr);
  EXPECT_NE(reserved[0], reserved[1]);
  EXPECT_NE(reserved[0], reserved[2]);
  EXPECT_NE(reserved[1], reserved[2]);
  // Finding the factory shows that the CPU runner's registration ran in this program, although no
  // test registers it.
  EXPECT_NE(find_static_symbol("wesk-cpu-runner.dll", "create_runner_with_attrs"), nullptr);
}

// A subgraph "sg" holding "mid" (fed by "in_b" and "in_a" from outside) and its two
// consumers "out_z" and "out_y".
class RunnerCreation : public ::testing::Test {
 protected:
  void SetUp() override {
    // Inputs and outputs are created in reverse alphabetical order, so a list sorted by name can
    // be told from one in creation order.
    tarq::Op* in_b = add_node(g.get(), "in_b", {4, 224, 224, 3});
    tarq::Op* in_a = add_node(g.get(), "in_a", {2, 8});
    tarq::Op* mid = add_node(g.get(), "mid", {2, 8}, {in_b, in_a});
    tarq::Op* out_z = add_node(g.get(), "out_z", {3, 5}, {mid});
    tarq::Op* out_y = add_node(g.get(), "out_y", {3, 6}, {mid}, "wt_node", "INT16");
    tarq::Subgraph* root = g->get_root_subgraph();
    root->create_children();
    // The three ops become one child of the root, while in_b and in_a stay in children of their
    // own. Their tensors therefore cross the border of sg and count as its inputs.
    sg = root->merge_children({g->get_leaf_subgraph(mid), g->get_leaf_subgraph(out_z), g->get_leaf_subgraph(out_y)});
    sg->set_name("sg");
    // "run" is the mode used when the attributes name none. The library is given in file form and
    // resolves to the key "wesk-dummy-runner.dll".
    sg->set_attr("runner", LibraryMap{{"run", "libwesk-dummy-runner.so"}});
  }

  std::unique_ptr<tarq::Graph> g = tarq::Graph::create("g");
  tarq::Subgraph* sg = nullptr;
};
using RunnerCreationDeathTest = RunnerCreation;

std::vector<std::string> names(const std::vector<const tarq::Tensor*>& tensors) {
  std::vector<std::string> out;
  for (const tarq::Tensor* t : tensors) out.push_back(t->get_name());
  return out;
}

TEST_F(RunnerCreation, DummyRunnerRunsEndToEnd) {
  std::unique_ptr<Runner> runner = Runner::create_runner_with_attrs(sg, nullptr);
  ASSERT_NE(runner, nullptr);
  // Both lists come back sorted by tensor name, and get_inputs and get_outputs follow the same
  // order.
  EXPECT_EQ(names(runner->get_input_tensors()), (std::vector<std::string>{"in_a", "in_b"}));
  EXPECT_EQ(names(runner->get_output_tensors()), (std::vector<std::string>{"out_y", "out_z"}));
  auto* ext = dynamic_cast<RunnerExt*>(runner.get());
  ASSERT_NE(ext, nullptr);
  const std::vector<wesk::TensorBuffer*> inputs = ext->get_inputs();
  const std::vector<wesk::TensorBuffer*> outputs = ext->get_outputs();
  ASSERT_EQ(inputs.size(), 2u);
  ASSERT_EQ(outputs.size(), 2u);
  EXPECT_EQ(inputs[1]->get_tensor(), runner->get_input_tensors()[1]);
  // The size leaves out the first dimension. For in_b that is 224 * 224 * 3 floats of 4 bytes,
  // 602112; for out_y of shape {3, 6} in INT16 it is 6 * 2 = 12 and not 36.
  EXPECT_EQ(inputs[1]->data({}).second, 224u * 224 * 3 * 4);
  EXPECT_EQ(outputs[0]->data({}).second, 6u * 2);
  // The first half of the pair is the job id that wait takes.
  const auto job = runner->execute_async(inputs, outputs);
  EXPECT_EQ(job, (std::pair<std::uint32_t, int>{0, 0}));
  EXPECT_EQ(runner->wait(job.first, 0), 0);
  EXPECT_EQ(runner->get_tensor_format(), Runner::NHWC);

  // RunnerExt::create_runner goes by the same subgraph settings but does the cast itself, so the
  // caller gets the buffer methods directly.
  std::unique_ptr<RunnerExt> direct = RunnerExt::create_runner(sg, nullptr);
  ASSERT_NE(direct, nullptr);
  EXPECT_EQ(direct->get_inputs().size(), 2u);
}

TEST_F(RunnerCreation, ModeLibraryOverrideAndInterception) {
  // Only the "debug" entry names a registered library. Falling back to "run" would abort the test,
  // so a runner at all proves that the mode was used.
  sg->set_attr("runner", LibraryMap{{"run", "not-registered"}, {"debug", "wesk-dummy-runner"}});
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("mode", std::string("debug"));
  EXPECT_NE(Runner::create_runner_with_attrs(sg, attrs.get()), nullptr);

  // "lib" maps the subgraph's device to another library.
  sg->set_attr("device", std::string("KVU"));
  auto lib_attrs = tarq::Attrs::create();
  // The subgraph's own "run" entry still names an unregistered library, so success here has to
  // come from the override for KVU.
  lib_attrs->set_attr("lib", LibraryMap{{"KVU", "wesk-dummy-runner.so"}});
  EXPECT_NE(Runner::create_runner_with_attrs(sg, lib_attrs.get()), nullptr);

  // A map without the device keeps the subgraph's library.
  sg->set_attr("runner", LibraryMap{{"run", "wesk-dummy-runner"}});
  // Now the roles are reversed: taking the CPU entry for a KVU subgraph would abort.
  lib_attrs->set_attr("lib", LibraryMap{{"CPU", "not-registered"}});
  EXPECT_NE(Runner::create_runner_with_attrs(sg, lib_attrs.get()), nullptr);

  // Being static, the counter can be used by the lambda without a capture. A lambda with captures
  // would not convert to the plain function pointer that is registered.
  static std::atomic<int> intercepted{0};
  using Factory = Runner* (*)(const tarq::Subgraph*, tarq::Attrs*);
  // An interceptor is looked up under the same symbol name as a factory but takes the real factory
  // as an extra first argument, and decides itself whether to call it. The table stores void*, so
  // the compiler cannot catch a signature that differs from what the caller expects.
  Runner* (*interceptor)(Factory, const tarq::Subgraph*, tarq::Attrs*) = [](Factory main, const tarq::Subgraph* s,
                                                                            tarq::Attrs* a) -> Runner* {
    ++intercepted;
    return main(s, a);
  };
  register_static_lib_symbol("wt-interceptor.dll", "create_runner_with_attrs", reinterpret_cast<void*>(interceptor));
  auto i_attrs = tarq::Attrs::create();
  i_attrs->set_attr("interception", std::string("libwt-interceptor.so"));
  auto runner = Runner::create_runner_with_attrs(sg, i_attrs.get());
  EXPECT_NE(runner, nullptr);
  EXPECT_EQ(intercepted.load(), 1);
  // The two inputs of sg show that the runner came from the dummy library, through the call to
  // main.
  EXPECT_EQ(runner->get_input_tensors().size(), 2u);
}

// A value of the wrong type throws, unlike a missing "runner" attribute or mode, which ends the
// process in FatalChecks.
TEST_F(RunnerCreation, AttributeValuesOfAnotherType) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("mode", 1);
  EXPECT_THROW(Runner::create_runner_with_attrs(sg, attrs.get()), std::bad_any_cast);
  sg->set_attr("runner", std::string("wesk-dummy-runner"));
  EXPECT_THROW(Runner::create_runner_with_attrs(sg, nullptr), std::bad_any_cast);
}

Runner* null_factory(const tarq::Subgraph*, tarq::Attrs*) { return nullptr; }
// The raw pointer passes to the unique_ptr that create_runner_with_attrs returns, which then
// deletes the runner.
Runner* plain_factory(const tarq::Subgraph*, tarq::Attrs*) { return new PlainRunner; }

// EXPECT_DEATH runs its statement in a child process, so the abort leaves this one intact, while
// the set_attr calls between the checks do carry over to the next. GoogleTest runs suites whose
// names end in DeathTest first, hence the alias of the fixture.
TEST_F(RunnerCreationDeathTest, FatalChecks) {
  EXPECT_DEATH(Runner::create_runner_with_attrs(nullptr, nullptr),
               escape_regex("Check failed: subgraph != nullptr Invalid subgraph!"));
  EXPECT_DEATH(Runner::create_runner(nullptr, "run"), escape_regex("Check failed: subgraph != nullptr Invalid subgraph!"));
  // create_runner asks for a symbol of its own name, which the dummy library lacks. Two messages
  // follow: the table's, with the ".dll" key, and the check's, with the name as the subgraph gave
  // it. The ".*" skips whatever is logged between them.
  EXPECT_DEATH(Runner::create_runner(sg, "run"),
               escape_regex("cannot find symbol create_runner in wesk-dummy-runner.dll\nvalid symbols are: \n"
                            "  symbols=create_runner_with_attrs") +
                   ".*" +
                   escape_regex("Check failed: init_fun != 0 cannot load symbol 'create_runner'! "
                                "lib=libwesk-dummy-runner.so, error=N/A"));
  tarq::Subgraph* root = g->get_root_subgraph();
  EXPECT_DEATH(Runner::create_runner_with_attrs(root, nullptr),
               escape_regex("Check failed: subgraph->has_attr(\"runner\") Cannot find runner attr, this subgraph may "
                            "not be compiled! subgraph name: root"));
  sg->set_attr("runner", LibraryMap{{"debug", "wesk-dummy-runner"}});
  EXPECT_DEATH(Runner::create_runner_with_attrs(sg, nullptr),
               escape_regex("Check failed: iter_lib != libs.end() Cannot find runner for mode run! subgraph name: sg"));
  sg->set_attr("runner", LibraryMap{{"run", "libnot-registered.so"}});
  EXPECT_DEATH(Runner::create_runner_with_attrs(sg, nullptr),
               escape_regex("cannot find lib:not-registered.dll\nvalid libs are: \n  libs=") + ".*" +
                   escape_regex("Check failed: init_fun != 0  lib=libnot-registered.so, error=N/A"));
}

TEST_F(RunnerCreationDeathTest, RunnerExtRefusesMissingOrPlainRunners) {
  register_static_lib_symbol("wt-null.dll", "create_runner_with_attrs", reinterpret_cast<void*>(&null_factory));
  register_static_lib_symbol("wt-plain.dll", "create_runner_with_attrs", reinterpret_cast<void*>(&plain_factory));
  sg->set_attr("runner", LibraryMap{{"run", "wt-null"}});
  // A factory may return null, and create_runner_with_attrs passes that on.
  // RunnerExt::create_runner does not: a null runner and one of another class both end as a null
  // runner_ext and fail the same check.
  EXPECT_EQ(Runner::create_runner_with_attrs(sg, nullptr), nullptr);
  EXPECT_DEATH(RunnerExt::create_runner(sg, nullptr),
               escape_regex("Check failed: runner_ext != nullptr cannot create wesk::RunnerExt !"));
  sg->set_attr("runner", LibraryMap{{"run", "wt-plain"}});
  EXPECT_NE(Runner::create_runner_with_attrs(sg, nullptr), nullptr);
  EXPECT_DEATH(RunnerExt::create_runner(sg, nullptr),
               escape_regex("Check failed: runner_ext != nullptr cannot create wesk::RunnerExt !"));
}

TEST_F(RunnerCreationDeathTest, InterceptionLibraryWithoutFactory) {
  // The library must exist in the table with some other symbol, so that what fails is the search
  // for the factory. The subgraph's own library is fine, which leaves the interception as the
  // cause.
  register_static_lib_symbol("wt-nofactory.dll", "something_else", nullptr);
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("interception", std::string("wt-nofactory"));
  EXPECT_DEATH(Runner::create_runner_with_attrs(sg, attrs.get()),
               escape_regex("Check failed: interception_fun != 0  lib=wt-nofactory, error=N/A"));
}

// Op plug-ins.

int open_count = 0;
void* counting_open(const std::string& library, int flags) {
  ++open_count;
  return brelan::ai::static_plugin_policy.open(library, flags);
}
// Symbol and close come from the static policy because the handle does too; the three functions
// have to agree on what a handle is.
const brelan::ai::PluginPolicy counting_policy = {&counting_open, brelan::ai::static_plugin_policy.symbol,
                                                  brelan::ai::static_plugin_policy.close};

int failing_opens = 0;
// A null handle is how an open function reports failure, which open_plugin turns into an
// exception.
const brelan::ai::PluginPolicy failing_policy = {
    [](const std::string&, int) -> void* {
      ++failing_opens;
      return nullptr;
    },
    brelan::ai::static_plugin_policy.symbol, brelan::ai::static_plugin_policy.close};

int model_fn_marker = 0;

TEST(PluginLoader, OpensOncePerNameAndLooksSymbolsUp) {
  register_static_lib_symbol("wt-plugin.dll", "model_fn", &model_fn_marker);
  brelan::ai::Plugin* first = brelan::ai::open_plugin("wt-plugin", &counting_policy);
  // The second call names a policy that cannot open anything, yet gets the first plug-in back: for
  // a cached name the policy is not used. A new attempt would have thrown.
  brelan::ai::Plugin* again = brelan::ai::open_plugin("wt-plugin", &failing_policy);
  EXPECT_EQ(first, again);
  EXPECT_EQ(open_count, 1);
  EXPECT_EQ(first->name_, "wt-plugin");
  EXPECT_EQ(first->so_name_, "wt-plugin.dll");
  EXPECT_EQ(first->get_symbol(first->handle_, "model_fn"), &model_fn_marker);
  testing::internal::CaptureStderr();
  EXPECT_EQ(first->get_symbol(first->handle_, "missing"), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("cannot find symbol missing in wt-plugin.dll"),
            std::string::npos);
}

TEST(PluginLoader, UnregisteredInvsqrtGivesNoSymbol) {
  // Opening works for a name nobody registered, because the static policy's handle is just the
  // name. The caller learns of the gap when get_symbol returns null.
  brelan::ai::Plugin* plugin = brelan::ai::open_plugin("invsqrt", &brelan::ai::static_plugin_policy);
  ASSERT_NE(plugin, nullptr);
  EXPECT_EQ(plugin->so_name_, "invsqrt.dll");
  testing::internal::CaptureStderr();
  EXPECT_EQ(plugin->get_symbol(plugin->handle_, "model_invsqrt"), nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(err.starts_with("cannot find lib:invsqrt.dll\nvalid libs are: \n")) << err;
  EXPECT_NE(err.find("  libs=wesk-dummy-runner.dll"), std::string::npos);
}

TEST(PluginLoader, PlugInsThatCannotOpenAreNotCached) {
  for (int attempt = 1; attempt <= 2; ++attempt) {
    try {
      brelan::ai::open_plugin("wt-unopenable", &failing_policy);
      ADD_FAILURE() << "no exception";
    } catch (const brelan::ai::UndefinedSymbolException& e) {
      EXPECT_STREQ(e.what(), "cannot open plugin name_ wt-unopenable; so_name_wt-unopenable.dll ");
      brelan::ai::UndefinedSymbolException copy(e);
      EXPECT_STREQ(copy.what(), e.what());
      brelan::ai::UndefinedSymbolException moved(std::move(copy));
      EXPECT_STREQ(moved.what(), e.what());
    }
    // Each attempt reaches the open function again, so a failure is not remembered. The count
    // starts from zero for the process, so no other test may let failing_policy open.
    EXPECT_EQ(failing_opens, attempt);
  }
  EXPECT_STREQ(brelan::ai::UndefinedSymbolException().what(), "");
}

TEST(PluginLoader, ConcurrentFirstUseOpensOnce) {
  std::atomic<int> opens{0};
  // The open function is a plain pointer without captures, so it reaches the local counter through
  // this static.
  static std::atomic<int>* counter = &opens;
  static const brelan::ai::PluginPolicy policy = {
      [](const std::string& library, int flags) -> void* {
        ++*counter;
        return brelan::ai::static_plugin_policy.open(library, flags);
      },
      brelan::ai::static_plugin_policy.symbol, brelan::ai::static_plugin_policy.close};
  // One slot per thread, sized beforehand, so the threads write to separate elements and need no
  // lock.
  std::vector<brelan::ai::Plugin*> seen(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] { seen[i] = brelan::ai::open_plugin("wt-concurrent", &policy); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(opens.load(), 1);
}

// A child forked while another thread opens a plug-in (inside the policy's open) opens
// plug-ins, that one among them.
std::function<void()>* g_inside_open = nullptr;

TEST(PluginLoader, AChildForkedWhileAPlugInOpensOpensPlugIns) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  // The hook in g_inside_open runs in the middle of open_plugin, which is where the fork has to
  // happen. After a fork the child has just the forking thread, so a lock held by the opening
  // thread would never be released there.
  static const brelan::ai::PluginPolicy slow_policy = {
      [](const std::string& library, int flags) -> void* {
        (*g_inside_open)();
        return brelan::ai::static_plugin_policy.open(library, flags);
      },
      brelan::ai::static_plugin_policy.symbol, brelan::ai::static_plugin_policy.close};
  brelan_test::ForkedChildren children;
  brelan_test::fork_while_held(
      children,
      [](auto inside) {
        // g_inside_open points at this local, so it is cleared once open_plugin has returned.
        std::function<void()> call = inside;
        g_inside_open = &call;
        brelan::ai::open_plugin("wt-fork-slow", &slow_policy);
        g_inside_open = nullptr;
      },
      [] {
        brelan::ai::Plugin* mine = brelan::ai::open_plugin("wt-fork-child", &brelan::ai::static_plugin_policy);
        // The child asks for the very name whose opening was cut short by the fork. It uses the
        // static policy, so the hook is not run again.
        brelan::ai::Plugin* slow = brelan::ai::open_plugin("wt-fork-slow", &brelan::ai::static_plugin_policy);
        return mine && mine->so_name_ == "wt-fork-child.dll" && slow && slow->so_name_ == "wt-fork-slow.dll" ? 0 : 1;
      });
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

// advance_index counts like an odometer with the last position fastest, and returns the position
// it raised, or -1 once all have wrapped to zero. From {0, 2} in shape {2, 3}, the last position
// reaches 3, wraps to 0 and carries, giving {1, 0} and result 0.
TEST(PluginLoader, AdvanceIndex) {
  struct Case {
    std::vector<int> index, shape, after;
    int result;
  } cases[] = {
      {{0, 2}, {2, 3}, {1, 0}, 0},
      {{1, 2}, {2, 3}, {0, 0}, -1},
      {{0, 0}, {2, 3}, {0, 1}, 1},
      {{4}, {5}, {0}, -1},
      {{1, 1, 1}, {2, 2, 2}, {0, 0, 0}, -1},
      {{0, 1, 1}, {2, 2, 2}, {1, 0, 0}, 0},
  };
  for (Case& c : cases) {
    std::vector<int> index = c.index;
    EXPECT_EQ(brelan::ai::advance_index(index, c.shape), c.result);
    EXPECT_EQ(index, c.after);
  }
  std::vector<int> longer{0, 0, 0};
  // Index and shape must have the same length; three positions against two throw.
  EXPECT_THROW(brelan::ai::advance_index(longer, {2, 2}), std::invalid_argument);
}

}  // namespace
