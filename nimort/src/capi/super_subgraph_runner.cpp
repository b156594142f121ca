// The super subgraph runner functions of the C interface: each checks its arguments,
// converts C arrays to the vectors the runner takes and calls one member.

#include <stdexcept>
#include <string>
#include <vector>

#include "capi/guard.h"
#include "capi/handles.h"

namespace {

using nimort::SuperSubgraphRunner;
using nimort::capi::fail;
using nimort::capi::guarded;

// Runs a member on a runner that must be there: a missing one fails with `missing`.
template <typename Body>
int32_t with_runner(nimort_super_subgraph_runner_handle runner, const char* missing, Body&& body) noexcept {
  if (runner == nullptr || !runner->runner) return fail(missing);
  return guarded([&]() -> int32_t {
    body(*runner->runner);
    return 0;
  });
}

std::vector<nimort::Tensor> tensors_of(const nimort_tensor_handle* tensors, uint64_t count) {
  if (count > 0 && tensors == nullptr) throw std::invalid_argument("tensors is required when count > 0");
  std::vector<nimort::Tensor> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (tensors[i] == nullptr) throw std::invalid_argument("tensor is required");
    out.push_back(tensors[i]->tensor);
  }
  return out;
}

std::vector<dorv::bo> bos_of(void* const* bos, uint64_t count) {
  if (count > 0 && bos == nullptr) throw std::invalid_argument("buffers is required when count > 0");
  std::vector<dorv::bo> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    if (bos[i] == nullptr) throw std::invalid_argument("buffer pointer is required");
    out.push_back(*static_cast<const dorv::bo*>(bos[i]));  // shares the host's object
  }
  return out;
}

template <typename T>
std::vector<T> list_of(const T* values, uint64_t count, const char* name) {
  if (count > 0 && values == nullptr) throw std::invalid_argument(std::string(name) + " is required");
  return count > 0 ? std::vector<T>(values, values + count) : std::vector<T>();
}

std::vector<size_t> sizes_of(const uint64_t* values, uint64_t count, const char* name) {
  const std::vector<uint64_t> list = list_of(values, count, name);
  return std::vector<size_t>(list.begin(), list.end());
}

}  // namespace

int32_t nimort_super_subgraph_runner_create_from_path(const char* path, nimort_runtime_config_handle config,
                                                      nimort_super_subgraph_runner_handle* out) {
  if (out == nullptr) return fail("nimort_super_subgraph_runner_create_from_path: out is required");
  *out = nullptr;
  if (path == nullptr || config == nullptr) {
    return fail("nimort_super_subgraph_runner_create_from_path: path and config are required");
  }
  return guarded([&]() -> int32_t {
    auto handle = std::make_unique<nimort_super_subgraph_runner>();
    handle->runner = std::make_unique<SuperSubgraphRunner>(std::string(path), *config);
    *out = handle.release();
    return 0;
  });
}

int32_t nimort_super_subgraph_runner_create_from_buffer(const void* data, uint64_t size,
                                                        nimort_runtime_config_handle config,
                                                        nimort_super_subgraph_runner_handle* out) {
  if (out == nullptr) return fail("nimort_super_subgraph_runner_create_from_buffer: out is required");
  *out = nullptr;
  if (data == nullptr || size == 0 || config == nullptr) {
    return fail("nimort_super_subgraph_runner_create_from_buffer: data, size, and config are required");
  }
  return guarded([&]() -> int32_t {
    auto handle = std::make_unique<nimort_super_subgraph_runner>();
    const auto* bytes = static_cast<const uint8_t*>(data);
    handle->bytes.assign(bytes, bytes + size);
    handle->runner = std::make_unique<SuperSubgraphRunner>(&handle->bytes, *config);
    *out = handle.release();
    return 0;
  });
}

void nimort_super_subgraph_runner_destroy(nimort_super_subgraph_runner_handle runner) { delete runner; }

int32_t nimort_super_subgraph_runner_init(nimort_super_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_super_subgraph_runner_init: runner is required",
                     [](SuperSubgraphRunner& r) { r.init(); });
}

int32_t nimort_super_subgraph_runner_run(nimort_super_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_super_subgraph_runner_run: runner is required",
                     [](SuperSubgraphRunner& r) { r.run(); });
}

int32_t nimort_super_subgraph_runner_bind_input(nimort_super_subgraph_runner_handle runner, uint64_t index,
                                                nimort_tensor_handle tensor) {
  if (runner == nullptr || !runner->runner) return fail("nimort_super_subgraph_runner_bind_input: runner is required");
  if (tensor == nullptr || tensor->tensor.data == nullptr) {
    return fail("nimort_super_subgraph_runner_bind_input: tensor.data is required");
  }
  return with_runner(runner, "nimort_super_subgraph_runner_bind_input: runner is required",
                     [&](SuperSubgraphRunner& r) { r.bind_input(index, tensor->tensor); });
}

