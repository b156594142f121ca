// The data-movement kernels of the CPU runner on float tensors of about 64 MiB, each beside
// memcpy in the same iterations: concat on the last axis and on axis 1, permute NHWC to
// NCHW and a middle-axis swap, CONSTANT pad by one pixel around H and W, and strided slices
// of a stride-1 box and a stride-2 grid. memcpy copies the larger of the bytes the kernel
// reads and writes: for a strided slice the bytes read are the 64-byte lines holding a
// gathered element, the least it can fetch. "ratio" is the kernel's rate over memcpy's;
// the goal is 0.5 or more. Run modes 0 (one thread) and 3 (tasks); medians of 5 rounds.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "beside_memcpy.h"
#include "cpu_op_base.h"
#include "cpu_reg_func.h"
#include "cpu_runner.h"
#include "cpu_util.h"
#include "tarq/attrs/attrs.h"
#include "tarq/graph/graph.h"

using namespace wesk::cpu;

namespace {

using SetAttrs = std::function<void(tarq::Attrs&)>;

// A strided slice with positive strides, for the lines it reads.
struct Slice {
  std::vector<int> begin, end, strides;
};

struct Case {
  std::string type;
  std::vector<std::vector<int>> inputs;
  SetAttrs attrs;
  Slice slice;  // strided slices only
};

std::unique_ptr<tarq::Attrs> data_attrs(const std::vector<int>& shape) {
  auto attrs = tarq::Attrs::create();
  attrs->set_attr("shape", shape);
  attrs->set_attr("data_type", std::string("FLOAT32"));
  return attrs;
}

CPUTensorBuffer* buffer_of(const tarq::Op* op) { return CPUTensorBufferPool::instance().get_or_create(op); }

// The graph of one case: its inputs filled, the op and its kernel.
struct Fixture {
  std::unique_ptr<tarq::Graph> graph = tarq::Graph::create("bench");
  tarq::Op* op = nullptr;
  CPUOPBase* kernel = nullptr;

