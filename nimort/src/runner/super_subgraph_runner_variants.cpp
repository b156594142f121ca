// Resident variant runtimes: stage plans, the device objects of a variant (ELF configs,
// kernels, runs, runlists) made through the runner's pool, and their release.

#include <algorithm>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "nimort/super_subgraph_runner.h"
#include "runner/shared_dorv_runtime_pool.h"
#include "runner/super_subgraph_runner_internal.h"
#include "utils/checked_access.h"
#include "utils/logger.h"

namespace nimort {

namespace super_runner {

// Numbers the runs of each kernel afresh in every stage, so that stages can share run instances.
// For kernels A, B, A, A in stages 0, 0, 0, 1 with one run each, run_base is 0, 0, 1, 0 and
// max_runs is A=2, B=1: the A of stage 1 takes instance 0 again. An input that does not fit gives
// nullopt, which the caller treats as having no stages.
std::optional<StagePlan> StagePlan::build(const std::vector<std::string>& kernel_names,
                                          const std::vector<uint64_t>& stage_ids,
                                          const std::vector<uint64_t>& run_counts) {
  const size_t ops = kernel_names.size();
  if (ops == 0 || stage_ids.size() != ops) return std::nullopt;
  if (!run_counts.empty() && run_counts.size() != ops) return std::nullopt;
  // Stages must start at 0, and a last stage of 0 would mean just one stage, for which no plan is
  // made.
  if (stage_ids.front() != 0 || stage_ids.back() == 0) return std::nullopt;
  for (size_t i = 1; i < ops; ++i) {
    // Stage ids may only stay or rise by one, so 0, 0, 1 passes while 0, 2 and 0, 1, 0 fail. This
    // makes the last id the largest, which the sizes of stage_ops and stage_counts below depend
    // on, and leaves no stage empty.
    if (stage_ids[i] != stage_ids[i - 1] && stage_ids[i] != stage_ids[i - 1] + 1) return std::nullopt;
  }
  for (const uint64_t count : run_counts) {
    if (count == 0) return std::nullopt;
  }
  StagePlan plan;
  plan.stage_ids = stage_ids;
  plan.run_base.resize(ops);
  plan.stage_ops.resize(stage_ids.back() + 1);
  plan.stage_counts.resize(stage_ids.back() + 1);
  for (size_t i = 0; i < ops; ++i) {
    const uint64_t stage = stage_ids[i];
    const uint64_t runs = run_counts.empty() ? 1 : run_counts[i];
    // A reference to the running count for this kernel in this stage, created as 0 on first use.
    // Its value before the addition is the first instance of op i.
    uint64_t& count = plan.stage_counts[stage][kernel_names[i]];
    plan.run_base[i] = count;
    count += runs;
    plan.stage_ops[stage].push_back(i);
    uint64_t& most = plan.max_runs[kernel_names[i]];
    most = std::max(most, count);
  }
  return plan;
}

}  // namespace super_runner

namespace {

bool contains(const std::vector<uint64_t>& values, uint64_t value) {
  return std::find(values.begin(), values.end(), value) != values.end();
}

// Copies the raw bytes without turning them into hex digits, so the result may contain zero bytes
// and is not meant for printing.
std::string checksum_text(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace

// In paged mode this only registers the ELF configs of each variant. Otherwise it builds full
// runtimes with kernels, runs and runlists.
void SuperSubgraphRunner::make_variants_resident() {
  const TraceSite site = NIMORT_TRACE_SITE;
  const bool tracing = has_bo_trace_callback();
  if (paged_) {
    emit_bo_trace_label(site, "    nimort.eager_materialize_page_variants [START]");
    for (const auto& entry : rtobjs_) {
      BoTracePhaseScope phase(this, tracing ? "variant[" + entry.first + "]" : std::string(), site.file, site.line,
                              site.function);
      materialize_page_variant(entry.first);
    }
    emit_bo_trace_label(site, "    nimort.eager_materialize_page_variants [END]");
    return;
  }
  emit_bo_trace_label(site, "    nimort.eager_materialize_variants [START]");
  // The needs of all variants are announced to the pool before the first one is materialised. The
  // count is per kernel name over a whole variant, so a name listed twice asks for two runs.
  for (const auto& [key, obj] : rtobjs_) {
    std::map<std::string, uint64_t> uses;
    for (const std::string& name : obj.kernel_names) ++uses[name];
    for (const auto& [name, count] : uses) runtime_pool_->require_runs(name, name, count);
  }
  for (const auto& entry : rtobjs_) {
    BoTracePhaseScope phase(this, tracing ? "variant[" + entry.first + "]" : std::string(), site.file, site.line,
                            site.function);
    prepare_shared_runtime(entry.first, false);
  }
  emit_bo_trace_label(site, "    nimort.eager_materialize_variants [END]");
}

// Returns the variant's runtime, reusing the current one if page count and paged mode both match
// and otherwise building a new one. The reference points into rtobjs_, so a later rebuild or
// release changes what it shows.
SuperSubgraphRunner::VariantRuntime& SuperSubgraphRunner::prepare_shared_runtime(const std::string& key,
                                                                                 bool paged_run) {
  DORVRuntimeObj& obj = map_at(rtobjs_, key);
  uint64_t pages = 1;
  if (paged_run && multi_page_) {
    // Only a paged run with several pages depends on the active slot, and a slot that reports 0
    // pages is run as one page.
    pages = slot_page_counts_[active_slot_.load()];
    if (pages == 0) pages = 1;
  }
  if (obj.runtime.materialized && obj.runtime.page_count == pages && obj.runtime.paged == paged_run) {
    return obj.runtime;
  }
  // Must come before runs are requested below, because it ends in release_all on the same pool
  // that the new runtime draws from.
  if (lazy_variant_runtime_ && single_resident_variant_ && !paged_ && !paged_run) release_resident_variants();

  VariantRuntime rt;
  rt.elf_configs = obj.elf_configs;
  rt.page_count = pages;
  rt.paged = paged_run;
  const size_t ops = obj.kernel_names.size();
  std::vector<uint64_t> run_counts(ops, 1);
  // Only the ops listed in mha_op_indices are repeated per page; the others run once.
  const auto is_paged_op = [&](size_t i) { return paged_run && multi_page_ && contains(obj.mha_op_indices, i); };
  for (size_t i = 0; i < ops; ++i) {
    if (is_paged_op(i)) run_counts[i] = pages;
  }
  std::optional<super_runner::StagePlan> plan;
  // Stage groups are used only in lazy mode without debugging. If no plan results, instances are
  // numbered through the whole variant and no run instance is used twice.
  if (lazy_variant_runtime_ && !rt_dbg_) {
    plan = super_runner::StagePlan::build(obj.kernel_names, obj.stage_ids, run_counts);
    if (plan) {
      rt.has_stage_groups = true;
      rt.stage_groups.resize(plan->stage_ops.size());
    }
  }

  std::map<std::string, uint64_t> next_instance;
  for (size_t i = 0; i < ops; ++i) {
    const bool paged_op = is_paged_op(i);
    const std::string& name = obj.kernel_names[i];
    for (uint64_t c = 0; c < run_counts[i]; ++c) {
      RunEntry entry;
      entry.kernel_key = name;
      entry.instance = plan ? plan->run_base[i] + c : next_instance[name]++;
      entry.op_idx = i;
      // With 3 pages, a paged op gets entries for pages 0, 1 and 2, while any other op in a paged
      // run gets the last page, 2. Outside a paged run the page is 0.
      entry.page = paged_op ? c : (paged_run ? pages - 1 : 0);
      // True for each page of a paged op but the last: with 3 pages it is true, true, false.
      entry.recover_second_to_last = paged_op && c + 1 < pages;
      // The size before the push is the index this entry is about to get, so this line must stay
      // ahead of the push_back.
      if (plan) rt.stage_groups[plan->stage_ids[i]].push_back(rt.runs.size());
      rt.runs.push_back(std::move(entry));
    }
  }
  // With a plan the demand is the largest number used in a single stage, without one it is the
  // total. It must cover each instance set above, since materialize_variant_runtime fetches runs
  // by these numbers.
  for (const auto& [name, count] : plan ? plan->max_runs : next_instance) {
    runtime_pool_->require_runs(name, name, count);
  }
  // Built aside: a failed materialisation leaves the variant as it was, to be tried again.
  materialize_variant_runtime(key, rt);
  obj.runtime = std::move(rt);
  return obj.runtime;
}

// Works in the order of dependence: ELF configs, kernels, runs, hardware context, runlists. It
// fills the rt it is given and does not touch rtobjs_.
void SuperSubgraphRunner::materialize_variant_runtime(const std::string& key, VariantRuntime& rt) {
  if (rt.materialized) return;
  NIMORT_LOG_INFO("materialize_variant_runtime", "materialize shared runtime for variant {}", key);
  const TraceSite site = NIMORT_TRACE_SITE;
  const bool tracing = has_bo_trace_callback();
  BoTracePhaseScope variant_phase(this, tracing ? "variant[" + key + "]" : std::string(), site.file, site.line,
                                  site.function);
  for (const ElfConfig& config : rt.elf_configs) {
    // A false result is no error here: it is taken to mean that the pool already holds this
    // config.
    if (!runtime_pool_->add_elf(config.data, config.size, checksum_text(config.checksum), config.label, config.tag)) {
      NIMORT_LOG_DEBUG("materialize_variant_runtime", "reuse ELF config {} for variant={}", config.tag, key);
    }
  }
  // A set, because many runs can share a kernel and each kernel needs to be asked for only once.
  std::set<std::string> kernel_keys;
  for (const RunEntry& entry : rt.runs) kernel_keys.insert(entry.kernel_key);
  for (const std::string& kernel_key : kernel_keys) runtime_pool_->materialize_kernel_for_key(kernel_key);
  for (RunEntry& entry : rt.runs) entry.run = *runtime_pool_->get_run_for_key(entry.kernel_key, entry.instance);

  {
    BoTracePhaseScope runlists_phase(this, tracing ? "create_runlists" : "", site.file, site.line, site.function);
    const std::string label = tracing ? "      nimort.variant[" + key + "].create_runlists" : std::string();
    if (tracing) emit_bo_trace_label(site, label + " [START]");
    runtime_pool_->ensure_context();
    const dorv::hw_context& context = *runtime_pool_->hw_context();
    std::vector<dorv::runlist> runlists;
    if (rt.has_stage_groups) {
      // One runlist per stage, in stage order. The groups hold indices into rt.runs, so the runs
      // must not be reordered once the groups are filled.
      for (const auto& group : rt.stage_groups) {
        dorv::runlist& list = runlists.emplace_back(context);
        for (const uint64_t index : group) list.add(rt.runs[index].run);
      }
    } else {
      // For j = 0 the list is empty, so the condition stops there and never reads rt.runs[j - 1].
      for (size_t j = 0; j < rt.runs.size(); ++j) {
        // In debug mode each op gets a runlist of its own.
        if (runlists.empty() || (rt_dbg_ && rt.runs[j].op_idx != rt.runs[j - 1].op_idx)) runlists.emplace_back(context);
        runlists.back().add(rt.runs[j].run);
      }
    }
    rt.runlists = std::move(runlists);
    if (tracing) emit_bo_trace_label(site, label + " [END]");
  }
  // Set last, so an exception in any step above leaves rt marked as not materialised.
  rt.materialized = true;
  NIMORT_LOG_INFO("materialize_variant_runtime", "shared runtime ready: variant={}, pool_kernels={}, pool_runs={}", key,
                  runtime_pool_->kernel_count(), runtime_pool_->total_run_count());
}

// Registers the ELF configs once per variant and creates no kernels or runs. The flag is set after
// the loop, so a failure part way lets the next call go through all configs again.
void SuperSubgraphRunner::materialize_page_variant(const std::string& key) {
  DORVRuntimeObj& obj = map_at(rtobjs_, key);
  if (obj.page_elf_registered) return;
  NIMORT_LOG_INFO("materialize_page_variant", "materialize page ELF runtime for variant {}", key);
  for (const ElfConfig& config : obj.elf_configs) {
    runtime_pool_->add_elf(config.data, config.size, checksum_text(config.checksum), config.label, config.tag);
  }
  obj.page_elf_registered = true;
}

void SuperSubgraphRunner::release_resident_variants() {
  bool released = false;
  for (auto& [key, obj] : rtobjs_) {
    if (obj.runtime.materialized) {
      NIMORT_LOG_INFO("release_resident_variants", "release resident variant {}", key);
      released = true;
    }
    // All variants drop their runs and runlists before the pool is released below. Erasing the key
    // as well keeps a variant without a runtime from still counting as prepared.
    obj.runtime = VariantRuntime();
    prepared_keys_.erase(key);
  }
  // If no variant was materialised, the pool and the resident key are left alone.
  if (!released) return;
  resident_variant_key.clear();
  const TraceSite site = NIMORT_TRACE_SITE;
  emit_bo_trace_label(site, "      nimort.release_resident_variants [START]");
  runtime_pool_->release_all();
  emit_bo_trace_label(site, "      nimort.release_resident_variants [END]");
}

}  // namespace nimort
