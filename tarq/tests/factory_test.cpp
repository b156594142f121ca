#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <latch>
#include <thread>

#include "brelan_test/env_suite.h"
#include "graph_builder.h"
#include "tarq/op/built_in_ops.h"
#include "test_util.h"

namespace {

using tarq::AttrDef;
using tarq::AttrDefBuilder;
using tarq::OpDef;
using tarq_test::escape_regex;

OpDef source_def(const std::string& name, bool with_data_type) {
  OpDef def(name);
  def.add_attr(AttrDefBuilder<std::vector<int>>::build("shape", AttrDef::REQUIRED, 0, ""));
  if (with_data_type) def.add_attr(AttrDefBuilder<std::string>::build("data_type", AttrDef::REQUIRED, ""));
  return def;
}

TEST(OpDefFactory, SourceDefinitionsNeedShapeHints) {
  tarq::OpDefFactoryImp factory;
  factory.register_h(source_def("with_hints", true));
  OpDef with_width = source_def("with_width", true);
  with_width.add_attr(AttrDefBuilder<int>::build("bit_width", AttrDef::OPTIONAL, "", 8));
  factory.register_h(with_width);
  EXPECT_EQ(factory.get_registered_ops().size(), 2u);
  EXPECT_EQ(factory.create("with_hints")->name(), "with_hints");
  EXPECT_EQ(&factory.get_const_op_def("with_width"), factory.create("with_width"));
}

TEST(OpDefFactoryDeathTest, RefusedDefinitions) {
  tarq::OpDefFactoryImp factory;
  factory.register_h(source_def("src", true));
  EXPECT_DEATH(factory.register_h(source_def("src", true)), escape_regex("Check failed: store_.count(def.name()) == 0 src"));
  EXPECT_DEATH(
      factory.register_h(source_def("only_shape", false)),
      escape_regex("Check failed: def.input_args().size() || (std::any_of(def.attrs().begin(), def.attrs().end(), "
                   "[](const AttrDef& adef) { return ((adef.name == \"shape\") && (adef.data_type == "
                   "TYPE_INDEX_INT32_VEC)); }) && std::any_of(def.attrs().begin(), def.attrs().end(), [](const "
                   "AttrDef& adef) { return ((adef.name == \"data_type\") && (adef.data_type == TYPE_INDEX_STRING)); "
                   "}) ) The definition of \"only_shape\" op has no input arguments, so it requires some hints, which "
                   "required as attributes {shape, std::vector<std::int32_t>}, {data_type, std::string} and "
                   "{bit_width, std::int32_t>."));
  EXPECT_DEATH(factory.create("missing"), "missing");
  EXPECT_DEATH(factory.get_const_op_def("missing"), escape_regex("Check failed: it != store_.end() cannot find op def missing"));
  EXPECT_DEATH(factory.get_op_def("missing", false), escape_regex("Check failed: it != this->store_.end() "));
}

TEST(OpDefFactory, FallbackRegisteredOnceOnDemand) {
  tarq::OpDefFactoryImp factory;
  const OpDef* def = factory.get_op_def("custom", true);
  ASSERT_NE(def, nullptr);
  EXPECT_EQ(factory.get_op_def("custom", true), def);
  EXPECT_EQ(factory.get_op_def("custom", false), def);
  EXPECT_EQ(factory.get_registered_ops().size(), 1u);
  ASSERT_EQ(def->attrs().size(), 2u);
  EXPECT_EQ(def->attrs()[0].name, "shape");
  EXPECT_EQ(std::type_index(def->attrs()[0].data_type), tarq::TYPE_INDEX_INT32_VEC);
  EXPECT_EQ(def->attrs()[0].list_length, 0);
  EXPECT_EQ(def->attrs()[1].name, "data_type");
  EXPECT_EQ(std::type_index(def->attrs()[1].data_type), tarq::TYPE_INDEX_STRING);
  EXPECT_EQ(def->attrs()[0].annotation.rfind("`Datatype`: `vector<int>`\n\n", 0), 0u);
  EXPECT_EQ(def->input_args()[0].occur_type, tarq::OpArgDef::REPEATED);
  EXPECT_EQ(def->input_args()[0].data_type, tarq::DataType::FLOAT);
  EXPECT_TRUE(static_cast<bool>(def->shape_infer()));
}

TEST(OpDefFactory, FreeFallbackRegistersInProcessFactory) {
  tarq::register_customized_operator_definition("some_op", "factory_test_free_fallback");
  EXPECT_EQ(tarq::op_def_factory()->create("factory_test_free_fallback")->annotation(),
            "This operator is not defined by TARQ.");
}

// Records what register_built_in_ops hands over.
class RecordingFactory : public tarq::OpDefFactory {
 public:
  void register_h(const OpDef& def) override { names.push_back(def.name()); }
  std::vector<std::string> names;
};

TEST(BuiltInOps, DrainInListOrderIntoAnyFactory) {
  RecordingFactory recording;
  register_built_in_ops(&recording);
  const auto& makers = BuiltInOPsRegister::makers();
  ASSERT_EQ(recording.names.size(), makers.size());
  for (size_t i = 0; i < makers.size(); ++i) EXPECT_EQ(recording.names[i], makers[i]().name());

  tarq::OpDefFactoryImp fresh;
  register_built_in_ops(&fresh);
  EXPECT_EQ(fresh.get_registered_ops().size(), makers.size());
  // Every built-in type is in the process-wide factory.
  for (const auto& name : recording.names) EXPECT_NE(tarq::op_def_factory()->get_op_def(name, false), nullptr);
}

TEST(OpDefFactory, ConcurrentOpsOfOneUnregisteredType) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 5; ++round) {
    const std::string type = "factory_test_race_" + std::to_string(round);
    std::latch start(kThreads);
    std::vector<std::unique_ptr<tarq::Graph>> graphs(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        graphs[t] = tarq::Graph::create("g" + std::to_string(t));
        start.arrive_and_wait();
        graphs[t]->add_op("op", type, tarq_test::src_attrs({1}), {});
      });
    }
    for (auto& thread : threads) thread.join();
    const tarq::OpDef* def = graphs[0]->get_op("op")->get_opdef();
    for (const auto& graph : graphs) EXPECT_EQ(graph->get_op("op")->get_opdef(), def);
  }
}

