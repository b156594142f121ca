/*
 * Checks the text that describes a subgraph tree, one JSON-like line per subgraph, and the files
 * it is dumped to. A SubgraphInfo gathers a subgraph's attributes, tensors and ops and works out
 * its uid; write_subgraph_info_tree writes a parent and then its children, and dump_subgraph_info
 * puts such text in a numbered file under the folder in BRN_TRACE_DIR. A uid depends on earlier
 * lines: the current kvu name, the last PDI subgraph and a running count. The order of lines
 * therefore matters, and the last tests check that threads and forked children do not disturb one
 * another.
 */
#include "wesk/trace/subgraph_info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "brelan_test/forked_children.h"
#include "tarq/op/op_def_factory.h"

#include "trace_test_util.h"
#include "wesk_test_util.h"

namespace {

namespace trace = brelan::ai::trace;
using wesk_test::add_node;
using wesk_test::lines_of;
using wesk_test::read_file;

// Takes ints so that values above 0x7f can be listed without a narrowing error. Where char is
// signed they turn negative, and the hex text must still show two digits, such as "ff" for 0xff.
std::vector<char> bytes(std::initializer_list<int> values) {
  std::vector<char> out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Every information file of these tests goes to a private folder. The kvu name of the
// last depth-1 subgraph described stays for the process and picks the uid rule of the
// lines after it, so each test starts after a plain one.
class SubgraphInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("BRN_TRACE_DIR", dir.dir().c_str(), 1);
    std::uint32_t counter = 0;
    // Building the object is enough to set the current kvu name; nothing is written.
    trace::SubgraphInfo(chain({"plain"}, "KVU_PLAIN"), counter);
    // Drops the graph with the "plain" op, so each test starts from an empty one.
    g = tarq::Graph::create("g");
  }
  void TearDown() override { ::unsetenv("BRN_TRACE_DIR"); }

  // A chain of ops, each in its own depth-2 subgraph named "sg_<op>" under one depth-1
  // subgraph "kvu" with the given kvu_name, in `graph` (else the test's graph).
  tarq::Subgraph* chain(const std::vector<std::string>& names, const std::string& kvu_name,
                        tarq::Graph* graph = nullptr) {
    if (graph == nullptr) graph = g.get();
    std::vector<tarq::Op*> ops;
    for (const std::string& name : names) {
      // Each op takes the one before it as input, so the dependency order of the subgraphs is the
      // order of the names.
      ops.push_back(add_node(graph, name, {1, 8}, ops.empty() ? std::vector<tarq::Op*>{}
                                                              : std::vector<tarq::Op*>{ops.back()}));
    }
    tarq::Subgraph* root = graph->get_root_subgraph();
    root->set_name("root");
    root->create_children();
    std::set<tarq::Subgraph*> leaves;
    // The set is ordered by address and not by chain position, which does no harm because the
    // merge just needs the members.
    for (tarq::Op* op : ops) leaves.insert(graph->get_leaf_subgraph(op));
    tarq::Subgraph* kvu = root->merge_children(leaves);
    kvu->set_name("kvu");
    kvu->set_attr("kvu_name", kvu_name);
    // Splits the merged subgraph again, one level down. The names have to be set after this, since
    // the leaf of an op is now its depth-2 subgraph and no longer a child of the root.
    kvu->create_children();
    for (tarq::Op* op : ops) graph->get_leaf_subgraph(op)->set_name("sg_" + op->get_name());
    return kvu;
  }

  // A graph of its own per tree, of one of three kinds by `kind`: a counting kvu name, an
  // "HXQ" one, or a plain one with a PDI subgraph and code subgraphs after it. Its tree
  // starts at the depth-1 subgraph, so its lines do not depend on what was written before.
  struct Tree {
    std::unique_ptr<tarq::Graph> graph;
    tarq::Subgraph* top = nullptr;
  };
  Tree tree(int kind) {
    Tree t{tarq::Graph::create("tree" + std::to_string(kind)), nullptr};
    static const char* const kNames[] = {"KVUMR7TP2W_t", "xHXQx", "KVU_PLAIN"};
    // Kinds repeat after three: kind 3 has the same kvu name as kind 0, in a graph of its own.
    t.top = chain({"i", "p", "k1", "k2"}, kNames[kind % 3], t.graph.get());
    auto leaf = [&](const char* op) { return t.graph->get_leaf_subgraph(t.graph->get_op(op)); };
    leaf("p")->set_attr("type", std::string("PDI"));
    // Both pieces of code are long enough to count, so under the plain name k1 and k2 get
    // consecutive uids below the id of "p".
    leaf("k1")->set_attr("mc_code", bytes({1, 2, 3, 4, 5, 6, 7, 8}));
    leaf("k2")->set_attr("mc_code", bytes({9, 8, 7, 6, 5}));
    return t;
  }
  static std::string tree_text(const tarq::Subgraph* top) {
    // A fresh stream and a counter from zero on each call make the text repeatable, so it can
    // serve as the reference for later runs.
    std::ostringstream out;
    std::uint32_t counter = 0;
    trace::write_subgraph_info_tree(top, out, counter);
    return out.str();
  }
  tarq::Subgraph* sg(const std::string& op) { return g->get_leaf_subgraph(g->get_op(op)); }