  explicit Fixture(const Case& c) {
    std::vector<tarq::Op*> producers;
    for (size_t i = 0; i < c.inputs.size(); ++i) {
      producers.push_back(graph->add_op("x" + std::to_string(i), "data", data_attrs(c.inputs[i]), {}));
      CPUTensorBuffer* tb = buffer_of(producers.back());
      float* data = tb->data_as<float>();
      for (std::uint64_t k = 0; k < tb->data_num(); ++k) data[k] = static_cast<float>(k % 1000) * 0.5f;
    }
    auto attrs = tarq::Attrs::create();
    attrs->set_attr("data_type", std::string("FLOAT32"));
    c.attrs(*attrs);
    op = graph->add_op("y", c.type, std::move(attrs), {{"input", producers}});
    kernel = CPUOPRegistry::instance().get_op_func(c.type)(graph->get_leaf_subgraph(op), op, input_buffers_of(op),
                                                           buffer_of(op));
  }
  std::uint64_t output_bytes() const { return buffer_of(op)->data_num() * sizeof(float); }
};

// The 64-byte lines of a float input (its data starts on a page) that hold an element
// of the slice.
std::uint64_t slice_line_bytes(const std::vector<int>& shape, const Slice& s) {
  const size_t n = shape.size();
  std::vector<std::int64_t> stride(n, 1), extent(n);
  for (size_t k = n - 1; k > 0; --k) stride[k - 1] = stride[k] * shape[k];
  std::int64_t count = 1;
  for (size_t k = 0; k < n; ++k) {
    extent[k] = (s.end[k] - s.begin[k] + s.strides[k] - 1) / s.strides[k];
    count *= extent[k];
  }
  std::vector<bool> line(static_cast<size_t>(stride[0] * shape[0] * 4 / 64 + 1), false);
  for (std::int64_t a = 0; a < count; ++a) {
    std::int64_t rest = a, offset = 0;
    for (size_t k = n; k-- > 0;) {
      offset += (s.begin[k] + rest % extent[k] * s.strides[k]) * stride[k];
      rest /= extent[k];
    }
    line[static_cast<size_t>(offset * 4 / 64)] = true;
  }
  std::uint64_t lines = 0;
  for (bool touched : line) lines += touched ? 1 : 0;
  return lines * 64;
}

void run_case(benchmark::State& state, const Case& c) {
  Fixture f(c);
  brelan::bench::MovedBytes moved{0, f.output_bytes()};
  if (c.slice.begin.empty()) {
    for (const std::vector<int>& shape : c.inputs) {
      std::uint64_t elements = 1;
      for (int d : shape) elements *= static_cast<std::uint64_t>(d);
      moved.read += elements * sizeof(float);
    }
  } else {
    moved.read = slice_line_bytes(c.inputs[0], c.slice);
  }
  CpuRunnerSettings::instance().set_run_mode(static_cast<int>(state.range(0)));
  brelan::bench::measure_beside_memcpy(
      state,
      [&] {
        f.kernel->read();
        f.kernel->calculate();
      },
      moved);
  CpuRunnerSettings::instance().set_run_mode(3);
}

Case strided_slice(std::vector<int> input, Slice s) {
  return {"strided_slice", {std::move(input)}, [s](tarq::Attrs& a) {
            a.set_attr("begin", s.begin);
            a.set_attr("end", s.end);
            a.set_attr("strides", s.strides);
          },
          s};
}

// "permute" has no op definition: its output shape is given. About 64 MiB of floats in each output: 512 x 512 x 64.
const Case kConcatLast{"concat", {{1, 512, 512, 32}, {1, 512, 512, 32}}, [](tarq::Attrs& a) { a.set_attr("axis", -1); }, {}};
const Case kConcatAxis1{"concat", {{1, 256, 512, 64}, {1, 256, 512, 64}}, [](tarq::Attrs& a) { a.set_attr("axis", 1); }, {}};
const Case kPermuteNchw{"permute", {{1, 512, 512, 64}},
                        [](tarq::Attrs& a) {
                          a.set_attr("order", std::vector<int>{0, 3, 1, 2});
                          a.set_attr("shape", std::vector<int>{1, 64, 512, 512});
                        },
                        {}};
const Case kPermuteMiddle{"permute", {{8, 256, 128, 64}},
                          [](tarq::Attrs& a) {
                            a.set_attr("order", std::vector<int>{0, 2, 1, 3});
                            a.set_attr("shape", std::vector<int>{8, 128, 256, 64});
                          },
                          {}};
const Case kPadHw{"pad", {{1, 510, 510, 64}}, [](tarq::Attrs& a) {
                    a.set_attr("mode", std::string("CONSTANT"));
                    a.set_attr("paddings", std::vector<int>{0, 0, 1, 1, 1, 1, 0, 0});
                    a.set_attr("constant_values", std::vector<float>{0});
                  }, {}};
const Case kSliceBox = strided_slice({1, 520, 520, 64}, {{0, 4, 4, 0}, {1, 516, 516, 64}, {1, 1, 1, 1}});
// A 64 MiB input, every second element along H, W and C: 8 MiB written from 16 MiB of lines.
const Case kSliceGrid = strided_slice({1, 1024, 1024, 16}, {{0, 0, 0, 0}, {1, 1024, 1024, 16}, {1, 2, 2, 2}});

#define DATA_MOVEMENT_CASE(name, c)                                                                   \
  void BM_##name(benchmark::State& state) { run_case(state, c); }                                    \
  BENCHMARK(BM_##name)->Apply([](benchmark::internal::Benchmark* b) {                                \
    brelan::bench::beside_memcpy_rounds(b->Arg(0)->Arg(3)->Unit(benchmark::kMillisecond)->MinTime(0.2)); \
  });

DATA_MOVEMENT_CASE(ConcatLastAxis, kConcatLast)
DATA_MOVEMENT_CASE(ConcatAxis1, kConcatAxis1)
DATA_MOVEMENT_CASE(PermuteNhwcToNchw, kPermuteNchw)
DATA_MOVEMENT_CASE(PermuteMiddleSwap, kPermuteMiddle)
DATA_MOVEMENT_CASE(PadConstantHw, kPadHw)
DATA_MOVEMENT_CASE(StridedSliceBox, kSliceBox)
DATA_MOVEMENT_CASE(StridedSliceGrid, kSliceGrid)

}  // namespace
