// The runtime configuration functions of the C interface.

#include "nimort/runtime_config.h"

#include "capi/guard.h"
#include "capi/parsers.h"

namespace {

using nimort::capi::fail;
using nimort::capi::guarded;

constexpr uint32_t kMaxRunners = 64;
constexpr uint64_t kMaxSlotContextIds = 64;

// Runs a setter: a missing config fails with `missing` first.
template <typename Body>
int32_t with_config(nimort_runtime_config_handle config, const char* missing, Body&& body) noexcept {
  // The null check and the body share one guard, so an exception from a setter, such as a failed
  // string allocation, becomes -1 with its text recorded and does not cross the C interface. The
  // body's own status is passed on, which lets a setter refuse a value through `fail`.
  return guarded([&]() -> int32_t {
    if (config == nullptr) return fail(missing);
    return body(*config);
  });
}

// The member pointer selects the field to write. T is deduced from both `field` and `value`, so
// their types must match exactly: a uint64_t passed for a uint32_t field fails to compile and is
// not silently narrowed.
template <typename T>
int32_t set_field(nimort_runtime_config_handle config, const char* missing, T NIMORuntimeConfig::*field,
                  T value) noexcept {
  return with_config(config, missing, [&](NIMORuntimeConfig& c) {
    c.*field = value;
    return 0;
  });
}

// The text is copied, so the host may free its string once the call returns. Null is mapped to ""
// because std::string cannot be assigned from a null pointer; passing null therefore clears the
// field.
int32_t set_text(nimort_runtime_config_handle config, const char* missing, std::string NIMORuntimeConfig::*field,
                 const char* text) noexcept {
  return with_config(config, missing, [&](NIMORuntimeConfig& c) {
    (c.*field).assign(text != nullptr ? text : "");
    return 0;
  });
}

// Any nonzero value means true, so 1, 2 and -1 all switch the flag on. The comparison also yields
// the bool that set_field needs to match the field's type.
int32_t set_flag(nimort_runtime_config_handle config, const char* missing, bool NIMORuntimeConfig::*field,
                 int32_t enabled) noexcept {
  return set_field(config, missing, field, enabled != 0);
}

}  // namespace

int32_t nimort_runtime_config_create(nimort_runtime_config_handle* out) {
  return guarded([&]() -> int32_t {
    // Checked before the first write through `out`. The handle is then nulled ahead of the
    // allocation, so if `new` throws the host gets -1 and a null handle. On success the host owns
    // the config and releases it with nimort_runtime_config_destroy.
    if (out == nullptr) return fail("nimort_runtime_config_create: out is required");
    *out = nullptr;
    *out = new NIMORuntimeConfig();
    return 0;
  });
}

void nimort_runtime_config_destroy(nimort_runtime_config_handle config) { delete config; }

int32_t nimort_runtime_config_set_backend(nimort_runtime_config_handle config, int32_t kind) {
  return with_config(config, "nimort_runtime_config_set_backend: config is required", [&](NIMORuntimeConfig& c) {
    // An invalid kind throws before the assignment, so the previous backend stays in place and the
    // call gives -1.
    c.backend = nimort::capi::checked_backend_kind(kind);
    return 0;
  });
}

// Takes every u32 value, including those from 0x80000000 up, which
// nimort_runtime_config_set_slot_context_ids refuses.
int32_t nimort_runtime_config_set_context_id(nimort_runtime_config_handle config, uint32_t context_id) {
  return set_field(config, "nimort_runtime_config_set_context_id: config is required", &NIMORuntimeConfig::context_id,
                   context_id);
}

int32_t nimort_runtime_config_set_device_id(nimort_runtime_config_handle config, uint32_t device_id) {
  return set_field(config, "nimort_runtime_config_set_device_id: config is required", &NIMORuntimeConfig::device_id,
                   device_id);
}

int32_t nimort_runtime_config_set_session_id(nimort_runtime_config_handle config, uint64_t session_id) {
  return set_field(config, "nimort_runtime_config_set_session_id: config is required", &NIMORuntimeConfig::session_id,
                   session_id);
}

int32_t nimort_runtime_config_set_slot_route_id(nimort_runtime_config_handle config, uint64_t slot_route_id) {
  return set_field(config, "nimort_runtime_config_set_slot_route_id: config is required",
                   &NIMORuntimeConfig::slot_route_id, slot_route_id);
}

int32_t nimort_runtime_config_set_root_dir(nimort_runtime_config_handle config, const char* root_dir) {
  return set_text(config, "nimort_runtime_config_set_root_dir: config is required", &NIMORuntimeConfig::root_dir,
                  root_dir);
}

int32_t nimort_runtime_config_set_qtesim_sim_path(nimort_runtime_config_handle config, const char* path) {
  return set_text(config, "nimort_runtime_config_set_qtesim_sim_path: config is required",
                  &NIMORuntimeConfig::qtesim_sim_path, path);
}

int32_t nimort_runtime_config_set_tvg_python_options(nimort_runtime_config_handle config, const char* options) {
  return set_text(config, "nimort_runtime_config_set_tvg_python_options: config is required",
                  &NIMORuntimeConfig::tvg_python_options, options);
}

int32_t nimort_runtime_config_set_model_type(nimort_runtime_config_handle config, int32_t model_type) {
  return set_field(config, "nimort_runtime_config_set_model_type: config is required", &NIMORuntimeConfig::model_type,
                   model_type);
}