  // The "uid" of every line of the file at `path`, in file order.
  static std::vector<std::uint32_t> uids(const std::string& path) {
    std::vector<std::uint32_t> out;
    for (const std::string& line : lines_of(read_file(path))) {
      // The uid is the last entry, so the search runs from the end. The key with its quotes and
      // colon is 6 characters long, and stoul stops at the closing brace.
      const size_t at = line.rfind("\"uid\":");
      out.push_back(static_cast<std::uint32_t>(std::stoul(line.substr(at + 6))));
    }
    return out;
  }

  wesk_test::TempDir dir;
  std::unique_ptr<tarq::Graph> g = tarq::Graph::create("g");
};

TEST_F(SubgraphInfoTest, LineOfASubgraphWithItsEntriesInOrder) {
  tarq::Subgraph* kvu = chain({"in0", "conv"}, "KVU_PLAIN");
  tarq::Op* conv = g->get_op("conv");
  conv->set_attr("kernel", std::vector<int>{3, 3});
  conv->set_attr("type", std::string("MUL"));
  conv->set_attr("stride", std::vector<int>{2, 1});
  // This stride belongs to the input tensor and appears in i_tensors_stride. The op's own stride
  // of {2, 1} appears in the op part alone, and the output tensor, having none, gives an empty
  // list.
  g->get_tensor("in0")->set_attr("stride", std::vector<int>{32, 4});
  tarq::Subgraph* s = sg("conv");
  s->set_attr("name", std::string("pdi_a"));
  s->set_attr("device", std::string("npu"));
  s->set_attr("workload", std::uint64_t{1000});
  // The largest 64-bit value, 2^64 - 1, must be written unsigned and in full.
  s->set_attr("workload_on_arch", std::uint64_t{18446744073709551615u});
  s->set_attr("mc_code", bytes({0x00, 0xab, 0x7f, 0x80, 0xff}));
  // The map is sorted by key, so "a" is written before "b" whatever the order here.
  s->set_attr("profile_info_map", std::map<std::string, std::string>{{"b", "2"}, {"a", "1"}});

  std::ostringstream out;
  std::uint32_t counter = 0;
  trace::SubgraphInfo(kvu, counter);  // sets the current kvu name
  trace::SubgraphInfo(s, counter).write(out);
  // The subgraph's "name" attribute becomes pdi_name, while subgraph_name is the name given by
  // set_name. kvu_name is empty because the attribute sits on the parent. Without pass code of its
  // own, the OZUMapRegisterPass entry repeats mc_code. The op's attributes are not in alphabetical
  // order: type comes before stride.
  EXPECT_EQ(out.str(),
            "{\"subgraph_name\":\"sg_conv\",\"kvu_name\":\"\",\"pdi_name\":\"pdi_a\",\"device\":\"npu\",\"type\":\"\","
            "\"depth\":2,\"workload\":1000,\"workload_on_arch\":18446744073709551615,\"op_num\":1,"
            "\"op_list\":\"conv@wt_node|\",\"i_tensors_shape\":[[1,8]],\"o_tensors_shape\":[[1,8]],"
            "\"i_tensors_stride\":[[32,4]],\"o_tensors_stride\":[[]],"
            "\"mc_code_sstr.str()\":\"00ab7f80ff\",\"mc_code_OZUMapRegisterPass_sstr.str()\":\"00ab7f80ff\","
            "\"profile_info_sstr.str()\":\"a@1|b@2|\","
            "\"op_info_sstr.str()\":\"(op_name:conv, op_type:wt_node, kernel:[3,3], shape:[1,8], type:MUL, "
            "stride:[2,1], op_i_tensor_shape: {input:[1,8]}, op_i_tensor_dtype: {input:FLOAT32}, "
            "op_o_tensor_shape: [1,8], op_o_tensor_dtype: FLOAT32)#\",\"uid\":0}\n");
}

