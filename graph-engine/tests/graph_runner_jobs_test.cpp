// Graph runners made, run and destroyed on several threads.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "graph-engine/graph_runner.hpp"
#include "graph_runner_fixtures.hpp"

namespace {

using graph_engine_test::bytes_of;
using graph_engine_test::GraphRunnerTest;
using graph_engine_test::make_chain;
using graph_engine_test::put_bytes;
using Buffers = std::vector<wesk::TensorBuffer*>;
using Bytes = std::vector<std::int8_t>;
using OwnedBuffers = std::vector<std::unique_ptr<wesk::TensorBuffer>>;

// Byte k is first + k * step, wrapping in 8 bits.
Bytes pattern(size_t size, int first, int step) {
  Bytes bytes(size);
  for (size_t k = 0; k < size; ++k) bytes[k] = static_cast<std::int8_t>(first + static_cast<int>(k) * step);
  return bytes;
}

// What `stages` stand-ins (each adds one to every byte) make of the input.
Bytes plus(const Bytes& in, int stages) {
  Bytes out(in.size());
  for (size_t k = 0; k < in.size(); ++k) out[k] = static_cast<std::int8_t>(in[k] + stages);
  return out;
}

size_t wrong_bytes(const Bytes& got, const Bytes& want) {
  if (got.size() != want.size()) return want.size();
  size_t wrong = 0;
  for (size_t k = 0; k < want.size(); ++k) wrong += got[k] != want[k] ? 1 : 0;
  return wrong;
}

std::unique_ptr<tarq::Attrs> async_attrs() {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("async_exec", true);
  return attrs;
}

// The caller's buffers of one job.
struct JobBuffers {
  explicit JobBuffers(GraphRunner& runner) : in(runner.create_inputs()), out(runner.create_outputs()) {}
  Buffers inputs() const { return {in[0].get()}; }
  Buffers outputs() const { return {out[0].get()}; }
  OwnedBuffers in;
  OwnedBuffers out;
};

// ---- the stand-ins on several threads ----

// Runners made, run and destroyed on eight threads at once record every creation, run
// and destruction.
TEST_F(GraphRunnerTest, RunnersOnSeveralThreadsAreAllRecorded) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 3;
  std::vector<std::thread> threads;
  std::vector<size_t> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        auto g = make_chain({"kvu", "kvu"});
        auto attrs = round % 2 == 0 ? async_attrs() : tarq::Attrs::create();
        GraphRunner runner(g->builder.root(), attrs.get(), false);
        JobBuffers job(runner);
        const Bytes bytes = pattern(4, t, round + 1);
        put_bytes(job.in[0].get(), bytes);
        runner.execute_and_wait(job.inputs(), job.outputs(), 0);
        wrong[t] += wrong_bytes(bytes_of(job.out[0].get()), plus(bytes, 2));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<size_t>(kThreads, 0));
  EXPECT_EQ(log().created.size(), 2u * kThreads * kRounds);
  EXPECT_EQ(log().destroyed.size(), 2u * kThreads * kRounds);
  EXPECT_EQ(log().calls_of("c0").size(), 1u * kThreads * kRounds);
  EXPECT_EQ(log().calls_of("c1").size(), 1u * kThreads * kRounds);
}

}  // namespace
