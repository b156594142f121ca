#ifndef NIMORT_NIMORT_H
#define NIMORT_NIMORT_H

/*
 * The C interface of the nimort runtime (C11 and C++).
 *
 * Every function that can fail returns 0 on success and -1 on failure; the text of the
 * failure is read with nimort_last_error() on the same thread. A succeeding call never
 * clears that text. No exception ever leaves a function of this interface.
 *
 * Handles are opaque pointers owned by the host: each has a destroy or free function that
 * accepts NULL.
 */

#include <stddef.h>
#include <stdint.h>

#include "nimort/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Opaque handles. */
typedef struct nimort_buffer* nimort_buffer_handle;
typedef struct nimort_zav_view* nimort_zav_view_handle;
typedef struct nimort_zav_subgraph* nimort_zav_subgraph_handle;
/* The runtime configuration record itself (C++: nimort/runtime_config.h). */
typedef struct NIMORuntimeConfig* nimort_runtime_config_handle;
typedef struct nimort_context* nimort_context_handle;
typedef struct nimort_subgraph_runner* nimort_subgraph_runner_handle;
typedef struct nimort_super_subgraph_runner* nimort_super_subgraph_runner_handle;
typedef struct nimort_tensor* nimort_tensor_handle;
typedef struct nimort_session_request* nimort_session_request_handle;

/* Backend kinds, as taken by every function with a backend_kind argument. */
enum nimort_backend_kind {
  NIMORT_BACKEND_DORV = 0,
  NIMORT_BACKEND_CPU = 1,
  NIMORT_BACKEND_CORVEL = 2,
  NIMORT_BACKEND_QTESIM = 3,
  NIMORT_BACKEND_X86SIM = 4,
  NIMORT_BACKEND_TVG = 5
};

/* First automatic context id; configured context ids stay below it. */
#define NIMORT_AUTO_CONTEXT_BASE UINT32_C(0x80000000)

/* One quality-of-service setting, such as "latency" or "is_preemptible". */
typedef struct nimort_qos_entry {
  const char* key;
  int32_t value;
} nimort_qos_entry;

/* The runlist stage ids of one variant. */
typedef struct nimort_runlist_stage_plan {
  const char* variant_name;
  const uint64_t* stage_ids;
  uint64_t count;
} nimort_runlist_stage_plan;

/* One tensor of an archive subgraph. The pointers point into the subgraph handle's
 * caches and stay valid until the next tensor query on that handle or its destruction. */
typedef struct nimort_zav_tensor_info {
  const char* name;
  const char* dtype;    /* element type name, such as "float32" or "bfloat16" */
  const int64_t* shape; /* NULL when there are no dimensions */
  uint64_t rank;
} nimort_zav_tensor_info;

/* One kernel argument of an archive subgraph. */
typedef struct nimort_zav_kernel_arg {
  int32_t kernel_arg_idx;
  uint64_t size;
} nimort_zav_kernel_arg;

/* Files a host serves to a runner created from archive bytes. The callbacks and user_data
 * must outlive the runner; the record itself is copied. aux is optional. */
typedef struct NimortIoCallbacks {
  void* user_data;
  void* (*open_read)(void* user_data, const char* path); /* NULL: no such file */
  uint64_t (*size)(void* stream);
  void* (*aux)(void* stream);
  void (*rewind)(void* stream);
  int32_t (*sequential_read)(void* stream, void* buffer, uint64_t size); /* 0: success */
  void (*close)(void* stream);
} NimortIoCallbacks;

/* One buffer-object trace event, laid out as the runtime's own record: every field in an
 * 8-byte slot, 64 bytes in all. Kinds: 0 allocation, 1 release, 2 set-up label, 3 run
 * label, 4 attach, 5 detach, 6 phase begin, 7 phase end. */
typedef struct nimort_bo_trace_event {
  uint32_t kind;
  uint32_t reserved0;
  uint64_t owner;
  const char* name;
  uint64_t size;
  const char* file;
  uint32_t line;
  uint32_t reserved1;
  const char* function;
  int32_t model_type;
  uint32_t reserved2;
} nimort_bo_trace_event;

/* Called on the emitting thread; it must be quick and must not block. */
typedef void (*nimort_bo_trace_callback)(const nimort_bo_trace_event* event);

/* Device-runtime objects (a dorv::bo, a dorv::hw_context) are passed as void*. */

