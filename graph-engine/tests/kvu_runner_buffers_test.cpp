// KvuKernelRunner buffers: the tensor buffers over the runner's buffer objects, zero copy of
// host memory, buffer objects over host memory and sub-buffers, syncs, and the views'
// lifetime.

#include <gtest/gtest.h>

#include <functional>
#include <tuple>

#include "kvu_fixtures.hpp"
#include "test_util.hpp"

namespace {

using graph_engine_test::error_text;
using graph_engine_test::KvuRunnerTest;
using graph_engine_test::KvuTensor;
using graph_engine_test::make_kvu_graph;
using graph_engine_test::make_simple_kvu_graph;
using Sizes = std::map<std::string, std::int32_t>;

// Host memory a device buffer may be made over.
struct alignas(4096) UserMemory {
  std::uint8_t bytes[3 * 4096];
  void* at(std::size_t offset) { return bytes + offset; }
};

std::uint64_t host_address(wesk::TensorBuffer* buffer) { return buffer->data({}).first; }
std::uint64_t host_address(const void* pointer) { return reinterpret_cast<std::uint64_t>(pointer); }
const DorvBuffer& dorv_buffer(wesk::TensorBuffer* buffer) { return dynamic_cast<const DorvBuffer&>(*buffer); }

class KvuBuffersTest : public KvuRunnerTest {
 protected:
  // A runner of the simple graph on a fresh registry, a fast-PM one with an offset of 16.
  struct Made {
    std::unique_ptr<graph_engine_test::KvuGraph> graph;
    std::unique_ptr<tarq::Attrs> attrs;
    std::unique_ptr<KvuKernelRunner> runner;
  };
  Made fresh_runner(bool fast_pm) {
    registry().reset_for_testing();
    Made made;
    made.graph = graph_engine_test::make_simple_kvu_graph();
    if (fast_pm) made.graph->npu->set_attr("fast_pm_mc_code_offset", std::uint64_t{16});
    made.attrs = kvu_attrs(made.graph->npu);
    made.runner = make_runner(made.graph->npu, made.attrs.get());
    return made;
  }
};

TEST_F(KvuBuffersTest, TensorBuffersViewTheBufferObjectOfTheirRegister) {
  // A register-3 input lives in the output buffer; it fits there though not in input_.
  auto g = make_kvu_graph({{"a", {1, 2, 4, 8}, 2, 64}, {"b", {1, 2, 4, 8}, 3, 1024}}, {{"out", {1, 2, 4, 8}, 3, 0}});
  g->npu->set_attr("reg_id_to_size", Sizes{{"REG_2", 256}, {"REG_3", 4096}});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  const auto inputs = runner.get_inputs();
  ASSERT_EQ(inputs.size(), 2u);
  EXPECT_EQ(host_address(inputs[0]), host_address(p.input().map<std::uint8_t*>() + 64));
  EXPECT_EQ(dorv_buffer(inputs[0]).bo().address(), p.input().address() + 64);
  EXPECT_EQ(host_address(inputs[1]), host_address(p.output().map<std::uint8_t*>() + 1024));
  EXPECT_EQ(dorv_buffer(inputs[1]).bo().address(), p.output().address() + 1024);
  EXPECT_EQ(dorv_buffer(inputs[1]).strides(), (std::vector<std::int32_t>{64, 32, 8, 1}));
  // Whatever the index: the first byte and the whole view.
  EXPECT_EQ(inputs[0]->data({0, 1, 3, 7}), inputs[0]->data({}));
  EXPECT_EQ(inputs[0]->data({}).second, 64u);
  EXPECT_EQ(inputs[0]->get_location(), wesk::TensorBuffer::location_t::HOST_VIRT);
  EXPECT_EQ(host_address(runner.get_outputs().at(0)), host_address(p.output().map()));
  // The runner's buffers are its own: create_inputs makes further views of the same bytes.
  auto more = runner.create_inputs();
  EXPECT_EQ(more.at(1)->data({}), inputs[1]->data({}));
}

TEST_F(KvuBuffersTest, InputsShareTheOneUserPointer) {
  auto g = make_kvu_graph({{"a", {1, 2, 4, 8}, 2, 0}, {"b", {1, 2, 4, 8}, 2, 512}}, {{"out", {1, 2, 4, 8}, 3, 0}});
  g->npu->set_attr("reg_id_to_size", Sizes{{"REG_2", 4096}, {"REG_3", 4096}});
  KvuKernelRunner& runner = runner_for(g->npu);
  KvuKernelRunnerPeer p{runner};
  UserMemory user;
  runner.set_input_ptrs({user.at(0)});
  const auto inputs = runner.get_inputs();
  EXPECT_EQ(host_address(inputs[0]), host_address(user.at(0)));
  EXPECT_EQ(host_address(inputs[1]), host_address(user.at(512)));
  EXPECT_EQ(p.user_input_ptrs(), std::vector<void*>{user.at(0)});
  // The buffer object over the host memory has the register's size.
  const auto info = dorv::testing::info(p.input());
  EXPECT_TRUE(info.user_memory);
  EXPECT_EQ(info.size, 4096u);
  EXPECT_EQ(p.input().map(), user.at(0));
  EXPECT_EQ(info.group, 1u);
}

TEST_F(KvuBuffersTest, RefusedUserPointersChangeNothing) {
  const std::vector<KvuTensor> plain{{"in", {1, 4, 4, 4}, 2, 0}};
  const std::vector<KvuTensor> padded{{"in", {1, 4, 4, 3}, 2, 0, {64, 16, 4, 1}}};
  UserMemory user;
  void* aligned = user.at(0);
  void* misaligned = user.at(64);
  struct Case {
    const char* name;
    const std::vector<KvuTensor>* inputs;
    bool output;
    std::vector<void*> ptrs;
    std::string message;
  };
  const Case cases[] = {
      {"a misaligned input pointer", &plain, false, {misaligned}, "User input pointer is not 4K aligned."},
      {"a misaligned first pointer", &plain, false, {misaligned, aligned}, "User input pointer is not 4K aligned."},
      {"two input pointers", &plain, false, {aligned, misaligned}, "Zero copy mutilpul input is not supported."},
      {"an input pointer while inputs are padded",
       &padded,
       false,
       {aligned},
       "Zero copy is not supported when padding is required."},
      {"a misaligned output pointer", &plain, true, {misaligned}, "User output pointer is not 4K aligned."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    registry().reset_for_testing();
    auto g = make_kvu_graph(*c.inputs, {{"out", {1, 4, 4, 4}, 3, 0}});
    auto attrs = kvu_attrs(g->npu);
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    const auto inputs = runner->get_inputs();
    const auto outputs = runner->get_outputs();
    const auto input_id = dorv::testing::id_of(p.input());
    const auto output_id = dorv::testing::id_of(p.output());
    const std::string text = error_text<std::runtime_error>([&] {
      if (c.output) {
        runner->set_output_ptrs(c.ptrs);
      } else {
        runner->set_input_ptrs(c.ptrs);
      }
    });
    EXPECT_EQ(text, c.message);
    EXPECT_TRUE(p.user_input_ptrs().empty());
    EXPECT_TRUE(p.user_output_ptrs().empty());
    EXPECT_EQ(runner->get_inputs(), inputs);
    EXPECT_EQ(runner->get_outputs(), outputs);
    EXPECT_EQ(dorv::testing::id_of(p.input()), input_id);
    EXPECT_EQ(dorv::testing::id_of(p.output()), output_id);
  }
}

TEST_F(KvuBuffersTest, AFailedZeroCopyIsUndoneAndAnEmptyListClearsThePointers) {
  // In a user-buffer mode the tensor buffers are made only with the host's memory, so a bad
  // register shows there: the first input is already over the user memory by then.
  auto g = make_kvu_graph({{"a", {1, 4, 4, 4}, 2, 0}, {"b", {1, 4, 4, 4}, 5, 0}}, {{"out", {1, 4, 4, 4}, 3, 0}});
  auto attrs = kvu_attrs(g->npu);
  attrs->set_attr("work_mode", std::string("user_input_output_ptr"));
  auto runner = make_runner(g->npu, attrs.get());
  KvuKernelRunnerPeer p{*runner};
  const auto placeholder = dorv::testing::id_of(p.input());
  UserMemory user;
  const std::string text = error_text<std::runtime_error>([&] { runner->set_input_ptrs({user.at(0)}); });
  EXPECT_TRUE(graph_engine_test::positioned(text, "Invalid reg id for this tensor: 5")) << text;
  EXPECT_TRUE(p.user_input_ptrs().empty());
  EXPECT_EQ(dorv::testing::id_of(p.input()), placeholder);
  EXPECT_TRUE(runner->get_inputs().empty());

  auto ok = make_kvu_graph({{"a", {1, 4, 4, 4}, 2, 0}}, {{"out", {1, 4, 4, 4}, 3, 0}});
  KvuKernelRunner& good = runner_for(ok->npu);
  good.set_input_ptrs({user.at(0)});
  good.set_output_ptrs({user.at(4096)});
  const auto inputs = good.get_inputs();
  good.set_input_ptrs({});
  good.set_output_ptrs({});
  KvuKernelRunnerPeer q{good};
  EXPECT_TRUE(q.user_input_ptrs().empty());
  EXPECT_TRUE(q.user_output_ptrs().empty());
  EXPECT_EQ(good.get_inputs(), inputs);
}

TEST_F(KvuBuffersTest, OutputPointersGoToTheOutputsInOrder) {
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 0}}, {{"o1", {1, 4, 4, 4}, 3, 0}, {"o2", {1, 4, 4, 4}, 3, 256}});
  g->npu->set_attr("reg_id_to_size", Sizes{{"REG_2", 4096}, {"REG_3", 4096}});
  UserMemory user;
  {
    SCOPED_TRACE("one pointer: the second output lies in the first one's buffer");
    KvuKernelRunner& runner = runner_for(g->npu);
    runner.set_output_ptrs({user.at(0)});
    const auto outputs = runner.get_outputs();
    EXPECT_EQ(host_address(outputs[0]), host_address(user.at(0)));
    EXPECT_EQ(host_address(outputs[1]), host_address(user.at(256)));
  }
  {
    SCOPED_TRACE("one pointer each");
    KvuKernelRunner& runner = runner_for(g->npu);
    runner.set_output_ptrs({user.at(0), user.at(8192)});
    const auto outputs = runner.get_outputs();
    EXPECT_EQ(host_address(outputs[0]), host_address(user.at(0)));
    EXPECT_EQ(host_address(outputs[1]), host_address(user.at(8192 + 256)));
    EXPECT_EQ(dorv::testing::info(KvuKernelRunnerPeer{runner}.output()).size, 4096u);
  }
}

