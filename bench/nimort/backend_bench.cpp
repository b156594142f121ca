// One DORV execution as a runner drives it (input syncs, execute, output sync) through
// the backend, against the same device-runtime calls made bare. The call log is off and
// the kernel has no host function, so the figures are the layers' own cost plus the
// emulator's; strict memory mode adds the copies of the syncs.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "backend/dorv/dorv_allocator.h"
#include "backend/dorv/dorv_backend.h"
#include "backend/dorv/dorv_context.h"
#include "dorv/dorv.h"
#include "dorv/formats.h"
#include "dorv/testing.h"

namespace {

using namespace nimort;

void prepare(bool strict) {
  dorv::testing::reset();
  dorv::testing::set_call_log(false);
  dorv::testing::set_memory_mode(strict ? dorv::testing::memory_mode::strict : dorv::testing::memory_mode::coherent);
}

ContextConfig vadd_config(const std::vector<char>& elf) {
  return {{"kernel_name", std::string("vadd")},
          {"kernel_data", reinterpret_cast<const uint8_t*>(elf.data())},
          {"kernel_data_size", static_cast<uint64_t>(elf.size())}};
}

// range(0): bytes per buffer; range(1): strict memory mode.
void BM_BackendExecuteWithSyncs(benchmark::State& state) {
  prepare(state.range(1) != 0);
  const auto bytes = static_cast<uint64_t>(state.range(0));
  {
    const std::vector<char> elf = dorv::format::write_control_elf({{"vadd"}, {}});
    auto ctx = std::make_shared<DORVContext>("bench", QosMap{}, nullptr);
    ctx->init(vadd_config(elf));
    DORVBackend backend(ctx);
    std::shared_ptr<IAlloc> alloc = backend.allocator();
    std::vector<std::shared_ptr<IBuffer>> buffers;
    for (int32_t i = 0; i < 3; ++i) {
      buffers.push_back(alloc->allocate(bytes, BufferAccess::ReadWrite));
      BufferInfo record;
      record.kernel_arg_idx = i;
      buffers.back()->set_info(record);
    }
    backend.init_kernel("vadd");
    backend.setup_runs(buffers);
    for (auto _ : state) {
      buffers[0]->sync_to_device();
      buffers[2]->sync_to_device();
      backend.execute();
      buffers[1]->sync_from_device();
    }
  }
  dorv::testing::reset();
}
BENCHMARK(BM_BackendExecuteWithSyncs)->Args({4096, 0})->Args({4096, 1})->Args({1 << 20, 1});

void BM_BareExecuteWithSyncs(benchmark::State& state) {
  prepare(state.range(1) != 0);
  const auto bytes = static_cast<size_t>(state.range(0));
  {
    const std::vector<char> elf_bytes = dorv::format::write_control_elf({{"vadd"}, {}});
    dorv::device device(0);
    dorv::hw_context hw(device, dorv::qos_type{}, dorv::hw_context::shared);
    hw.add_config(dorv::elf(elf_bytes.data(), elf_bytes.size()));
    std::vector<dorv::bo> bos;
    for (int i = 0; i < 3; ++i) {
      bos.push_back(dorv::ext::bo(device, bytes));
      (void)bos.back().map();
    }
    dorv::run run(dorv::ext::kernel(hw, "vadd"));
    for (int i = 0; i < 3; ++i) run.set_arg_at_index(i, bos[i]);
    for (auto _ : state) {
      bos[0].sync(dorv::host_to_device, bytes, 0);
      bos[2].sync(dorv::host_to_device, bytes, 0);
      run.start();
      if (run.wait2(std::chrono::milliseconds(0)) != dorv::run::state::completed) state.SkipWithError("run failed");
      bos[1].sync(dorv::device_to_host, bytes, 0);
    }
  }
  dorv::testing::reset();
}
BENCHMARK(BM_BareExecuteWithSyncs)->Args({4096, 0})->Args({4096, 1})->Args({1 << 20, 1});

}  // namespace
