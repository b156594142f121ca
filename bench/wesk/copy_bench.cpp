/*
 * Times wesk::TensorBuffer::copy_tensor_buffer between two flat CPU buffers: a plain INT8 copy at
 * three batch sizes, and a conversion in each direction between 32-bit float and 8-bit XINT.
 * Tensors and buffers are set up before the timed loop, so only the copy itself is measured. Both
 * conversions count the bytes of their float side, which makes their throughput figures directly
 * comparable.
 */
#include <benchmark/benchmark.h>

#include "tarq/tensor/tensor.h"
#include "wesk/runner/cpu_flat_tensor_buffer.h"
#include "wesk/runner/tensor_buffer.h"

namespace {

// A host-to-host copy of `batch` batches of 64 KiB each.
void BM_CopyVirtToVirt(benchmark::State& state) {
  const int batch = static_cast<int>(state.range(0));
  auto t = tarq::Tensor::create("t", {batch, 64, 1024}, tarq::DataType(tarq::DataType::INT, 8));
  auto from = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  auto to = wesk::alloc_cpu_flat_tensor_buffer(t.get());
  for (auto _ : state) {
    wesk::TensorBuffer::copy_tensor_buffer(from.get(), to.get());
    // Makes the compiler assume the written memory is read, so the copy's stores must really
    // happen in each iteration.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(t->get_data_size()));
}
BENCHMARK(BM_CopyVirtToVirt)->Arg(1)->Arg(8)->Arg(64);

void BM_FloatToFixPoint(benchmark::State& state) {
  auto from_t = tarq::Tensor::create("t", {4, 256, 1024}, tarq::DataType(tarq::DataType::FLOAT, 32));
  auto to_t = tarq::Tensor::create("t", {4, 256, 1024}, tarq::DataType(tarq::DataType::XINT, 8));
  to_t->set_attr("fix_point", 4);
  auto from = wesk::alloc_cpu_flat_tensor_buffer(from_t.get());
  auto to = wesk::alloc_cpu_flat_tensor_buffer(to_t.get());
  for (auto _ : state) {
    wesk::TensorBuffer::copy_tensor_buffer(from.get(), to.get());
    benchmark::ClobberMemory();
  }
  // Counts the float source: 4 x 256 x 1024 values of 4 bytes are 4 MiB per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(from_t->get_data_size()));
}
BENCHMARK(BM_FloatToFixPoint);

void BM_FixPointToFloat(benchmark::State& state) {
  auto from_t = tarq::Tensor::create("t", {4, 256, 1024}, tarq::DataType(tarq::DataType::XINT, 8));
  auto to_t = tarq::Tensor::create("t", {4, 256, 1024}, tarq::DataType(tarq::DataType::FLOAT, 32));
  from_t->set_attr("fix_point", 4);
  auto from = wesk::alloc_cpu_flat_tensor_buffer(from_t.get());
  auto to = wesk::alloc_cpu_flat_tensor_buffer(to_t.get());
  for (auto _ : state) {
    wesk::TensorBuffer::copy_tensor_buffer(from.get(), to.get());
    benchmark::ClobberMemory();
  }
  // Here the float side is the destination.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(to_t->get_data_size()));
}
BENCHMARK(BM_FixPointToFloat);

}  // namespace