TEST_F(SubgraphInfoTest, FirstLineWithoutAttributesAndTheFileNames) {
  // A single op without inputs: the input lists are empty, while the output stride list has one
  // empty entry for the one output tensor.
  add_node(g.get(), "lonely", {2});
  const std::string path = trace::dump_subgraph_info(g->get_root_subgraph());
  const std::string prefix = dir.dir() + "brntrace_subgraph_info_" + std::to_string(::getpid()) + "_";
  ASSERT_THAT(path, ::testing::StartsWith(prefix));
  // Earlier tests in the process may have dumped files already, so the number is read from the
  // path and the next two are expected relative to it.
  const int n = std::stoi(path.substr(prefix.size()));
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"kvu_name\":\"\",\"pdi_name\":\"\",\"device\":\"\",\"type\":\"\","
                                             "\"depth\":0,\"workload\":0,\"workload_on_arch\":0,\"op_num\":1,"));
  EXPECT_THAT(lines[0], ::testing::HasSubstr("\"i_tensors_shape\":[],\"o_tensors_shape\":[[2]],"
                                             "\"i_tensors_stride\":[],\"o_tensors_stride\":[[]],"));
  EXPECT_THAT(lines[0], ::testing::EndsWith("\"uid\":1023}"));
  // The next call counts on; an existing file of that name is left as it is.
  const std::string next = prefix + std::to_string(n + 1);
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // dump runs.
  std::ofstream(next) << "earlier\n";
  // The path is returned although nothing was written to it, and its number is used up: the next
  // dump gets n + 2.
  EXPECT_EQ(trace::dump_subgraph_info(g->get_root_subgraph()), next);
  EXPECT_EQ(read_file(next), "earlier\n");
  EXPECT_EQ(trace::dump_subgraph_info(g->get_root_subgraph()), prefix + std::to_string(n + 2));
  EXPECT_TRUE(wesk_test::file_exists(prefix + std::to_string(n + 2)));
}