// Readers of the factory (a graph writer lists every definition) run while other
// threads create ops of new types, which registers fallbacks and grows the store. The
// writers wait halfway until every reader has made a pass, so that each reader's passes
// fall between the writers' first registration and their last, however the threads are
// scheduled.
TEST(OpDefFactory, LookUpsWhileFallbacksAreRegistered) {
  constexpr int kWriters = 4;
  constexpr int kReaders = 4;
  constexpr int kTypesPerWriter = 300;
  tarq::OpDefFactoryImp* factory = tarq::op_def_factory();
  const size_t before = factory->get_registered_ops().size();
  std::latch start(kWriters + kReaders);
  std::latch every_reader_passed(kReaders);
  std::atomic<int> writers_left{kWriters};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      auto graph = tarq::Graph::create("writer" + std::to_string(w));
      start.arrive_and_wait();
      for (int i = 0; i < kTypesPerWriter; ++i) {
        if (i == kTypesPerWriter / 2) every_reader_passed.wait();
        const std::string suffix = std::to_string(w) + "_" + std::to_string(i);
        graph->add_op("op" + suffix, "factory_test_grow_" + suffix, tarq_test::src_attrs({1}), {});
      }
      writers_left.fetch_sub(1);
    });
  }
  std::atomic<size_t> looked_up{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.arrive_and_wait();
      bool first_pass = true;
      do {
        for (const std::string& type : factory->get_registered_ops()) {
          EXPECT_EQ(factory->create(type)->name(), type);
          EXPECT_EQ(factory->get_const_op_def(type).name(), type);
          looked_up.fetch_add(1);
        }
        if (first_pass) every_reader_passed.count_down();
        first_pass = false;
      } while (writers_left.load() > 0);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GT(looked_up.load(), 0u);
  EXPECT_EQ(factory->get_registered_ops().size(), before + kWriters * kTypesPerWriter);
}

TEST(OpDefFactory, OneInstanceForConcurrentFirstCalls) {
  std::vector<tarq::OpDefFactoryImp*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = tarq::op_def_factory(); });
  for (auto& thread : threads) thread.join();
  for (auto* factory : seen) EXPECT_EQ(factory, seen[0]);
}

// The death tests below need a child process in which the factory has not been created
// yet, so that they can still set OPS_LIBRARY: the threadsafe style starts the program
// anew, where a forked child ("fast", the default) would inherit a factory an earlier
// test made.
TEST(OpsLibraryDeathTest, LibraryWithoutEntry) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("OPS_LIBRARY", TARQ_NO_ENTRY_LIBRARY, 1);
        tarq::op_def_factory();
      },
      escape_regex(std::string("Check failed: dlerror() == 0 Cannot load symbol 'register_ops' from ") +
                   TARQ_NO_ENTRY_LIBRARY));
}

TEST(OpsLibraryDeathTest, LibraryThatCannotBeOpened) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        setenv("OPS_LIBRARY", "/nonexistent/libnothing.so", 1);
        tarq::op_def_factory();
      },
      escape_regex("Check failed: handle Cannot open library /nonexistent/libnothing.so"));
}

TEST(OpsLibraryDeathTest, LibraryRedefiningATypeStopsAtTheSecondDefinition) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        const std::string twice = std::string(TARQ_TEST_OPS_LIBRARY_A) + " " + TARQ_TEST_OPS_LIBRARY_A;
        setenv("OPS_LIBRARY", twice.c_str(), 1);
        tarq::op_def_factory();
      },
      escape_regex("Check failed: store_.count(def.name()) == 0 plugin_op_a"));
}

// Run with OPS_LIBRARY naming the two test libraries, separated by blanks and a tab.
TEST(EnvOpsLibrary, LoadsEveryLibraryInOrder) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("tarq_env_ops_library");
  auto* factory = tarq::op_def_factory();
  EXPECT_EQ(factory->get_const_op_def("plugin_op_a").annotation(), "seen:");
  EXPECT_EQ(factory->get_const_op_def("plugin_op_b").annotation(), "seen: plugin_op_a");
  auto g = tarq::Graph::create("g");
  tarq::Op* src = tarq_test::add_src(g.get(), "src");
  tarq::Op* op = g->add_op("p", "plugin_op_a", tarq::Attrs::create(), {{"input", {src}}});
  EXPECT_EQ(op->get_opdef(), &factory->get_const_op_def("plugin_op_a"));
}

// Run with OPS_LIBRARY holding white space only.
TEST(EnvOpsLibraryBlank, LoadsNothing) {
  BRELAN_SKIP_UNLESS_ENV_ENTRY("tarq_env_ops_library_blank");
  EXPECT_EQ(tarq::op_def_factory()->get_registered_ops().size(),
            BuiltInOPsRegister::makers().size() + tarq::internal::runner_op_defs().size());
}

}  // namespace