/* Text of the calling thread's last failure; never NULL, empty before the first one. It
 * stays valid until the thread's next failing call, also while the thread ends (in the
 * destructors of its thread-locals and pthread keys). Only a text longer than 511 bytes
 * goes earlier: at the runtime's cleanup in the first round of the thread's pthread key
 * destructors (the first cleanup after it was set, when set in a round); read after that,
 * it comes cut to at most 511 bytes on a character boundary, as does one set after the
 * cleanup of the thread's last round.
 * The destructors of a round go in the order of their keys' numbers. The runtime makes its
 * key when its library loads, or, when every key number is taken then, at the first call
 * that keeps something for a thread (a long text, a binding, a session slot) once a number
 * is free. Made while the process runs one thread (as at the load by a host that links
 * the library), the key takes the highest free number, so that its cleanup comes at the
 * end of each round but for keys that held higher numbers then (the last key number taken
 * before); made while other threads run (or where /proc/self/status cannot be read), the
 * lowest free number, and the destructors of keys with higher numbers (as most keys made
 * later get) come after its cleanup. A long text set after the cleanup of the last round
 * stays whole, and is never freed, when the runtime kept nothing for the thread (a long
 * text, a binding, a session slot) before its key destructors began.
 * While the runtime has no key and none can be made (every key number taken), a text
 * longer than 511 bytes comes cut to at most 511 bytes on a character boundary as soon as
 * it is set, and binds of a super subgraph runner fail (-1) with a text that says so;
 * shorter texts and every other call are as with the key. */
NIMORT_C_EXPORT const char* nimort_last_error(void);

/* Runtime configuration. Every setter fails with "<function>: config is required" for a
 * NULL config. Flags store true for any non-zero value. */
NIMORT_C_EXPORT int32_t nimort_runtime_config_create(nimort_runtime_config_handle* out);
NIMORT_C_EXPORT void nimort_runtime_config_destroy(nimort_runtime_config_handle config);
/* kind is one of nimort_backend_kind. */
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_backend(nimort_runtime_config_handle config, int32_t kind);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_context_id(nimort_runtime_config_handle config, uint32_t context_id);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_device_id(nimort_runtime_config_handle config, uint32_t device_id);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_session_id(nimort_runtime_config_handle config, uint64_t session_id);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_slot_route_id(nimort_runtime_config_handle config,
                                                                uint64_t slot_route_id);
