// The subgraph runner and tensor functions of the C interface.

#include <stdexcept>
#include <string>

#include "capi/guard.h"
#include "capi/handles.h"
#include "capi/parsers.h"

namespace {

using nimort::capi::fail;
using nimort::capi::guarded;

nimort::SubGraphRunner* runner_of(nimort_subgraph_runner_handle runner) {
  return runner != nullptr ? runner->runner.get() : nullptr;
}

// The shared context of an optional external context handle.
std::shared_ptr<nimort::IContext> external_context(nimort_context_handle external_ctx) {
  if (external_ctx == nullptr) return nullptr;
  if (!external_ctx->context) throw std::invalid_argument("nimort_subgraph_runner_create: external_ctx is invalid");
  return external_ctx->context;
}

// Builds a handle inside the guard; the partly built handle is freed on failure.
template <typename Build>
int32_t create_runner(nimort_subgraph_runner_handle* out, Build&& build) noexcept {
  return guarded([&]() -> int32_t {
    auto handle = std::make_unique<nimort_subgraph_runner>();
    build(*handle);
    *out = handle.release();
    return 0;
  });
}

// Runs an operation on a runner that must be there.
template <typename Body>
int32_t with_runner(nimort_subgraph_runner_handle runner, const char* missing, Body&& body) noexcept {
  nimort::SubGraphRunner* r = runner_of(runner);
  if (r == nullptr) return fail(missing);
  return guarded([&]() -> int32_t {
    body(*r);
    return 0;
  });
}

// A count query: out check, cleared value, runner check.
template <typename Count>
int32_t runner_count(nimort_subgraph_runner_handle runner, uint64_t* out, const char* out_missing,
                     const char* runner_missing, Count&& count) noexcept {
  if (out == nullptr) return fail(out_missing);
  *out = 0;
  return with_runner(runner, runner_missing, [&](nimort::SubGraphRunner& r) { *out = count(r.slot0()); });
}

template <typename Bind>
int32_t bind_tensor(nimort_subgraph_runner_handle runner, nimort_tensor_handle tensor, const char* missing,
                    const char* no_data, Bind&& bind) noexcept {
  if (runner_of(runner) == nullptr || tensor == nullptr) return fail(missing);
  if (tensor->tensor.data == nullptr) return fail(no_data);
  return with_runner(runner, missing, [&](nimort::SubGraphRunner& r) { bind(r, tensor->tensor); });
}

template <typename Query>
int32_t port_flag(nimort_subgraph_runner_handle runner, int32_t* out, const char* missing, Query&& query) noexcept {
  if (runner_of(runner) == nullptr || out == nullptr) return fail(missing);
  return with_runner(runner, missing, [&](nimort::SubGraphRunner& r) { *out = query(r) ? 1 : 0; });
}

}  // namespace

int32_t nimort_subgraph_runner_create(nimort_zav_view_handle view, const char* subgraph_name,
                                      nimort_runtime_config_handle config, nimort_subgraph_runner_handle* out) {
  return nimort_subgraph_runner_create_with_context(view, subgraph_name, config, nullptr, out);
}

int32_t nimort_subgraph_runner_create_with_context(nimort_zav_view_handle view, const char* subgraph_name,
                                                   nimort_runtime_config_handle config,
                                                   nimort_context_handle external_ctx,
                                                   nimort_subgraph_runner_handle* out) {
  if (out == nullptr) return fail("nimort_subgraph_runner_create: out is required");
  *out = nullptr;
  if (view == nullptr || view->view() == nullptr || subgraph_name == nullptr || config == nullptr) {
    return fail("nimort_subgraph_runner_create: view, subgraph_name, and config are required");
  }
  return create_runner(out, [&](nimort_subgraph_runner& handle) {
    handle.runner = std::make_unique<nimort::SubGraphRunner>(*view->view(), std::string(subgraph_name), *config,
                                                             external_context(external_ctx));
  });
}

int32_t nimort_subgraph_runner_create_by_index(nimort_zav_view_handle view, int32_t subgraph_index,
                                               nimort_runtime_config_handle config, nimort_context_handle external_ctx,
                                               nimort_subgraph_runner_handle* out) {
  if (out == nullptr) return fail("nimort_subgraph_runner_create_by_index: out is required");
  *out = nullptr;
  if (view == nullptr || view->view() == nullptr || config == nullptr) {
    return fail("nimort_subgraph_runner_create_by_index: view and config are required");
  }
  if (subgraph_index < 0) return fail("nimort_subgraph_runner_create_by_index: subgraph_index must be >= 0");
  return create_runner(out, [&](nimort_subgraph_runner& handle) {
    const uint64_t count = view->view()->subgraphCount();
    if (static_cast<uint64_t>(subgraph_index) >= count) {
      throw std::out_of_range(nimort::capi::index_out_of_range("nimort_subgraph_runner_create_by_index",
                                                               static_cast<uint64_t>(subgraph_index), "subgraph",
                                                               count));
    }
    handle.runner =
        std::make_unique<nimort::SubGraphRunner>(*view->view(), subgraph_index, *config, external_context(external_ctx));
  });
}