// Under a plain kvu name the low ten bits of a uid hold a count and the bits above them the id of
// the last PDI subgraph. 0x3FF in the low bits marks a subgraph that does not count.
TEST_F(SubgraphInfoTest, PdiThenCodeSubgraphsCountUnderThePdiId) {
  chain({"in0", "p", "k1", "k2", "k3", "k4"}, "KVU_PLAIN");
  sg("p")->set_attr("type", std::string("PDI"));
  sg("k1")->set_attr("mc_code", bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  sg("k2")->set_attr("mc_code", bytes({1, 2, 3, '\n', 5, 6, 7, 8}));           // no code of its own
  sg("k3")->set_attr("mc_code", bytes({1, 2, 3, 4, 5, 6, 7, 8}));
  // The pass's code decides even though mc_code is long enough: two bytes are too few to count,
  // while the five bytes of k4 do.
  sg("k3")->set_attr("mc_code_OZUMapRegisterPass", bytes({1, 2}));             // the pass's code counts
  sg("k4")->set_attr("mc_code", bytes({1, 2, 3, 4, 5}));
  const std::string path = trace::dump_subgraph_info(g->get_root_subgraph());
  const std::uint32_t id = 'p';  // hash of the output tensor name "p"
  // With id 112, the PDI line has bit 20 of the id set as well: (112 | 0x100000) << 10 =
  // 1073856512. k1 is the first to count and gets 112 << 10 = 114688, k2 and k3 get 115711, and k4
  // is the second with 114689. The first three lines come before any PDI subgraph and have no
  // code, so they get 0x3FF alone.
  EXPECT_EQ(uids(path), (std::vector<std::uint32_t>{0x3FF, 0x3FF, 0x3FF, ((id | 0x100000u) << 10), id << 10,
                                                     (id << 10) | 0x3FF, (id << 10) | 0x3FF, (id << 10) | 1}));
  const auto lines = lines_of(read_file(path));
  ASSERT_EQ(lines.size(), 8u);
  EXPECT_THAT(lines[0], ::testing::StartsWith("{\"subgraph_name\":\"root\","));
  EXPECT_THAT(lines[1], ::testing::StartsWith("{\"subgraph_name\":\"kvu\",\"kvu_name\":\"KVU_PLAIN\","));
  EXPECT_THAT(lines[7], ::testing::HasSubstr("\"mc_code_sstr.str()\":\"0102030405\""));
  EXPECT_THAT(lines[6], ::testing::HasSubstr("\"mc_code_OZUMapRegisterPass_sstr.str()\":\"0102\""));
}

TEST_F(SubgraphInfoTest, KvuNamesChooseTheUidRule) {
  chain({"a0", "a1", "a2"}, "KVUMR7TP2W_1");
  // A skipped subgraph gets 0x3FF and does not use up a number, so a2 follows a0 with 1.
  sg("a1")->set_attr("skip_code_gen", true);
  EXPECT_EQ(uids(trace::dump_subgraph_info(g->get_root_subgraph())),
            (std::vector<std::uint32_t>{0x3FF, 0x3FF, 0, 0x3FF, 1}));

  g = tarq::Graph::create("g2");
  chain({"b0", "b1"}, "xHXQx");
  sg("b1")->set_attr("type", std::string("PDI"));
  // The root is written before its kvu child, so it still falls under the name left by the first
  // graph and gets 0x3FF. From the kvu line on, the "HXQ" name gives 0, even to a PDI subgraph.
  EXPECT_EQ(uids(trace::dump_subgraph_info(g->get_root_subgraph())), (std::vector<std::uint32_t>{0x3FF, 0, 0, 0}));
}

TEST_F(SubgraphInfoTest, ConflictingPdiIdsAreReportedOnStandardOutput) {
  // 'a' * 11 + 'b' == 'b' * 11 + 'W'
  chain({"ab", "bW", "cc"}, "KVU_PLAIN");
  sg("ab")->set_attr("type", std::string("PDI"));
  sg("bW")->set_attr("type", std::string("PDI"));
  ::testing::internal::CaptureStdout();
  const std::string path = trace::dump_subgraph_info(g->get_root_subgraph());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "!!!!!ERROR: PDI ID CONFLICT\n");
  const std::vector<std::uint32_t> got = uids(path);
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[2], got[3]);
  // Both sums are 1165, so the two subgraphs share the uid (1165 | 0x100000) << 10 = 1074934784.
  // The conflict is reported and the lines are written all the same.
  EXPECT_EQ(got[2], ((('a' * 11u + 'b') | 0x100000u) << 10));
}

// An op type with "input", "weights" and "bias" arguments.
const char* conv_like_type() {
  // The static initialiser runs once per process, so the op type is registered a single time
  // however often the function is called.
  static const bool registered = [] {
    tarq::OpDef def = tarq::internal::make_customized_op_def("wt_conv");
    def.add_input_arg(tarq::OpArgDef{"weights", tarq::OpArgDef::REPEATED, tarq::DataType::FLOAT, ""});
    def.add_input_arg(tarq::OpArgDef{"bias", tarq::OpArgDef::REPEATED, tarq::DataType::FLOAT, ""});
    tarq::op_def_factory()->register_h(def);
    return true;
  }();
  (void)registered;
  return "wt_conv";
}