int32_t nimort_super_subgraph_runner_bind_output(nimort_super_subgraph_runner_handle runner, uint64_t index,
                                                 nimort_tensor_handle tensor) {
  if (runner == nullptr || !runner->runner) return fail("nimort_super_subgraph_runner_bind_output: runner is required");
  if (tensor == nullptr || tensor->tensor.data == nullptr) {
    return fail("nimort_super_subgraph_runner_bind_output: tensor.data is required");
  }
  return with_runner(runner, "nimort_super_subgraph_runner_bind_output: runner is required",
                     [&](SuperSubgraphRunner& r) {
                       nimort::Tensor copy = tensor->tensor;
                       r.bind_output(index, copy);
                     });
}

int32_t nimort_super_subgraph_runner_set_shared_memory_enabled(nimort_super_subgraph_runner_handle runner,
                                                               int32_t enabled) {
  return with_runner(runner, "nimort_super_subgraph_runner_set_shared_memory_enabled: runner is required",
                     [&](SuperSubgraphRunner& r) { r.set_shared_memory_enabled(enabled != 0); });
}

int32_t nimort_super_subgraph_runner_set_jit_load_const_bo_enabled(nimort_super_subgraph_runner_handle runner,
                                                                   int32_t enabled) {
  return with_runner(runner, "nimort_super_subgraph_runner_set_jit_load_const_bo_enabled: runner is required",
                     [&](SuperSubgraphRunner& r) { r.set_jit_load_const_bo_enabled(enabled != 0); });
}

int32_t nimort_super_subgraph_runner_initialize_state_table(nimort_super_subgraph_runner_handle runner,
                                                            const uint32_t* state, uint64_t count) {
  if (runner == nullptr || !runner->runner) {
    return fail("nimort_super_subgraph_runner_initialize_state_table: runner is required");
  }
  if (count > 0 && state == nullptr) return fail("nimort_super_subgraph_runner_initialize_state_table: state is required");
  return with_runner(runner, "nimort_super_subgraph_runner_initialize_state_table: runner is required",
                     [&](SuperSubgraphRunner& r) { r.initialize_state_table(list_of(state, count, "state")); });
}

int32_t nimort_super_subgraph_runner_setup_external_tensors(nimort_super_subgraph_runner_handle runner,
                                                            const nimort_tensor_handle* tensors, uint64_t count,
                                                            int32_t start) {
  return with_runner(runner, "nimort_super_subgraph_runner_setup_external_tensors: runner is required",
                     [&](SuperSubgraphRunner& r) { r.setup_external_tensors(tensors_of(tensors, count), start); });
}

int32_t nimort_super_subgraph_runner_setup_external_bos(nimort_super_subgraph_runner_handle runner, void* const* bos,
                                                        uint64_t count, int32_t start) {
  return with_runner(runner, "nimort_super_subgraph_runner_setup_external_bos: runner is required",
                     [&](SuperSubgraphRunner& r) { r.setup_external_bos(bos_of(bos, count), start); });
}

int32_t nimort_super_subgraph_runner_clear_external_bos(nimort_super_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_super_subgraph_runner_clear_external_bos: runner is required",
                     [](SuperSubgraphRunner& r) { r.clear_external_bos(); });
}

int32_t nimort_super_subgraph_runner_sync_external_tensor_for_host(nimort_super_subgraph_runner_handle runner,
                                                                   uint32_t index) {
  return with_runner(runner, "nimort_super_subgraph_runner_sync_external_tensor_for_host: runner is required",
                     [&](SuperSubgraphRunner& r) { r.sync_external_tensor_for_host(index); });
}

int32_t nimort_super_subgraph_runner_sync_external_tensor_for_device(nimort_super_subgraph_runner_handle runner,
                                                                     uint32_t index) {
  return with_runner(runner, "nimort_super_subgraph_runner_sync_external_tensor_for_device: runner is required",
                     [&](SuperSubgraphRunner& r) { r.sync_external_tensor_for_device(index); });
}

int32_t nimort_super_subgraph_runner_update_page_external_tensors(nimort_super_subgraph_runner_handle runner,
                                                                  const nimort_tensor_handle* tensors, uint64_t count,
                                                                  const uint64_t* tensor_idxs, uint64_t idx_count) {
  return with_runner(runner, "nimort_super_subgraph_runner_update_page_external_tensors: runner is required",
                     [&](SuperSubgraphRunner& r) {
                       std::vector<nimort::Tensor> list = tensors_of(tensors, count);
                       r.update_page_external_tensors(list, sizes_of(tensor_idxs, idx_count, "tensor_idxs"));
                     });
}