int32_t nimort_runtime_config_set_profiling(nimort_runtime_config_handle config, int32_t enabled) {
  return set_flag(config, "nimort_runtime_config_set_profiling: config is required", &NIMORuntimeConfig::profiling,
                  enabled);
}

int32_t nimort_runtime_config_set_eager_bo_dealloc(nimort_runtime_config_handle config, int32_t enabled) {
  return set_flag(config, "nimort_runtime_config_set_eager_bo_dealloc: config is required",
                  &NIMORuntimeConfig::eager_bo_dealloc, enabled);
}

int32_t nimort_runtime_config_set_lazy_variant_runtime(nimort_runtime_config_handle config, int32_t enabled) {
  return set_flag(config, "nimort_runtime_config_set_lazy_variant_runtime: config is required",
                  &NIMORuntimeConfig::lazy_variant_runtime, enabled);
}

int32_t nimort_runtime_config_set_single_resident_variant(nimort_runtime_config_handle config, int32_t enabled) {
  return set_flag(config, "nimort_runtime_config_set_single_resident_variant: config is required",
                  &NIMORuntimeConfig::single_resident_variant, enabled);
}

// Changes the flag alone. The ids are stored by nimort_runtime_config_set_runlist_stage_ids, and
// neither call touches the other's field, so the two may come in either order.
int32_t nimort_runtime_config_set_override_runlist_stage_ids(nimort_runtime_config_handle config, int32_t enabled) {
  return set_flag(config, "nimort_runtime_config_set_override_runlist_stage_ids: config is required",
                  &NIMORuntimeConfig::override_runlist_stage_ids, enabled);
}

int32_t nimort_runtime_config_set_use_unique_context_across_runner(nimort_runtime_config_handle config,
                                                                   int32_t enabled) {
  return set_flag(config, "nimort_runtime_config_set_use_unique_context_across_runner: config is required",
                  &NIMORuntimeConfig::use_unique_context_across_runner, enabled);
}

int32_t nimort_runtime_config_set_num_runners(nimort_runtime_config_handle config, uint32_t num_runners) {
  return with_config(config, "nimort_runtime_config_set_num_runners: config is required", [&](NIMORuntimeConfig& c) {
    // Both ends are inclusive: 1 and 64 are accepted, 0 and 65 are refused. A refused value leaves
    // the earlier number in place.
    if (num_runners < 1 || num_runners > kMaxRunners) {
      return fail("nimort_runtime_config_set_num_runners: value is out of range");
    }
    c.num_runners = num_runners;
    return 0;
  });
}

int32_t nimort_runtime_config_set_slot_context_ids(nimort_runtime_config_handle config, const int32_t* ids,
                                                   uint64_t count) {
  return with_config(
      config, "nimort_runtime_config_set_slot_context_ids: config is required", [&](NIMORuntimeConfig& c) {
        // Null ids are fine with a count of 0; the call then stores an empty list, which clears
        // earlier ids.
        if (count > 0 && ids == nullptr) {
          return fail("nimort_runtime_config_set_slot_context_ids: ids is required when count > 0");
        }
        // Has to precede the reserve and the loop, so that an oversized count neither requests a
        // huge allocation nor drives reads through `ids`. A count of 64 passes, 65 fails.
        if (count > kMaxSlotContextIds) return fail("nimort_runtime_config_set_slot_context_ids: count is out of range");
        // The ids are gathered apart and the config changes only once all have passed: {3, 7, -1}
        // fails at the third id and keeps the previous list.
        std::vector<uint32_t> taken;
        taken.reserve(count);
        for (uint64_t i = 0; i < count; ++i) {
          // A negative id is 0x80000000 or more as u32: the automatic range.
          if (ids[i] < 0) {
            return fail("nimort_runtime_config_set_slot_context_ids: ids must be below NIMORT_AUTO_CONTEXT_BASE");
          }
          // The id is nonnegative here, so the cast keeps its value; the largest that can be
          // stored is 2147483647.
          taken.push_back(static_cast<uint32_t>(ids[i]));
        }
        // Replaces the whole list and does not append to it.
        c.slot_context_ids = std::move(taken);
        return 0;
      });
}

int32_t nimort_runtime_config_set_runlist_stage_ids(nimort_runtime_config_handle config,
                                                    const nimort_runlist_stage_plan* plans, uint64_t count) {
  // A valid call replaces the whole map without merging: after plans for "a", a call naming only
  // "b" leaves just "b", and a count of 0 empties the map. A malformed plan throws, which the
  // guard turns into -1.
  return with_config(config, "nimort_runtime_config_set_runlist_stage_ids: config is required",
                     [&](NIMORuntimeConfig& c) {
                       // Parsed apart, so a malformed plan list keeps the previous ids.
                       c.runlist_stage_ids = nimort::capi::parse_runlist_stage_plans(plans, count);
                       return 0;
                     });
}

int32_t nimort_runtime_config_set_qos(nimort_runtime_config_handle config, const nimort_qos_entry* entries,
                                      uint64_t count) {
  return with_config(config, "nimort_runtime_config_set_qos: config is required", [&](NIMORuntimeConfig& c) {
    // Parsing finishes before the assignment, so a missing key even in the last entry keeps the
    // old map. Values stay signed in the config, unlike in qos_map, which converts them to u32 for
    // a live context.
    c.qos = nimort::capi::parse_qos_entries(entries, count);
    return 0;
  });
}