TEST_F(SubgraphInfoTest, OpInformationLeavesOutConstantsAndTransfers) {
  tarq::Op* w = add_node(g.get(), "w", {3, 3}, {}, "const-fix-w");
  tarq::Op* b = add_node(g.get(), "b", {3}, {}, "const-fix-b");
  tarq::Op* x = add_node(g.get(), "x", {1, 4, 4, 1}, {}, "upload_x", "XINT8");
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", std::vector<int>{1, 4, 4, 2});
  attrs->set_attr("data_type", std::string("XINT8"));
  tarq::Op* conv = g->add_op("conv", conv_like_type(), std::move(attrs), {{"input", {x}}, {"weights", {w}}, {"bias", {b}}});
  auto tile_attrs = tarq::Attrs::create();
  tile_attrs->set_attr("shape", std::vector<int>{1, 2, 2, 8});
  tile_attrs->set_attr("stride", 2);
  // "reverse" is left out of the expected text: the op part does not print every attribute an op
  // has.
  tile_attrs->set_attr("reverse", false);
  tarq::Op* tile = g->add_op("tile", "gstiling", std::move(tile_attrs), {{"input", {conv}}});
  add_node(g.get(), "y", {1, 2, 2, 8}, {tile}, "download", "FLOAT32");
  std::ostringstream out;
  std::uint32_t counter = 0;
  // The root has not been split into children, so it describes all ops of the graph at once.
  const trace::SubgraphInfo info(g->get_root_subgraph(), counter);
  // Constants, uploads and downloads are still named in op_list; it is op_info that passes over
  // them, leaving conv and tile.
  EXPECT_THAT(info.op_list, ::testing::HasSubstr("w@const-fix-w|"));
  EXPECT_THAT(info.op_list, ::testing::HasSubstr("x@upload_x|"));
  EXPECT_THAT(info.op_list, ::testing::HasSubstr("y@download|"));
  EXPECT_EQ(info.op_info,
            "(op_name:conv, op_type:wt_conv, shape:[1,4,4,2], op_i_tensor_shape: {input:[1,4,4,1],weights:[3,3],bias:[3]}, "
            "op_i_tensor_dtype: {input:XINT8,weights:FLOAT32,bias:FLOAT32}, op_o_tensor_shape: [1,4,4,2], "
            "op_o_tensor_dtype: XINT8)#"
            "(op_name:tile, op_type:gstiling, shape:[1,2,2,8], stride:2, op_i_tensor_shape: {input:[1,4,4,2]}, "
            "op_i_tensor_dtype: {input:XINT8}, op_o_tensor_shape: [1,2,2,8], op_o_tensor_dtype: XINT8)#");
  // Without "input" the later parts keep their leading comma.
  EXPECT_EQ(trace::OpInfo(w).to_string(), "(op_name:w, op_type:const-fix-w, shape:[3,3], ");
}

TEST_F(SubgraphInfoTest, AChildListChoosesAndOrdersTheChildrenBelowDepthOne) {
  chain({"c0", "c1", "c2"}, "KVU_PLAIN");
  tarq::Subgraph* root = g->get_root_subgraph();
  tarq::Subgraph* kvu = g->get_subgraph("kvu");
  // Ignored at depth 1: all children in dependency order.
  kvu->set_attr("children_topological_sort", std::vector<std::string>{"sg_c2"});
  std::ostringstream out;
  std::uint32_t counter = 0;
  trace::write_subgraph_info_tree(root, out, counter);
  std::vector<std::string> names;
  // The text before the name, {"subgraph_name":", is 18 characters long, so the name runs from
  // there to the next quote.
  for (const std::string& line : lines_of(out.str())) names.push_back(line.substr(18, line.find('"', 18) - 18));
  EXPECT_EQ(names, (std::vector<std::string>{"root", "kvu", "sg_c0", "sg_c1", "sg_c2"}));

  // Honoured at depth 0; a name without a child throws after the parent's line.
  root->set_attr("children_topological_sort", std::vector<std::string>{"kvu", "nope"});
  const std::string prefix = dir.dir() + "brntrace_subgraph_info_";
  EXPECT_THROW(
      {
        try {
          trace::dump_subgraph_info(root);
        } catch (const std::runtime_error& e) {
          EXPECT_STREQ(e.what(), "Error: missing child layer info in tgraph");
          // Thrown again so that EXPECT_THROW sees the exception after its message has been
          // checked.
          throw;
        }
      },
      std::runtime_error);
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) files.push_back(entry.path().string());
  ASSERT_EQ(files.size(), 1u);
  // The children are handled one by one: the root, "kvu" and its three children are written before
  // "nope" is looked for. The file keeps those five lines when the exception leaves.
  EXPECT_EQ(lines_of(read_file(files[0])).size(), 5u);
}