/* A NULL text stores the empty text. */
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_root_dir(nimort_runtime_config_handle config, const char* root_dir);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_qtesim_sim_path(nimort_runtime_config_handle config,
                                                                  const char* path);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_tvg_python_options(nimort_runtime_config_handle config,
                                                                     const char* options);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_model_type(nimort_runtime_config_handle config, int32_t model_type);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_profiling(nimort_runtime_config_handle config, int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_eager_bo_dealloc(nimort_runtime_config_handle config,
                                                                   int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_lazy_variant_runtime(nimort_runtime_config_handle config,
                                                                       int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_single_resident_variant(nimort_runtime_config_handle config,
                                                                          int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_override_runlist_stage_ids(nimort_runtime_config_handle config,
                                                                             int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_use_unique_context_across_runner(
    nimort_runtime_config_handle config, int32_t enabled);
/* 1 to 64 slots per subgraph runner. */
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_num_runners(nimort_runtime_config_handle config,
                                                              uint32_t num_runners);
/* Context ids of the secondary slots, in slot order: at most 64, each below
 * NIMORT_AUTO_CONTEXT_BASE; count 0 empties the list (ids may then be NULL). */
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_slot_context_ids(nimort_runtime_config_handle config,
                                                                   const int32_t* ids, uint64_t count);
/* Replaces the stage ids of every variant; on failure the previous ids stay. */
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_runlist_stage_ids(nimort_runtime_config_handle config,
                                                                    const nimort_runlist_stage_plan* plans,
                                                                    uint64_t count);
/* Replaces the quality-of-service map; a key named twice keeps its last value. On
 * failure the previous map stays. */
NIMORT_C_EXPORT int32_t nimort_runtime_config_set_qos(nimort_runtime_config_handle config,
                                                      const nimort_qos_entry* entries, uint64_t count);

/* Session request scope: between begin and end, every subgraph runner of a session that
 * this thread enters leases the same slot for the request named by request_key (NULL: the
 * thread's own request). Begin and end run on the same thread; scopes nest. An end that
 * runs while an exception raised inside the scope propagates frees the request's slot. */
NIMORT_C_EXPORT int32_t nimort_session_request_begin(void* request_key, nimort_session_request_handle* out);
NIMORT_C_EXPORT void nimort_session_request_end(nimort_session_request_handle scope);


/* Buffers: host memory wrapped as a device buffer object without copying. host_ptr and
 * size_bytes must be multiples of 4096; the memory must outlive every holder. */
NIMORT_C_EXPORT int32_t nimort_bind_dorv_bo(void* host_ptr, uint64_t size_bytes, nimort_buffer_handle* out_bo);
/* The host memory the buffer wraps (the host's own, so it lives as the host keeps it);
 * NULL for a NULL handle. */
NIMORT_C_EXPORT void* nimort_buffer_data(nimort_buffer_handle buffer);
NIMORT_C_EXPORT uint64_t nimort_buffer_size(nimort_buffer_handle buffer);
NIMORT_C_EXPORT int32_t nimort_buffer_sync_to_device(nimort_buffer_handle buffer);
NIMORT_C_EXPORT int32_t nimort_buffer_sync_from_device(nimort_buffer_handle buffer);
NIMORT_C_EXPORT void nimort_buffer_free(nimort_buffer_handle buffer);

/* Archives. A view handle must outlive every subgraph handle and runner made from it. */
NIMORT_C_EXPORT int32_t nimort_zav_load(const char* path, nimort_zav_view_handle* out);
NIMORT_C_EXPORT int32_t nimort_zav_load_mapped(const char* path, nimort_zav_view_handle* out);
/* Copies the bytes: the caller's memory is not used after the call. */
NIMORT_C_EXPORT int32_t nimort_zav_load_buffer(const void* data, uint64_t size, nimort_zav_view_handle* out);
NIMORT_C_EXPORT void nimort_zav_view_destroy(nimort_zav_view_handle view);
/* The C++ archive view (zav::IZAVView) the handle uses; NULL for a NULL handle. It lives as
 * long as the handle (a view borrowed from a runner, as long as that runner). */
NIMORT_C_EXPORT const void* nimort_zav_view_native(nimort_zav_view_handle view);
/* The archive's name, kept in the handle: valid until the next name query on the same
 * handle, which frees it, or the handle's destruction. "" (a static text) for a NULL
 * handle. */
NIMORT_C_EXPORT const char* nimort_zav_view_name(nimort_zav_view_handle view);
NIMORT_C_EXPORT int32_t nimort_zav_view_subgraph_count(nimort_zav_view_handle view, uint64_t* out);
NIMORT_C_EXPORT int32_t nimort_zav_view_find_subgraph(nimort_zav_view_handle view, const char* name,
                                                      nimort_zav_subgraph_handle* out);
/* An index at or past the subgraph count fails. */
NIMORT_C_EXPORT int32_t nimort_zav_view_get_subgraph(nimort_zav_view_handle view, uint64_t index,
                                                     nimort_zav_subgraph_handle* out);
NIMORT_C_EXPORT void nimort_zav_subgraph_destroy(nimort_zav_subgraph_handle subgraph);
/* The subgraph's name, kept in the handle: valid until the next name query on the same
 * handle, which frees it, or the handle's destruction. "" (a static text) for a NULL
 * handle. */
NIMORT_C_EXPORT const char* nimort_zav_subgraph_name(nimort_zav_subgraph_handle subgraph);
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_input_count(nimort_zav_subgraph_handle subgraph, uint64_t* out);
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_output_count(nimort_zav_subgraph_handle subgraph, uint64_t* out);
/* is_output 0 selects input port index, any other value output port index; an index at or
 * past the port count fails in the three port queries. The record's texts and shape point
 * into the handle: valid until the next host or port tensor query on the same handle,
 * which replaces them, or the handle's destruction. */
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_host_tensor(nimort_zav_subgraph_handle subgraph, int32_t is_output,
                                                        uint64_t index, nimort_zav_tensor_info* out);
/* The host tensor when the port has one, else its device-side tensor. The record lives as
 * nimort_zav_subgraph_host_tensor's does. */
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_port_tensor(nimort_zav_subgraph_handle subgraph, int32_t is_output,
                                                        uint64_t index, nimort_zav_tensor_info* out);
/* -1 when the port names no kernel argument. */
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_host_tensor_kernel_arg(nimort_zav_subgraph_handle subgraph,
                                                                   int32_t is_output, uint64_t index, int32_t* out);
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_kernel_arg_count(nimort_zav_subgraph_handle subgraph, uint64_t* out);
/* An index at or past the kernel argument count fails. */
NIMORT_C_EXPORT int32_t nimort_zav_subgraph_kernel_arg(nimort_zav_subgraph_handle subgraph, uint64_t index,
                                                       nimort_zav_kernel_arg* out);

/* Contexts. native is the host's dorv::hw_context for kind NIMORT_BACKEND_DORV. */
NIMORT_C_EXPORT int32_t nimort_wrap_external_context(int32_t backend_kind, void* native, nimort_context_handle* out);
NIMORT_C_EXPORT void nimort_context_destroy(nimort_context_handle context);
NIMORT_C_EXPORT int32_t nimort_context_update_qos(nimort_context_handle context, const nimort_qos_entry* entries,
                                                  uint64_t count);

/* Tensors: the data memory stays the host's and must outlive every use. */
NIMORT_C_EXPORT int32_t nimort_tensor_create(void* data, const int64_t* shape, uint64_t rank, const char* dtype,
                                             nimort_tensor_handle* out);
NIMORT_C_EXPORT void nimort_tensor_destroy(nimort_tensor_handle tensor);

/* Subgraph runners. A runner copies the config; external_ctx may be NULL. */
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_create(nimort_zav_view_handle view, const char* subgraph_name,
                                                      nimort_runtime_config_handle config,
                                                      nimort_subgraph_runner_handle* out);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_create_with_context(nimort_zav_view_handle view,
                                                                   const char* subgraph_name,
                                                                   nimort_runtime_config_handle config,
                                                                   nimort_context_handle external_ctx,
                                                                   nimort_subgraph_runner_handle* out);
/* An index below 0 or at or past the view's subgraph count fails. */
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_create_by_index(nimort_zav_view_handle view, int32_t subgraph_index,
                                                               nimort_runtime_config_handle config,
                                                               nimort_context_handle external_ctx,
                                                               nimort_subgraph_runner_handle* out);
/* Copies the bytes; io may be NULL. */
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_create_from_buffer(const void* data, uint64_t size,
                                                                  const char* subgraph_name,
                                                                  const NimortIoCallbacks* io,
                                                                  nimort_runtime_config_handle config,
                                                                  nimort_context_handle external_ctx,
                                                                  nimort_subgraph_runner_handle* out);
NIMORT_C_EXPORT void nimort_subgraph_runner_destroy(nimort_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_init(nimort_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_run(nimort_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_bind_input(nimort_subgraph_runner_handle runner, uint64_t index,
                                                          nimort_tensor_handle tensor);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_bind_output(nimort_subgraph_runner_handle runner, uint64_t index,
                                                           nimort_tensor_handle tensor);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_get_input_count(nimort_subgraph_runner_handle runner, uint64_t* out);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_get_output_count(nimort_subgraph_runner_handle runner, uint64_t* out);
/* The view handle borrows the runner's archive: it must not outlive the runner. */
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_get_model(nimort_subgraph_runner_handle runner,
                                                         nimort_zav_view_handle* out);
/* *out stays NULL when the runner has no context. */
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_get_context(nimort_subgraph_runner_handle runner,
                                                           nimort_context_handle* out);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_update_qos(nimort_subgraph_runner_handle runner,
                                                          const nimort_qos_entry* entries, uint64_t count);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_reserve_external_buffer(nimort_subgraph_runner_handle runner,
                                                                       int32_t kernel_arg_idx);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_bind_external_buffer(nimort_subgraph_runner_handle runner,
                                                                    int32_t kernel_arg_idx,
                                                                    nimort_buffer_handle buffer);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_bind_external_host(nimort_subgraph_runner_handle runner,
                                                                  int32_t kernel_arg_idx, void* host_ptr,
                                                                  uint64_t size);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_is_peer_fed_input(nimort_subgraph_runner_handle runner, uint64_t index,
                                                                 int32_t* out);
NIMORT_C_EXPORT int32_t nimort_subgraph_runner_is_device_only_output(nimort_subgraph_runner_handle runner,
                                                                     uint64_t index, int32_t* out);

/* Super subgraph runners. Buffer-object arrays hold dorv::bo pointers; the runner shares
 * the host's objects. */
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_create_from_path(const char* path,
                                                                      nimort_runtime_config_handle config,
                                                                      nimort_super_subgraph_runner_handle* out);
/* Copies the bytes. */
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_create_from_buffer(const void* data, uint64_t size,
                                                                        nimort_runtime_config_handle config,
                                                                        nimort_super_subgraph_runner_handle* out);
NIMORT_C_EXPORT void nimort_super_subgraph_runner_destroy(nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_init(nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_bind_input(nimort_super_subgraph_runner_handle runner,
                                                                uint64_t index, nimort_tensor_handle tensor);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_bind_output(nimort_super_subgraph_runner_handle runner,
                                                                 uint64_t index, nimort_tensor_handle tensor);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_run(nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_set_shared_memory_enabled(
    nimort_super_subgraph_runner_handle runner, int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_set_jit_load_const_bo_enabled(
    nimort_super_subgraph_runner_handle runner, int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_initialize_state_table(
    nimort_super_subgraph_runner_handle runner, const uint32_t* state, uint64_t count);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_setup_external_tensors(
    nimort_super_subgraph_runner_handle runner, const nimort_tensor_handle* tensors, uint64_t count, int32_t start);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_setup_external_bos(nimort_super_subgraph_runner_handle runner,
                                                                        void* const* bos, uint64_t count,
                                                                        int32_t start);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_clear_external_bos(nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_sync_external_tensor_for_host(
    nimort_super_subgraph_runner_handle runner, uint32_t index);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_sync_external_tensor_for_device(
    nimort_super_subgraph_runner_handle runner, uint32_t index);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_update_page_external_tensors(
    nimort_super_subgraph_runner_handle runner, const nimort_tensor_handle* tensors, uint64_t count,
    const uint64_t* tensor_idxs, uint64_t idx_count);
/* count is the length of both bos and offsets. */
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_update_page_external_bos(
    nimort_super_subgraph_runner_handle runner, void* const* bos, const uint64_t* offsets, uint64_t count,
    const uint64_t* tensor_idxs, uint64_t idx_count);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_increase_external_bo_page_cnt(
    nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_enable_multi_page(nimort_super_subgraph_runner_handle runner,
                                                                       int32_t enabled);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_sync_paged_external_tensor_for_host(
    nimort_super_subgraph_runner_handle runner, uint32_t page, uint32_t index);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_sync_paged_external_tensor_for_device(
    nimort_super_subgraph_runner_handle runner, uint32_t page, uint32_t index);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_reset_page_external_bos(
    nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_setup_page_runlist(nimort_super_subgraph_runner_handle runner,
                                                                        uint64_t page_count);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_update_runlist(nimort_super_subgraph_runner_handle runner);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_update_dorv_runlist(nimort_super_subgraph_runner_handle runner,
                                                                         int32_t bind_stage, uint64_t stage);
/* The out check comes before the runner check. */
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_is_standby_ready(nimort_super_subgraph_runner_handle runner,
                                                                      int32_t* out);
NIMORT_C_EXPORT int32_t nimort_super_subgraph_runner_swap_runlist(nimort_super_subgraph_runner_handle runner,
                                                                  const uint32_t* state, uint64_t count);

/* Buffer-object trace callbacks: at most 8. Adding one already present succeeds and takes
 * no second slot. Inside a callback, add succeeds only while the runtime's registry holds
 * the C table's adaptor, and remove only clears the table. */
NIMORT_C_EXPORT int32_t nimort_add_bo_trace_callback(nimort_bo_trace_callback callback);
NIMORT_C_EXPORT void nimort_remove_bo_trace_callback(nimort_bo_trace_callback callback);
/* 1 when the runtime's trace registry holds any callback; never blocks. */
NIMORT_C_EXPORT int32_t nimort_has_bo_trace_callback(void);

/* The version-1 function table: entry i sits i pointer sizes into the record and is
 * exactly the exported function nimort_<name>. */
typedef struct nimort_api_v1 {
  const char* (*last_error)(void); /* 0 */
  int32_t (*bind_dorv_bo)(void* host_ptr, uint64_t size_bytes, nimort_buffer_handle* out_bo); /* 1 */
  void* (*buffer_data)(nimort_buffer_handle buffer); /* 2 */
  uint64_t (*buffer_size)(nimort_buffer_handle buffer); /* 3 */
  int32_t (*buffer_sync_to_device)(nimort_buffer_handle buffer); /* 4 */
  int32_t (*buffer_sync_from_device)(nimort_buffer_handle buffer); /* 5 */
  void (*buffer_free)(nimort_buffer_handle buffer); /* 6 */
  int32_t (*zav_load)(const char* path, nimort_zav_view_handle* out); /* 7 */
  int32_t (*zav_load_mapped)(const char* path, nimort_zav_view_handle* out); /* 8 */
  int32_t (*zav_load_buffer)(const void* data, uint64_t size, nimort_zav_view_handle* out); /* 9 */
  void (*zav_view_destroy)(nimort_zav_view_handle view); /* 10 */
  const char* (*zav_view_name)(nimort_zav_view_handle view); /* 11 */
  int32_t (*subgraph_runner_create)(nimort_zav_view_handle view, const char* subgraph_name, nimort_runtime_config_handle config, nimort_subgraph_runner_handle* out); /* 12 */
  void (*subgraph_runner_destroy)(nimort_subgraph_runner_handle runner); /* 13 */
  int32_t (*subgraph_runner_init)(nimort_subgraph_runner_handle runner); /* 14 */
  int32_t (*subgraph_runner_bind_input)(nimort_subgraph_runner_handle runner, uint64_t index, nimort_tensor_handle tensor); /* 15 */
  int32_t (*subgraph_runner_bind_output)(nimort_subgraph_runner_handle runner, uint64_t index, nimort_tensor_handle tensor); /* 16 */
  int32_t (*subgraph_runner_run)(nimort_subgraph_runner_handle runner); /* 17 */
  int32_t (*subgraph_runner_create_with_context)(nimort_zav_view_handle view, const char* subgraph_name, nimort_runtime_config_handle config, nimort_context_handle external_ctx, nimort_subgraph_runner_handle* out); /* 18 */
  int32_t (*subgraph_runner_create_by_index)(nimort_zav_view_handle view, int32_t subgraph_index, nimort_runtime_config_handle config, nimort_context_handle external_ctx, nimort_subgraph_runner_handle* out); /* 19 */
  int32_t (*subgraph_runner_get_input_count)(nimort_subgraph_runner_handle runner, uint64_t* out); /* 20 */
  int32_t (*subgraph_runner_get_output_count)(nimort_subgraph_runner_handle runner, uint64_t* out); /* 21 */
  int32_t (*subgraph_runner_get_model)(nimort_subgraph_runner_handle runner, nimort_zav_view_handle* out); /* 22 */
  int32_t (*subgraph_runner_get_context)(nimort_subgraph_runner_handle runner, nimort_context_handle* out); /* 23 */
  int32_t (*subgraph_runner_update_qos)(nimort_subgraph_runner_handle runner, const nimort_qos_entry* entries, uint64_t count); /* 24 */
  int32_t (*subgraph_runner_reserve_external_buffer)(nimort_subgraph_runner_handle runner, int32_t kernel_arg_idx); /* 25 */
  int32_t (*subgraph_runner_bind_external_buffer)(nimort_subgraph_runner_handle runner, int32_t kernel_arg_idx, nimort_buffer_handle buffer); /* 26 */
  int32_t (*subgraph_runner_bind_external_host)(nimort_subgraph_runner_handle runner, int32_t kernel_arg_idx, void* host_ptr, uint64_t size); /* 27 */
  int32_t (*wrap_external_context)(int32_t backend_kind, void* native, nimort_context_handle* out); /* 28 */
  void (*context_destroy)(nimort_context_handle context); /* 29 */
  int32_t (*context_update_qos)(nimort_context_handle context, const nimort_qos_entry* entries, uint64_t count); /* 30 */
  int32_t (*zav_view_subgraph_count)(nimort_zav_view_handle view, uint64_t* out); /* 31 */
  int32_t (*zav_view_find_subgraph)(nimort_zav_view_handle view, const char* name, nimort_zav_subgraph_handle* out); /* 32 */
  int32_t (*zav_view_get_subgraph)(nimort_zav_view_handle view, uint64_t index, nimort_zav_subgraph_handle* out); /* 33 */
  void (*zav_subgraph_destroy)(nimort_zav_subgraph_handle subgraph); /* 34 */
  const char* (*zav_subgraph_name)(nimort_zav_subgraph_handle subgraph); /* 35 */
  int32_t (*zav_subgraph_input_count)(nimort_zav_subgraph_handle subgraph, uint64_t* out); /* 36 */
  int32_t (*zav_subgraph_output_count)(nimort_zav_subgraph_handle subgraph, uint64_t* out); /* 37 */
  int32_t (*zav_subgraph_host_tensor)(nimort_zav_subgraph_handle subgraph, int32_t is_output, uint64_t index, nimort_zav_tensor_info* out); /* 38 */
  int32_t (*super_subgraph_runner_create_from_path)(const char* path, nimort_runtime_config_handle config, nimort_super_subgraph_runner_handle* out); /* 39 */
  int32_t (*super_subgraph_runner_create_from_buffer)(const void* data, uint64_t size, nimort_runtime_config_handle config, nimort_super_subgraph_runner_handle* out); /* 40 */
  void (*super_subgraph_runner_destroy)(nimort_super_subgraph_runner_handle runner); /* 41 */
  int32_t (*super_subgraph_runner_init)(nimort_super_subgraph_runner_handle runner); /* 42 */
  int32_t (*super_subgraph_runner_bind_input)(nimort_super_subgraph_runner_handle runner, uint64_t index, nimort_tensor_handle tensor); /* 43 */
  int32_t (*super_subgraph_runner_bind_output)(nimort_super_subgraph_runner_handle runner, uint64_t index, nimort_tensor_handle tensor); /* 44 */
  int32_t (*super_subgraph_runner_run)(nimort_super_subgraph_runner_handle runner); /* 45 */
  int32_t (*super_subgraph_runner_set_shared_memory_enabled)(nimort_super_subgraph_runner_handle runner, int32_t enabled); /* 46 */
  int32_t (*super_subgraph_runner_set_jit_load_const_bo_enabled)(nimort_super_subgraph_runner_handle runner, int32_t enabled); /* 47 */
  int32_t (*super_subgraph_runner_initialize_state_table)(nimort_super_subgraph_runner_handle runner, const uint32_t* state, uint64_t count); /* 48 */
  int32_t (*super_subgraph_runner_setup_external_tensors)(nimort_super_subgraph_runner_handle runner, const nimort_tensor_handle* tensors, uint64_t count, int32_t start); /* 49 */
  int32_t (*super_subgraph_runner_setup_external_bos)(nimort_super_subgraph_runner_handle runner, void* const* bos, uint64_t count, int32_t start); /* 50 */
  int32_t (*super_subgraph_runner_clear_external_bos)(nimort_super_subgraph_runner_handle runner); /* 51 */
  int32_t (*super_subgraph_runner_sync_external_tensor_for_host)(nimort_super_subgraph_runner_handle runner, uint32_t index); /* 52 */
  int32_t (*super_subgraph_runner_sync_external_tensor_for_device)(nimort_super_subgraph_runner_handle runner, uint32_t index); /* 53 */
  int32_t (*super_subgraph_runner_update_page_external_tensors)(nimort_super_subgraph_runner_handle runner, const nimort_tensor_handle* tensors, uint64_t count, const uint64_t* tensor_idxs, uint64_t idx_count); /* 54 */
  int32_t (*super_subgraph_runner_update_page_external_bos)(nimort_super_subgraph_runner_handle runner, void* const* bos, const uint64_t* offsets, uint64_t count, const uint64_t* tensor_idxs, uint64_t idx_count); /* 55 */
  int32_t (*super_subgraph_runner_increase_external_bo_page_cnt)(nimort_super_subgraph_runner_handle runner); /* 56 */
  int32_t (*super_subgraph_runner_enable_multi_page)(nimort_super_subgraph_runner_handle runner, int32_t enabled); /* 57 */
  int32_t (*super_subgraph_runner_sync_paged_external_tensor_for_host)(nimort_super_subgraph_runner_handle runner, uint32_t page, uint32_t index); /* 58 */
  int32_t (*super_subgraph_runner_sync_paged_external_tensor_for_device)(nimort_super_subgraph_runner_handle runner, uint32_t page, uint32_t index); /* 59 */
  int32_t (*super_subgraph_runner_reset_page_external_bos)(nimort_super_subgraph_runner_handle runner); /* 60 */
  int32_t (*super_subgraph_runner_setup_page_runlist)(nimort_super_subgraph_runner_handle runner, uint64_t page_count); /* 61 */
  int32_t (*super_subgraph_runner_update_runlist)(nimort_super_subgraph_runner_handle runner); /* 62 */
  int32_t (*super_subgraph_runner_update_dorv_runlist)(nimort_super_subgraph_runner_handle runner, int32_t bind_stage, uint64_t stage); /* 63 */
  int32_t (*super_subgraph_runner_is_standby_ready)(nimort_super_subgraph_runner_handle runner, int32_t* out); /* 64 */
  int32_t (*super_subgraph_runner_swap_runlist)(nimort_super_subgraph_runner_handle runner, const uint32_t* state, uint64_t count); /* 65 */
  int32_t (*tensor_create)(void* data, const int64_t* shape, uint64_t rank, const char* dtype, nimort_tensor_handle* out); /* 66 */
  void (*tensor_destroy)(nimort_tensor_handle tensor); /* 67 */
  int32_t (*runtime_config_create)(nimort_runtime_config_handle* out); /* 68 */
  void (*runtime_config_destroy)(nimort_runtime_config_handle config); /* 69 */
  int32_t (*runtime_config_set_backend)(nimort_runtime_config_handle config, int32_t kind); /* 70 */
  int32_t (*runtime_config_set_context_id)(nimort_runtime_config_handle config, uint32_t context_id); /* 71 */
  int32_t (*runtime_config_set_session_id)(nimort_runtime_config_handle config, uint64_t session_id); /* 72 */
  int32_t (*runtime_config_set_root_dir)(nimort_runtime_config_handle config, const char* root_dir); /* 73 */
  int32_t (*runtime_config_set_model_type)(nimort_runtime_config_handle config, int32_t model_type); /* 74 */
  int32_t (*runtime_config_set_profiling)(nimort_runtime_config_handle config, int32_t enabled); /* 75 */
  int32_t (*runtime_config_set_lazy_variant_runtime)(nimort_runtime_config_handle config, int32_t enabled); /* 76 */
  int32_t (*runtime_config_set_override_runlist_stage_ids)(nimort_runtime_config_handle config, int32_t enabled); /* 77 */
  int32_t (*runtime_config_set_runlist_stage_ids)(nimort_runtime_config_handle config, const nimort_runlist_stage_plan* plans, uint64_t count); /* 78 */
  int32_t (*runtime_config_set_qos)(nimort_runtime_config_handle config, const nimort_qos_entry* entries, uint64_t count); /* 79 */
  int32_t (*zav_subgraph_host_tensor_kernel_arg)(nimort_zav_subgraph_handle subgraph, int32_t is_output, uint64_t index, int32_t* out); /* 80 */
  int32_t (*zav_subgraph_kernel_arg_count)(nimort_zav_subgraph_handle subgraph, uint64_t* out); /* 81 */
  int32_t (*zav_subgraph_kernel_arg)(nimort_zav_subgraph_handle subgraph, uint64_t index, nimort_zav_kernel_arg* out); /* 82 */
  const void* (*zav_view_native)(nimort_zav_view_handle view); /* 83 */
  int32_t (*add_bo_trace_callback)(nimort_bo_trace_callback callback); /* 84 */
  void (*remove_bo_trace_callback)(nimort_bo_trace_callback callback); /* 85 */
  int32_t (*has_bo_trace_callback)(void); /* 86 */
  int32_t (*runtime_config_set_device_id)(nimort_runtime_config_handle config, uint32_t device_id); /* 87 */
  int32_t (*runtime_config_set_single_resident_variant)(nimort_runtime_config_handle config, int32_t enabled); /* 88 */
  int32_t (*subgraph_runner_create_from_buffer)(const void* data, uint64_t size, const char* subgraph_name, const NimortIoCallbacks* io, nimort_runtime_config_handle config, nimort_context_handle external_ctx, nimort_subgraph_runner_handle* out); /* 89 */
  int32_t (*runtime_config_set_qtesim_sim_path)(nimort_runtime_config_handle config, const char* path); /* 90 */
  int32_t (*runtime_config_set_eager_bo_dealloc)(nimort_runtime_config_handle config, int32_t enabled); /* 91 */
  int32_t (*runtime_config_set_num_runners)(nimort_runtime_config_handle config, uint32_t num_runners); /* 92 */
  int32_t (*subgraph_runner_is_peer_fed_input)(nimort_subgraph_runner_handle runner, uint64_t index, int32_t* out); /* 93 */
  int32_t (*subgraph_runner_is_device_only_output)(nimort_subgraph_runner_handle runner, uint64_t index, int32_t* out); /* 94 */
  int32_t (*session_request_begin)(void* request_key, nimort_session_request_handle* out); /* 95 */
  void (*session_request_end)(nimort_session_request_handle scope); /* 96 */
  int32_t (*zav_subgraph_port_tensor)(nimort_zav_subgraph_handle subgraph, int32_t is_output, uint64_t index, nimort_zav_tensor_info* out); /* 97 */
  int32_t (*runtime_config_set_tvg_python_options)(nimort_runtime_config_handle config, const char* options); /* 98 */
  int32_t (*runtime_config_set_use_unique_context_across_runner)(nimort_runtime_config_handle config, int32_t enabled); /* 99 */
  int32_t (*runtime_config_set_slot_context_ids)(nimort_runtime_config_handle config, const int32_t* ids, uint64_t count); /* 100 */
  int32_t (*runtime_config_set_slot_route_id)(nimort_runtime_config_handle config, uint64_t slot_route_id); /* 101 */
} nimort_api_v1;

/* The table of a version: version 1 gives the version-1 table, any other version NULL. The
 * table is static: it lives as long as the library stays loaded. */
NIMORT_C_EXPORT const nimort_api_v1* nimort_get_api(uint32_t version);

#ifdef __cplusplus
}
#endif

#endif /* NIMORT_NIMORT_H */
