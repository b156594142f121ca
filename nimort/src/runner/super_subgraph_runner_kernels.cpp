// Variant metadata: what init_kernels reads from the archive's super subgraphs (stage
// ids, paged ops, ports, control-code ELFs, kernel plans).

#include <algorithm>
#include <limits>
#include <optional>
#include <stdexcept>
#include <utility>

#include "nimort/super_subgraph_runner.h"
#include "runner/shared_dorv_runtime_pool.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/checked_access.h"
#include "utils/hash.h"
#include "utils/logger.h"
#include "utils/text.h"

namespace nimort {

namespace super_runner {

namespace {

// Calls `item` for each piece of the text between commas, empty pieces included.
template <typename Item>
void for_each_comma_item(std::string_view text, Item&& item) {
  // The comma search runs before the end test, so text without a comma still yields one item: "3"
  // gives "3", "3," gives "3" and an empty piece, and empty text gives one empty piece. Callers
  // must therefore deal with empty items themselves.
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    item(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (comma == std::string_view::npos) return;
    start = comma + 1;
  }
}

}  // namespace

// Looks for one non-empty piece without parsing it: ",," is false, ",4" is true, and text that is
// no number also counts.
bool has_mha_op_items(std::string_view text) {
  bool any = false;
  for_each_comma_item(text, [&](std::string_view item) { any = any || !item.empty(); });
  return any;
}

// Empty pieces are dropped, so "2,,5" gives {2, 5}. Order and duplicates stay as written, because
// plan_page_op_runs later hands out one run per entry in this order.
std::vector<uint64_t> parse_mha_op_indices(std::string_view text) {
  std::vector<uint64_t> out;
  for_each_comma_item(text, [&](std::string_view item) {
    if (!item.empty()) out.push_back(checked_stoull(item));
  });
  return out;
}

// Stricter than the op index list, because the position of an id tells which member it belongs to
// and a dropped piece would shift the rest. "0,0,1" gives {0, 0, 1}, while "0,,1", "0, 1" and
// empty text give nullopt.
std::optional<std::vector<uint64_t>> parse_runlist_stage_ids(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<uint64_t> ids;
  bool usable = true;
  for_each_comma_item(text, [&](std::string_view item) {
    if (!usable) return;
    if (item.empty()) {
      usable = false;
      return;
    }
    uint64_t value = 0;
    for (const char c : item) {
      const uint64_t digit = static_cast<uint64_t>(c - '0');
      // The bound is tested before the multiplication, as unsigned overflow would wrap silently.
      // With 1844674407370955161 read so far, a next digit 5 just fits into 64 bits and a 6 is
      // refused.
      if (c < '0' || c > '9' || value > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
        usable = false;
        return;
      }
      value = value * 10 + digit;
    }
    ids.push_back(value);
  });
  if (!usable) return std::nullopt;
  return ids;
}

// A stored checksum is returned as it is. Without one, the 64-bit hash of the bytes stands in, low
// byte first: 0x0102030405060708 becomes 08 07 06 05 04 03 02 01 on every host.
std::vector<uint8_t> elf_config_checksum(const std::vector<uint8_t>& stored, const uint8_t* data, uint64_t size) {
  if (!stored.empty()) return stored;
  const uint64_t hash = fnv1a_64(data, size);
  std::vector<uint8_t> bytes(8);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(hash >> (8 * i));
  return bytes;
}

}  // namespace super_runner

using super_runner::KernelArg;

void SuperSubgraphRunner::init_kernels() {
  NIMORT_LOG_INFO("init_kernels", "{}", "initializing kernel metadata");
  // The flag is settled over all super subgraphs before any plan is built, since the scalar check
  // below depends on it. Found out during the main loop, a variant ahead of the first paged one
  // would slip past that check.
  paged_ = false;
  const uint64_t super_count = zav_->superSubgraphCount();
  for (uint64_t i = 0; i < super_count; ++i) {
    const auto super = zav_->getSuperSubgraph(i);
    if (!super || !super->isValid()) continue;
    const auto mha = super->getAttribute("pq.mha_op_indices");
    if (mha && super_runner::has_mha_op_items(*mha)) {
      paged_ = true;
      break;
    }
  }

  runtime_pool_ = std::make_unique<SharedDorvRuntimePool>(device_, this);

  const TraceSite site = NIMORT_TRACE_SITE;
  for (uint64_t i = 0; i < super_count; ++i) {
    NIMORT_LOG_TRACE("init_kernels", "ss: {} count: {}", i, super_count);
    const auto super = zav_->getSuperSubgraph(i);
    if (!super || !super->isValid()) continue;
    const std::string key = super->name();
    const bool tracing = has_bo_trace_callback();
    BoTracePhaseScope variant_phase(this, tracing ? "variant[" + key + "]" : std::string(), site.file, site.line,
                                    site.function);
    NIMORT_LOG_INFO("init_kernels", "create runtime metadata for {}", key);
    DORVRuntimeObj obj;

    const uint64_t member_count = super->memberCount();
    std::optional<std::vector<uint64_t>> stage_ids;
    // With the override on, the archive's attribute is not consulted at all: a variant without a
    // configured entry simply has no stage ids.
    if (override_runlist_stage_ids_) {
      auto configured = runlist_stage_ids.find(key);
      if (configured != runlist_stage_ids.end()) stage_ids = configured->second;
    } else if (const auto text = super->getAttribute("pq.runlist_stage_ids")) {
      stage_ids = super_runner::parse_runlist_stage_ids(*text);
    }
    // There must be one id per member, counting members that are skipped as invalid, because the
    // ids are looked up by member number further down.
    if (stage_ids && stage_ids->size() != member_count) {
      NIMORT_LOG_WARN("init_kernels", "Ignoring invalid runlist stage metadata for {}", key);
      stage_ids.reset();
    }

    if (const auto text = super->getAttribute("pq.mha_op_indices")) {
      obj.mha_op_indices = super_runner::parse_mha_op_indices(*text);
      if (!obj.mha_op_indices.empty()) {
        paged_ = true;
        NIMORT_LOG_INFO("init_kernels", "MHA op indices: {}", *text);
      }
    }

    input_args_[key] = super_runner::port_kernel_args(*super, false);
    output_args_[key] = super_runner::port_kernel_args(*super, true);

    // Ops and their control-code ELFs; the bytes stay in the archive.
    std::vector<std::pair<uint64_t, std::unique_ptr<zav::ISubgraphView>>> ops;
    run_traced_step(
        this, site,
        [] {
          return TraceStepNames{"prepare_elf_configs", "    nimort.add_config"};
        },
        [&] {
          // Each op is kept with its member number j. If member 1 of three is invalid, the op at
          // position 1 is member 2 and must take stage id 2, not 1.
          for (uint64_t j = 0; j < member_count; ++j) {
            auto op = super->getSubgraph(j);
            if (!op || !op->isValid()) continue;
            if (op->hasLibName()) {
              const std::string tag = op->libName();
              const auto record = zav_->findDataInfo(tag);
              // An op whose record is absent or empty gets no ELF config but still joins ops, so
              // it keeps its place in the plans.
              if (record && record->isValid() && record->inlineSize() != 0) {
                const uint8_t* data = record->inlineData();
                const uint64_t size = record->inlineSize();
                if (rt_dbg_) {
                  NIMORT_LOG_INFO("init_kernels", "[{}][ELF] kernel={}, size={}, hash={}", key, op->kernelName(), size,
                                  fnv1a_64(data, size));
                }
                obj.elf_configs.push_back(
                    ElfConfig{data, size, super_runner::elf_config_checksum(record->checksum(), data, size),
                              "      nimort.variant[" + key + "].op[" + std::to_string(j) + "].", tag});
              }
            }
            ops.emplace_back(j, std::move(op));
          }
        });

    // Kernel plans: the START label comes before the phase, END before it closes.
    emit_bo_trace_label(site, "    nimort.collect_kernel_plans [START]");
    {
      BoTracePhaseScope plans_phase(this, tracing ? "prepare_kernel_metadata" : "", site.file, site.line,
                                    site.function);
      for (const auto& [j, op] : ops) {
        const std::string kernel_name = op->kernelName();
        // kernel_names and kernel_plans grow by one for each op, and stage_ids too when there are
        // usable ids. One op index therefore serves all of them.
        obj.kernel_names.push_back(kernel_name);
        if (stage_ids) obj.stage_ids.push_back(vec_at(*stage_ids, j));
        std::vector<KernelArg> plan;
        for (uint64_t b = 0; b < op->bufferInfoCount(); ++b) {
          const auto record = op->getBufferInfo(b);
          if (!record || !record->isValid()) continue;
          KernelArg arg = super_runner::make_kernel_arg(*record);
          // set_page_args cannot bind a scalar, so a paged model that has one is refused here,
          // during initialization, instead of in the middle of a run.
          if (paged_ && arg.is_scalar) {
            throw std::runtime_error("scalar kernel args (buffer tag 4) are not supported in paged models: kernel " +
                                     kernel_name + ", dorv_idx " + std::to_string(arg.dorv_idx));
          }
          plan.push_back(std::move(arg));
        }
        obj.kernel_plans.push_back(std::move(plan));
      }
      emit_bo_trace_label(site, "    nimort.collect_kernel_plans [END]");
    }
    // A variant without a valid op gets no entry, so looking it up later fails as an unknown key.
    if (!ops.empty()) rtobjs_[key] = std::move(obj);
  }
  // The plans are fixed from here on: the page binds look their indices up here.
  external_indices_.clear();
  for (const auto& [key, obj] : rtobjs_) {
    for (const auto& plan : obj.kernel_plans) {
      for (const KernelArg& arg : plan) {
        if (arg.is_ext_buffer) external_indices_.push_back(arg.ext_buf_idx);
      }
    }
  }
  // Sorting comes before unique, which drops only equal neighbours: {3, 1, 3} becomes {1, 3, 3}
  // and then {1, 3}. The order must also hold afterwards, because update_current_page does a
  // binary search here.
  std::sort(external_indices_.begin(), external_indices_.end());
  external_indices_.erase(std::unique(external_indices_.begin(), external_indices_.end()), external_indices_.end());
  NIMORT_LOG_INFO("init_kernels", "kernel metadata ready: variants={}, lazy={}", rtobjs_.size(),
                  lazy_variant_runtime_ ? "true" : "false");
  if (!lazy_variant_runtime_) make_variants_resident();
}

}  // namespace nimort