TEST_F(KvuBuffersTest, UserModesViewFourBytesOfTheHostsBuffers) {
  auto g = make_kvu_graph({{"in", {1, 4, 4, 4}, 2, 64}}, {{"out", {1, 4, 4, 4}, 3, 128}});
  {
    SCOPED_TRACE("user_input_output_ptr");
    auto attrs = kvu_attrs(g->npu);
    attrs->set_attr("work_mode", std::string("user_input_output_ptr"));
    auto runner = make_runner(g->npu, attrs.get());
    UserMemory user;
    runner->set_input_ptrs({user.at(0)});
    runner->set_output_ptrs({user.at(4096)});
    EXPECT_EQ(runner->get_inputs().at(0)->data({}), std::make_pair(host_address(user.at(64)), size_t{4}));
    EXPECT_EQ(runner->get_outputs().at(0)->data({}), std::make_pair(host_address(user.at(4096 + 128)), size_t{4}));
  }
  {
    SCOPED_TRACE("user_sub_bo");
    registry().reset_for_testing();
    auto attrs = kvu_attrs(g->npu);
    attrs->set_attr("work_mode", std::string("user_sub_bo"));
    auto runner = make_runner(g->npu, attrs.get());
    KvuKernelRunnerPeer p{*runner};
    dorv::bo parent(p.hw_context(), 16384, dorv::bo::host_only, 1);
    EXPECT_EQ(runner->create_input_sub_bo(&parent, 4096, 8192), &p.input());
    EXPECT_EQ(runner->create_output_sub_bo(&parent, 4096, 4096), &p.output());
    const auto inputs = runner->create_inputs();
    const auto outputs = runner->create_outputs();
    EXPECT_EQ(dorv_buffer(inputs.at(0).get()).bo().address(), parent.address() + 8192 + 64);
    EXPECT_EQ(inputs[0]->data({}).second, 4u);
    EXPECT_EQ(dorv_buffer(outputs.at(0).get()).bo().address(), parent.address() + 4096 + 128);
    EXPECT_EQ(outputs[0]->data({}).second, 4u);
  }
}