int32_t nimort_subgraph_runner_create_from_buffer(const void* data, uint64_t size, const char* subgraph_name,
                                                  const NimortIoCallbacks* io, nimort_runtime_config_handle config,
                                                  nimort_context_handle external_ctx,
                                                  nimort_subgraph_runner_handle* out) {
  if (out == nullptr) return fail("nimort_subgraph_runner_create_from_buffer: out is required");
  *out = nullptr;
  if (data == nullptr || size == 0 || subgraph_name == nullptr || config == nullptr) {
    return fail("nimort_subgraph_runner_create_from_buffer: data, size, subgraph_name, and config are required");
  }
  if (io != nullptr && !nimort::capi::has_required_callbacks(*io)) {
    return fail(
        "nimort_subgraph_runner_create_from_buffer: io requires open_read, size, rewind, sequential_read, and close");
  }
  return create_runner(out, [&](nimort_subgraph_runner& handle) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    handle.bytes.assign(bytes, bytes + size);
    if (io != nullptr) handle.io = std::make_unique<nimort::capi::CallbackIo>(*io);
    std::shared_ptr<nimort::IContext> context = external_context(external_ctx);
    handle.runner = std::make_unique<nimort::SubGraphRunner>(handle.bytes.data(), handle.bytes.size(),
                                                             std::string(subgraph_name), handle.io.get(), *config,
                                                             std::move(context));
  });
}

void nimort_subgraph_runner_destroy(nimort_subgraph_runner_handle runner) { delete runner; }

int32_t nimort_subgraph_runner_init(nimort_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_subgraph_runner_init: runner is required",
                     [](nimort::SubGraphRunner& r) { r.init(); });
}

int32_t nimort_subgraph_runner_run(nimort_subgraph_runner_handle runner) {
  return with_runner(runner, "nimort_subgraph_runner_run: runner is required",
                     [](nimort::SubGraphRunner& r) { r.run(); });
}

int32_t nimort_subgraph_runner_bind_input(nimort_subgraph_runner_handle runner, uint64_t index,
                                          nimort_tensor_handle tensor) {
  return bind_tensor(runner, tensor, "nimort_subgraph_runner_bind_input: runner and tensor are required",
                     "nimort_subgraph_runner_bind_input: tensor.data is required",
                     [&](nimort::SubGraphRunner& r, const nimort::Tensor& t) { r.bind_input(index, t); });
}

int32_t nimort_subgraph_runner_bind_output(nimort_subgraph_runner_handle runner, uint64_t index,
                                           nimort_tensor_handle tensor) {
  return bind_tensor(runner, tensor, "nimort_subgraph_runner_bind_output: runner and tensor are required",
                     "nimort_subgraph_runner_bind_output: tensor.data is required",
                     [&](nimort::SubGraphRunner& r, const nimort::Tensor& t) {
                       // A copy: the host's handle is never changed.
                       nimort::Tensor copy = t;
                       r.bind_output(index, copy);
                     });
}

int32_t nimort_subgraph_runner_get_input_count(nimort_subgraph_runner_handle runner, uint64_t* out) {
  return runner_count(runner, out, "nimort_subgraph_runner_get_input_count: out is required",
                      "nimort_subgraph_runner_get_input_count: runner is required",
                      [](const nimort::SubGraphRunner::Impl& slot) { return slot.input_ports.size(); });
}

int32_t nimort_subgraph_runner_get_output_count(nimort_subgraph_runner_handle runner, uint64_t* out) {
  return runner_count(runner, out, "nimort_subgraph_runner_get_output_count: out is required",
                      "nimort_subgraph_runner_get_output_count: runner is required",
                      [](const nimort::SubGraphRunner::Impl& slot) { return slot.output_ports.size(); });
}

int32_t nimort_subgraph_runner_get_model(nimort_subgraph_runner_handle runner, nimort_zav_view_handle* out) {
  if (out == nullptr) return fail("nimort_subgraph_runner_get_model: out is required");
  *out = nullptr;
  nimort::SubGraphRunner* r = runner_of(runner);
  if (r == nullptr) return fail("nimort_subgraph_runner_get_model: runner is required");
  return guarded([&]() -> int32_t {
    const zav::IZAVView* view = r->slot0().view;
    if (view == nullptr) return fail("nimort_subgraph_runner_get_model: no model");
    auto handle = std::make_unique<nimort_zav_view>();
    handle->borrowed = view;
    *out = handle.release();
    return 0;
  });
}

