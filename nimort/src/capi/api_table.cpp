// The version-1 function table of the C interface: a static read-only record of 102
// typed function pointers in the fixed order of version 1.

#include <cstddef>
#include <type_traits>

#include "nimort/nimort.h"

namespace {

// Index and name of every entry, in table order.
#define NIMORT_API_V1_ENTRIES(X) \
  X(0, last_error) \
  X(1, bind_dorv_bo) \
  X(2, buffer_data) \
  X(3, buffer_size) \
  X(4, buffer_sync_to_device) \
  X(5, buffer_sync_from_device) \
  X(6, buffer_free) \
  X(7, zav_load) \
  X(8, zav_load_mapped) \
  X(9, zav_load_buffer) \
  X(10, zav_view_destroy) \
  X(11, zav_view_name) \
  X(12, subgraph_runner_create) \
  X(13, subgraph_runner_destroy) \
  X(14, subgraph_runner_init) \
  X(15, subgraph_runner_bind_input) \
  X(16, subgraph_runner_bind_output) \
  X(17, subgraph_runner_run) \
  X(18, subgraph_runner_create_with_context) \
  X(19, subgraph_runner_create_by_index) \
  X(20, subgraph_runner_get_input_count) \
  X(21, subgraph_runner_get_output_count) \
  X(22, subgraph_runner_get_model) \
  X(23, subgraph_runner_get_context) \
  X(24, subgraph_runner_update_qos) \
  X(25, subgraph_runner_reserve_external_buffer) \
  X(26, subgraph_runner_bind_external_buffer) \
  X(27, subgraph_runner_bind_external_host) \
  X(28, wrap_external_context) \
  X(29, context_destroy) \
  X(30, context_update_qos) \
  X(31, zav_view_subgraph_count) \
  X(32, zav_view_find_subgraph) \
  X(33, zav_view_get_subgraph) \
  X(34, zav_subgraph_destroy) \
  X(35, zav_subgraph_name) \
  X(36, zav_subgraph_input_count) \
  X(37, zav_subgraph_output_count) \
  X(38, zav_subgraph_host_tensor) \
  X(39, super_subgraph_runner_create_from_path) \
  X(40, super_subgraph_runner_create_from_buffer) \
  X(41, super_subgraph_runner_destroy) \
  X(42, super_subgraph_runner_init) \
  X(43, super_subgraph_runner_bind_input) \
  X(44, super_subgraph_runner_bind_output) \
  X(45, super_subgraph_runner_run) \
  X(46, super_subgraph_runner_set_shared_memory_enabled) \
  X(47, super_subgraph_runner_set_jit_load_const_bo_enabled) \
  X(48, super_subgraph_runner_initialize_state_table) \
  X(49, super_subgraph_runner_setup_external_tensors) \
  X(50, super_subgraph_runner_setup_external_bos) \
  X(51, super_subgraph_runner_clear_external_bos) \
  X(52, super_subgraph_runner_sync_external_tensor_for_host) \
  X(53, super_subgraph_runner_sync_external_tensor_for_device) \
  X(54, super_subgraph_runner_update_page_external_tensors) \
  X(55, super_subgraph_runner_update_page_external_bos) \
  X(56, super_subgraph_runner_increase_external_bo_page_cnt) \
  X(57, super_subgraph_runner_enable_multi_page) \
  X(58, super_subgraph_runner_sync_paged_external_tensor_for_host) \
  X(59, super_subgraph_runner_sync_paged_external_tensor_for_device) \
  X(60, super_subgraph_runner_reset_page_external_bos) \
  X(61, super_subgraph_runner_setup_page_runlist) \
  X(62, super_subgraph_runner_update_runlist) \
  X(63, super_subgraph_runner_update_dorv_runlist) \
  X(64, super_subgraph_runner_is_standby_ready) \
  X(65, super_subgraph_runner_swap_runlist) \
  X(66, tensor_create) \
  X(67, tensor_destroy) \
  X(68, runtime_config_create) \
  X(69, runtime_config_destroy) \
  X(70, runtime_config_set_backend) \
  X(71, runtime_config_set_context_id) \
  X(72, runtime_config_set_session_id) \
  X(73, runtime_config_set_root_dir) \
  X(74, runtime_config_set_model_type) \
  X(75, runtime_config_set_profiling) \
  X(76, runtime_config_set_lazy_variant_runtime) \
  X(77, runtime_config_set_override_runlist_stage_ids) \
  X(78, runtime_config_set_runlist_stage_ids) \
  X(79, runtime_config_set_qos) \
  X(80, zav_subgraph_host_tensor_kernel_arg) \
  X(81, zav_subgraph_kernel_arg_count) \
  X(82, zav_subgraph_kernel_arg) \
  X(83, zav_view_native) \
  X(84, add_bo_trace_callback) \
  X(85, remove_bo_trace_callback) \
  X(86, has_bo_trace_callback) \
  X(87, runtime_config_set_device_id) \
  X(88, runtime_config_set_single_resident_variant) \
  X(89, subgraph_runner_create_from_buffer) \
  X(90, runtime_config_set_qtesim_sim_path) \
  X(91, runtime_config_set_eager_bo_dealloc) \
  X(92, runtime_config_set_num_runners) \
  X(93, subgraph_runner_is_peer_fed_input) \
  X(94, subgraph_runner_is_device_only_output) \
  X(95, session_request_begin) \
  X(96, session_request_end) \
  X(97, zav_subgraph_port_tensor) \
  X(98, runtime_config_set_tvg_python_options) \
  X(99, runtime_config_set_use_unique_context_across_runner) \
  X(100, runtime_config_set_slot_context_ids) \
  X(101, runtime_config_set_slot_route_id)

// Makes two compile-time checks for one row. With 8-byte pointers, X(2, buffer_data) demands that
// the member buffer_data lies at byte 16 and that its type is exactly that of &nimort_buffer_data.
// Moving a member, or changing a function's signature without changing the member, therefore stops
// the build with the entry's name in the message. The offsets also rest on function pointers being
// as large as void*.
#define NIMORT_API_V1_CHECK(index, name)                                                   \
  static_assert(offsetof(nimort_api_v1, name) == (index) * sizeof(void*), "entry " #name); \
  static_assert(std::is_same_v<decltype(nimort_api_v1::name), decltype(&nimort_##name)>, #name);
// Runs the checks over all 102 rows. They cover only members that have a row; a member added to
// the struct without one is caught by the size check that follows, as the struct would then be
// larger than 102 pointers.
NIMORT_API_V1_ENTRIES(NIMORT_API_V1_CHECK)
#undef NIMORT_API_V1_CHECK
static_assert(sizeof(nimort_api_v1) == 102 * sizeof(void*));

// The index is ignored here, because the initialiser below goes by position. Rows must therefore
// stand in index order: the checks above tie a name to its offset, not a row to its place in the
// list. Two swapped rows whose functions share a signature, such as 4 and 5, would still compile
// and exchange their entries.
#define NIMORT_API_V1_ENTRY(index, name) &nimort_##name,
// The trailing comma left by the last row is allowed in an initialiser list. Function addresses
// are constants, so the table needs no code at start-up and can be used by other static
// initialisers.
const nimort_api_v1 kApiV1 = {NIMORT_API_V1_ENTRIES(NIMORT_API_V1_ENTRY)};
#undef NIMORT_API_V1_ENTRY

}  // namespace

// Only an exact match is served: 0 and 2 both give null, and no error text is recorded for them,
// so callers must test the pointer before using it. The table is static; callers share it and must
// not free it.
const nimort_api_v1* nimort_get_api(uint32_t version) { return version == 1 ? &kApiV1 : nullptr; }