int32_t nimort_super_subgraph_runner_update_page_external_bos(nimort_super_subgraph_runner_handle runner,
                                                              void* const* bos, const uint64_t* offsets, uint64_t count,
                                                              const uint64_t* tensor_idxs, uint64_t idx_count) {
  return with_runner(runner, "nimort_super_subgraph_runner_update_page_external_bos: runner is required",
                     [&](SuperSubgraphRunner& r) {
                       // In this order, so that the first failing list decides the text.
                       std::vector<dorv::bo> list = bos_of(bos, count);
                       std::vector<size_t> offset_list = sizes_of(offsets, count, "offsets");
                       std::vector<size_t> index_list = sizes_of(tensor_idxs, idx_count, "tensor_idxs");
                       r.update_page_external_bos(list, std::move(offset_list), index_list);
                     });
}

int32_t nimort_super_subgraph_runner_increase_external_bo_page_cnt(nimort_super_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_super_subgraph_runner_increase_external_bo_page_cnt: runner is required",
                     [](SuperSubgraphRunner& r) { r.increase_external_bo_page_cnt(); });
}

int32_t nimort_super_subgraph_runner_enable_multi_page(nimort_super_subgraph_runner_handle runner, int32_t enabled) {
  return with_runner(runner, "nimort_super_subgraph_runner_enable_multi_page: runner is required",
                     [&](SuperSubgraphRunner& r) { r.enable_multi_page(enabled != 0); });
}

int32_t nimort_super_subgraph_runner_sync_paged_external_tensor_for_host(nimort_super_subgraph_runner_handle runner,
                                                                         uint32_t page, uint32_t index) {
  return with_runner(runner, "nimort_super_subgraph_runner_sync_paged_external_tensor_for_host: runner is required",
                     [&](SuperSubgraphRunner& r) { r.sync_paged_external_tensor_for_host(page, index); });
}

int32_t nimort_super_subgraph_runner_sync_paged_external_tensor_for_device(nimort_super_subgraph_runner_handle runner,
                                                                           uint32_t page, uint32_t index) {
  return with_runner(runner, "nimort_super_subgraph_runner_sync_paged_external_tensor_for_device: runner is required",
                     [&](SuperSubgraphRunner& r) { r.sync_paged_external_tensor_for_device(page, index); });
}

int32_t nimort_super_subgraph_runner_reset_page_external_bos(nimort_super_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_super_subgraph_runner_reset_page_external_bos: runner is required",
                     [](SuperSubgraphRunner& r) { r.reset_page_external_bos(); });
}

int32_t nimort_super_subgraph_runner_setup_page_runlist(nimort_super_subgraph_runner_handle runner,
                                                        uint64_t page_count) {
  return with_runner(runner, "nimort_super_subgraph_runner_setup_page_runlist: runner is required",
                     [&](SuperSubgraphRunner& r) { r.setup_page_runlist(page_count); });
}

int32_t nimort_super_subgraph_runner_update_runlist(nimort_super_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_super_subgraph_runner_update_runlist: runner is required",
                     [](SuperSubgraphRunner& r) { r.update_runlist(); });
}

int32_t nimort_super_subgraph_runner_update_dorv_runlist(nimort_super_subgraph_runner_handle runner,
                                                         int32_t bind_stage, uint64_t stage) {
  return with_runner(runner, "nimort_super_subgraph_runner_update_dorv_runlist: runner is required",
                     [&](SuperSubgraphRunner& r) { r.update_dorv_runlist(bind_stage != 0, stage); });
}

int32_t nimort_super_subgraph_runner_is_standby_ready(nimort_super_subgraph_runner_handle runner, int32_t* out) {
  if (out == nullptr) return fail("nimort_super_subgraph_runner_is_standby_ready: out is required");
  *out = 0;
  return with_runner(runner, "nimort_super_subgraph_runner_is_standby_ready: runner is required",
                     [&](SuperSubgraphRunner& r) { *out = r.is_standby_ready() ? 1 : 0; });
}

int32_t nimort_super_subgraph_runner_swap_runlist(nimort_super_subgraph_runner_handle runner, const uint32_t* state,
                                                  uint64_t count) {
  if (runner == nullptr || !runner->runner) return fail("nimort_super_subgraph_runner_swap_runlist: runner is required");
  if (count > 0 && state == nullptr) return fail("nimort_super_subgraph_runner_swap_runlist: state is required");
  return with_runner(runner, "nimort_super_subgraph_runner_swap_runlist: runner is required",
                     [&](SuperSubgraphRunner& r) { r.swap_runlist(list_of(state, count, "state")); });
}