// Fast-PM runners keep every buffer object made over host memory (each runlist index may
// bind its own); others keep the last one.
TEST_F(KvuBuffersTest, UserBufferObjectsStayAliveInFastPmModeOnly) {
  UserMemory user;
  for (bool fast_pm : {false, true}) {
    SCOPED_TRACE(fast_pm ? "fast PM" : "no fast PM");
    const Made made = fresh_runner(fast_pm);
    KvuKernelRunner* runner = made.runner.get();
    KvuKernelRunnerPeer p{*runner};
    const auto input_id = dorv::testing::id_of(p.input());
    for (int direction = 0; direction < 2; ++direction) {
      const auto create = [&](void* pointer) {
        return direction == 0 ? runner->create_input_bo({pointer}, {4096})
                              : runner->create_output_bo({pointer}, {4096});
      };
      dorv::bo* first = create(user.at(0));
      const auto first_id = dorv::testing::id_of(*first);
      dorv::bo* second = create(user.at(4096));
      EXPECT_EQ(first != second, fast_pm);
      if (fast_pm) {
        EXPECT_EQ(dorv::testing::id_of(*first), first_id);
      }
      EXPECT_EQ(second->map(), user.at(4096));
      EXPECT_EQ(dorv::testing::info(*second).group, direction == 0 ? 1u : 3u);
      EXPECT_EQ(dorv::testing::info(*second).flags, dorv::bo::host_only);
      EXPECT_EQ((direction == 0 ? p.user_input_bos() : p.user_output_bos()).size(), fast_pm ? 2u : 0u);
    }
    EXPECT_EQ(dorv::testing::id_of(p.input()), input_id);

    dorv::bo parent(p.hw_context(), 8192, dorv::bo::host_only, 1);
    dorv::bo* sub = runner->create_input_sub_bo(&parent, 4096, 4096);
    EXPECT_EQ(dorv::testing::id_of(*sub), dorv::testing::id_of(p.input()));
    EXPECT_EQ(sub == &p.input(), !fast_pm);
  }
}