int32_t nimort_subgraph_runner_get_context(nimort_subgraph_runner_handle runner, nimort_context_handle* out) {
  if (out == nullptr) return fail("nimort_subgraph_runner_get_context: out is required");
  *out = nullptr;
  return with_runner(runner, "nimort_subgraph_runner_get_context: runner is required", [&](nimort::SubGraphRunner& r) {
    std::shared_ptr<nimort::IContext> context = r.slot0().context;
    if (!context) return;
    auto handle = std::make_unique<nimort_context>();
    handle->context = std::move(context);
    *out = handle.release();
  });
}

int32_t nimort_subgraph_runner_update_qos(nimort_subgraph_runner_handle runner, const nimort_qos_entry* entries,
                                          uint64_t count) {
  return with_runner(runner, "nimort_subgraph_runner_update_qos: runner is required", [&](nimort::SubGraphRunner& r) {
    const nimort::QosMap qos = nimort::capi::qos_map(entries, count);
    if (r.slot0().context) r.slot0().context->update_qos(qos);
  });
}

int32_t nimort_subgraph_runner_reserve_external_buffer(nimort_subgraph_runner_handle runner, int32_t kernel_arg_idx) {
  return with_runner(runner, "nimort_subgraph_runner_reserve_external_buffer: runner is required",
                     [&](nimort::SubGraphRunner& r) { r.reserve_external_buffer(kernel_arg_idx); });
}

int32_t nimort_subgraph_runner_bind_external_buffer(nimort_subgraph_runner_handle runner, int32_t kernel_arg_idx,
                                                    nimort_buffer_handle buffer) {
  if (runner_of(runner) == nullptr) return fail("nimort_subgraph_runner_bind_external_buffer: runner is required");
  if (buffer == nullptr) return fail("nimort_subgraph_runner_bind_external_buffer: buffer is required");
  return with_runner(runner, "nimort_subgraph_runner_bind_external_buffer: runner is required",
                     [&](nimort::SubGraphRunner& r) { r.bind_external_buffer(kernel_arg_idx, buffer); });
}

int32_t nimort_subgraph_runner_bind_external_host(nimort_subgraph_runner_handle runner, int32_t kernel_arg_idx,
                                                  void* host_ptr, uint64_t size) {
  if (runner_of(runner) == nullptr) return fail("nimort_subgraph_runner_bind_external_host: runner is required");
  if (host_ptr == nullptr) return fail("nimort_subgraph_runner_bind_external_host: host_ptr is required");
  return with_runner(runner, "nimort_subgraph_runner_bind_external_host: runner is required",
                     [&](nimort::SubGraphRunner& r) { r.bind_external_buffer(kernel_arg_idx, host_ptr, size); });
}

int32_t nimort_subgraph_runner_is_peer_fed_input(nimort_subgraph_runner_handle runner, uint64_t index, int32_t* out) {
  return port_flag(runner, out, "nimort_subgraph_runner_is_peer_fed_input: runner and out are required",
                   [&](const nimort::SubGraphRunner& r) { return r.is_peer_fed_input(index); });
}

int32_t nimort_subgraph_runner_is_device_only_output(nimort_subgraph_runner_handle runner, uint64_t index,
                                                     int32_t* out) {
  return port_flag(runner, out, "nimort_subgraph_runner_is_device_only_output: runner and out are required",
                   [&](const nimort::SubGraphRunner& r) { return r.is_device_only_output(index); });
}

int32_t nimort_tensor_create(void* data, const int64_t* shape, uint64_t rank, const char* dtype,
                             nimort_tensor_handle* out) {
  if (out == nullptr) return fail("nimort_tensor_create: out is required");
  *out = nullptr;
  if (rank > 0 && shape == nullptr) return fail("nimort_tensor_create: shape is required when rank > 0");
  return guarded([&]() -> int32_t {
    auto handle = std::make_unique<nimort_tensor>();
    handle->tensor.data = data;
    // Bit for bit: a negative extent becomes a huge one that the runner refuses as too large.
    handle->tensor.shape.reserve(rank);
    for (uint64_t i = 0; i < rank; ++i) handle->tensor.shape.push_back(static_cast<uint64_t>(shape[i]));
    handle->tensor.dtype = dtype != nullptr ? dtype : "";
    *out = handle.release();
    return 0;
  });
}

void nimort_tensor_destroy(nimort_tensor_handle tensor) { delete tensor; }