// Threads write trees of different kvu names into streams of their own, and dump them to
// files, at the same time: each tree's lines are the ones it gets alone, and every dump has
// a file of its own.
TEST_F(SubgraphInfoTest, TreesWrittenOnSeveralThreadsAtOnceGetTheirOwnUids) {
  constexpr int kThreads = 6, kWrites = 150, kDumps = 10;
  std::vector<Tree> trees;
  std::vector<std::string> alone;
  for (int t = 0; t < kThreads; ++t) {
    trees.push_back(tree(t));
    // The reference texts are made on one thread before the others start, and trees does not grow
    // after that, so the threads can refer to its elements.
    alone.push_back(tree_text(trees.back().top));
  }
  // Two trees with equal text would hide a mix-up between threads.
  ASSERT_NE(alone[0], alone[1]);
  // The PDI subgraphs repeat their ids: a conflict line each time.
  ::testing::internal::CaptureStdout();
  // One int per thread, so each thread writes to an element of its own without a lock.
  std::vector<int> wrong(kThreads, 0);
  std::vector<std::vector<std::string>> paths(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kWrites; ++i) wrong[t] += tree_text(trees[t].top) != alone[t];
      for (int i = 0; i < kDumps; ++i) paths[t].push_back(trace::dump_subgraph_info(trees[t].top));
    });
  for (auto& thread : threads) thread.join();
  ::testing::internal::GetCapturedStdout();
  std::set<std::string> distinct;
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(wrong[t], 0) << "tree " << t;
    for (const std::string& path : paths[t]) {
      distinct.insert(path);
      // A dump has to match what tree_text gives, byte for byte, even while other threads write
      // under other kvu names.
      EXPECT_EQ(read_file(path), alone[t]) << path;
    }
  }
  // Six threads with ten dumps each must yield 60 different paths; two threads given the same
  // number would lower the count.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kDumps));
}

// Children forked while threads write and dump trees write and dump their own.
TEST_F(SubgraphInfoTest, ChildrenForkedWhileThreadsDumpDumpTheirOwn) {
  BRELAN_SKIP_UNLESS_FORKS_ARE_TESTED();
  constexpr int kThreads = 3, kChildren = 60;
  std::vector<Tree> trees;
  std::vector<std::string> alone;
  // One tree more than there are threads: the last one is for the children, and with kind 3 it has
  // the counting kvu name.
  for (int t = 0; t < kThreads + 1; ++t) {
    trees.push_back(tree(t));
    alone.push_back(tree_text(trees.back().top));
  }
  ::testing::internal::CaptureStdout();
  std::atomic<bool> stop{false};
  std::atomic<long> dumps{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        // Removed at once, since the loop runs until stop is set and would fill the folder.
        std::filesystem::remove(trace::dump_subgraph_info(trees[t].top));
        ++dumps;
      }
    });
  brelan_test::ForkedChildren children;
  for (int i = 0; i < kChildren; ++i) {
    const long seen = dumps.load();
    // Waits for a dump to finish after the count was read, so that the threads are at work when
    // the fork comes.
    brelan_test::eventually([&] { return dumps.load() > seen; });
    children.fork([&] {
      const Tree& own = trees[kThreads];
      // The results tell the failures apart: 2 for wrong text in memory, 3 for a wrong file.
      if (tree_text(own.top) != alone[kThreads]) return 2;
      const std::string path = trace::dump_subgraph_info(own.top);
      const bool right = read_file(path) == alone[kThreads];
      std::filesystem::remove(path);
      return right ? 0 : 3;
    });
  }
  // The threads loop until they see this, so it has to come before the joins.
  stop = true;
  for (auto& thread : threads) thread.join();
  children.wait_all();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(children.hung, 0);
  EXPECT_EQ(children.wrong, 0);
}

TEST_F(SubgraphInfoTest, AttributesOfAnotherTypeThrow) {
  add_node(g.get(), "z", {1});
  // The value is read by its exact type and not converted, so an int that would fit still throws.
  g->get_root_subgraph()->set_attr("workload", 5);  // int, not uint64_t
  EXPECT_THROW(trace::dump_subgraph_info(g->get_root_subgraph()), std::bad_any_cast);
}

TEST_F(SubgraphInfoTest, TheDefaultFolderIsTmp) {
  ::unsetenv("BRN_TRACE_DIR");
  add_node(g.get(), "z", {1});
  const std::string path = trace::dump_subgraph_info(g->get_root_subgraph());
  EXPECT_THAT(path, ::testing::StartsWith("/tmp/brntrace_subgraph_info_" + std::to_string(::getpid()) + "_"));
  // This file lies outside the test's private folder, so it has to be removed by hand.
  std::filesystem::remove(path);
}

TEST_F(SubgraphInfoTest, AMissingFolderStillGivesThePath) {
  ::setenv("BRN_TRACE_DIR", (dir.dir() + "missing/").c_str(), 1);
  add_node(g.get(), "z", {1});
  EXPECT_THAT(trace::dump_subgraph_info(g->get_root_subgraph()),
              ::testing::StartsWith(dir.dir() + "missing/brntrace_subgraph_info_"));
  // Neither the missing folder nor a file is created, and the call does not report the failure: a
  // returned path is no proof that the file exists.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