TEST_F(KvuBuffersTest, EmptyListsAndNullParentsAreRefused) {
  auto g = make_simple_kvu_graph();
  KvuKernelRunner& runner = runner_for(g->npu);
  UserMemory user;
  const auto refused = [](const std::function<void()>& call) { return error_text<std::invalid_argument>(call); };
  EXPECT_EQ(refused([&] { runner.create_input_bo({}, {4096}); }), "Input pointers or sizes are empty.");
  EXPECT_EQ(refused([&] { runner.create_input_bo({user.at(0)}, {}); }), "Input pointers or sizes are empty.");
  EXPECT_EQ(refused([&] { runner.create_output_bo({}, {}); }), "Output pointers or sizes are empty.");
  EXPECT_EQ(refused([&] { runner.create_input_sub_bo(nullptr, 4, 0); }), "Input parent BO is null.");
  EXPECT_EQ(refused([&] { runner.create_output_sub_bo(nullptr, 4, 0); }), "Output parent BO is null.");
}

TEST_F(KvuBuffersTest, SyncsMoveWholeBufferObjects) {
  for (bool fast_pm : {false, true}) {
    SCOPED_TRACE(fast_pm ? "fast PM" : "no fast PM");
    const Made made = fresh_runner(fast_pm);
    KvuKernelRunner* runner = made.runner.get();
    KvuKernelRunnerPeer p{*runner};
    dorv::testing::clear_calls();
    runner->sync_bos(&p.input(), &p.output());
    runner->sync_bo_from_device(&p.output());
    std::vector<std::tuple<std::uint64_t, int, std::uint64_t, std::uint64_t>> syncs;
    for (const auto& call : dorv::testing::calls("bo", "sync")) {
      syncs.emplace_back(call.object, call.direction, call.size, call.offset);
    }
    using Sync = std::tuple<std::uint64_t, int, std::uint64_t, std::uint64_t>;
    const Sync in{dorv::testing::id_of(p.input()), 0, p.input().size(), 0};
    const Sync out{dorv::testing::id_of(p.output()), 1, p.output().size(), 0};
    const std::vector<Sync> expected = fast_pm ? std::vector<Sync>{in, out} : std::vector<Sync>{in, out, out};
    EXPECT_EQ(syncs, expected);
  }
}

TEST_F(KvuBuffersTest, RegisterSizesReadAsZeroWhenAbsent) {
  auto g = make_simple_kvu_graph();
  g->npu->set_attr("reg_id_to_size", Sizes{{"REG_3", 4096}});
  auto attrs = kvu_attrs(g->npu);
  // The host brings the input memory.
  attrs->set_attr("work_mode", std::string("user_sub_bo"));
  auto runner = make_runner(g->npu, attrs.get());
  EXPECT_EQ(runner->get_input_buffer_size(), 0u);
  EXPECT_EQ(runner->get_output_buffer_size(), 4096u);
  EXPECT_EQ(KvuKernelRunnerPeer{*runner}.reg_id_to_size().count("REG_2"), 1u);
}

// Views keep the memory they show: tensor buffers a host holds stay readable after the
// runner is gone.
TEST_F(KvuBuffersTest, ViewsOutliveTheRunner) {
  auto g = make_simple_kvu_graph();
  auto attrs = kvu_attrs(g->npu);
  auto runner = make_runner(g->npu, attrs.get());
  auto inputs = runner->create_inputs();
  auto outputs = runner->create_outputs();
  graph_engine_test::put_bytes(inputs[0].get(), std::vector<std::int8_t>(64, 7));
  runner.reset();
  EXPECT_EQ(graph_engine_test::bytes_of(inputs[0].get()), std::vector<std::int8_t>(64, 7));
  EXPECT_EQ(graph_engine_test::bytes_of(outputs[0].get()), std::vector<std::int8_t>(64, 0));
}

}  // namespace
