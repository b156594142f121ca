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

/* Text of the calling thread's last failure; never NULL, empty before the first one. It
 * stays valid until the thread's next failing call. */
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

#ifdef __cplusplus
}
#endif

#endif /* NIMORT_NIMORT_H */
