/*
 * Sets up the device objects one subgraph needs and publishes them as runner attributes.
 * default_initialize_attrs settles the context index, picks the code source, and calls
 * create_context_and_kernels, which under the registry's mutex follows either the kupabin flow or
 * the full-ELF flow. Each flow creates the context when the index is new and joins it otherwise,
 * then returns the key under which the kernel was stored. That key, or the PDI names, is then used
 * to read the kernels back from the registry, so creation must come before the attributes are
 * filled.
 */
#include "graph-engine/kernel_creation.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "graph-engine/attr_access.hpp"
#include "graph-engine/control_code.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/kupabin_location.hpp"
#include "graph-engine/settings.hpp"
#include "graph-engine/utils/unzip.hpp"
#include "wesk/trace/trace.h"
#include "wesk/trace/tracelogging.h"

using brelan::ai::tracelogging::Trace;

namespace GraphEngine {

namespace {

using QosMap = DorvContext::QosMap;

// Context, kupabin and QoS maps use this unsigned form, while ctx_indices_ and the pair keys of
// kernels_ keep the plain int.
std::uint32_t key(int ctx_idx) { return static_cast<std::uint32_t>(ctx_idx); }

}  // namespace

// The two flows of create_context_and_kernels, with the registry's members at hand.
struct ContextAndKernels {
  // The registry argument is unused: the mutex comes from a static function, so it is not tied to
  // one registry.
  static std::mutex& mutex(DorvContext&) { return DorvContext::registry_mutex(); }

  // The path and the bytes matter only to the first runner of an index. A joining runner uses the
  // kupabin already registered there, whatever it passed.
  static std::string kupabin_flow(DorvContext& r, int ctx_idx, const tarq::Subgraph* subgraph, QosMap& config,
                                  const tarq::Attrs* attrs, const std::string& kupabin_path,
                                  const std::vector<char>* kupabin_bytes) {
    const bool pdi = is_pdi_enabled(subgraph, attrs);
    const bool fast_pm = is_fast_pm_enabled(subgraph);
    const std::vector<const tarq::Subgraph*> children = subgraph->children_topological_sort();
    std::string kernel_key;

    if (std::find(r.ctx_indices_.begin(), r.ctx_indices_.end(), ctx_idx) == r.ctx_indices_.end()) {
      std::string resolved;
      // The path is resolved before the index is marked, so a search that throws leaves no
      // half-made context to undo.
      if (kupabin_bytes == nullptr) {
        r.kupabin_file_ = kupabin_path;
        if (DEBUG_GRAPH_RUNNER) LOG(INFO) << " kupabin_file: " << kupabin_path;
        resolved = get_kupabin_file(subgraph, kupabin_path);
        Trace("Found kupabin file: ") << resolved;
      }
      r.mark_initialized(ctx_idx);
      try {
        // A reference into the registry's map: the assignment below fills the registry's own
        // entry, which the context and the kernel lookup then read.
        dorv::kupabin& kupabin = r.kupabins_[key(ctx_idx)];
        kupabin = kupabin_bytes != nullptr ? dorv::kupabin(*kupabin_bytes) : dorv::kupabin(resolved);
        r.device_.register_kupabin(kupabin);
        // This writes into the caller's map, and emplace keeps a value already there. It also
        // decides the branch below: an empty configuration with the flag set becomes
        // {"is_preemptible": 1}, so the context is made with that configuration instead of in
        // shared mode.
        if (internal::subgraph_flag(subgraph, "enable_preemption")) config.emplace("is_preemptible", 1);
        std::shared_ptr<dorv::hw_context> context;
        if (!config.empty()) {
          context = std::make_shared<dorv::hw_context>(r.device_, kupabin.get_uuid(), config);
          r.context_qos_[key(ctx_idx)] = config;
        } else {
          context = std::make_shared<dorv::hw_context>(r.device_, kupabin.get_uuid(), dorv::hw_context::shared);
        }
        r.hw_contexts_[key(ctx_idx)] = context;
        // The creating runner's configuration is its share of the totals.
        r.qos_contributors_[key(ctx_idx)][&config] = DorvContext::share_of(config);
        // In PDI mode each child is handed to create_pdi_kernel and kernel_key stays empty;
        // callers then look the kernels up by PDI name.
        if (pdi) {
          for (const tarq::Subgraph* child : children) {
            r.create_pdi_kernel(child, ctx_idx, fast_pm, DorvContext::PdiVariant::not_shared);
          }
        } else {
          kernel_key = find_kvu_kernel_name(kupabin);
          r.note_kernel_name(ctx_idx, kernel_key);
          if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner doesn't share context and create kernel for: " << kernel_key;
          r.kernels_[{ctx_idx, kernel_key}] = dorv::kernel(*context, kernel_key);
        }
        Trace("new HW context created ctx_idx = ") << ctx_idx;
      } catch (...) {
        // The steps above fill several maps one after another, so a throw in any of them undoes
        // the index as a whole before the error passes on. Otherwise the next runner would find
        // the index marked and join an incomplete context.
        r.roll_back(ctx_idx);
        throw;
      }
      return kernel_key;
    }

    // Joining: the index's kupabin is the one of its first runner.
    if (r.full_elf_contexts_.count(key(ctx_idx)) != 0) {
      GE_THROW(std::runtime_error,
               "ctx_idx " << ctx_idx << " already in use by a full-ELF context; cannot attach kupabin");
    }
    // The context exists already, so this runner's configuration is added to the index's totals,
    // and these are pushed only when add_qos_share returns true.
    if (r.add_qos_share(ctx_idx, config)) r.push_qos(ctx_idx);
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner share ctx_idx: " << ctx_idx;
    if (pdi) {
      for (const tarq::Subgraph* child : children) {
        r.create_pdi_kernel(child, ctx_idx, fast_pm, DorvContext::PdiVariant::shared);
      }
      return kernel_key;
    }
    // The first runner's kernel serves, unless a release kept the context but took the
    // kernels (EN_BRNTRACE): then it is made again.
    kernel_key = find_kvu_kernel_name(r.kupabins_.at(key(ctx_idx)));
    auto entry = r.kernels_.find({ctx_idx, kernel_key});
    // An entry holding an empty kernel counts as missing too, and the assignment below replaces
    // it.
    if (entry == r.kernels_.end() || !entry->second) {
      dorv::kernel kernel(*r.hw_contexts_.at(key(ctx_idx)), kernel_key);
      r.note_kernel_name(ctx_idx, kernel_key);
      if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner share context and create kernel for: " << kernel_key;
      r.kernels_[{ctx_idx, kernel_key}] = std::move(kernel);
    }
    return kernel_key;
  }

  // Three cases follow: an index with a full-ELF context is joined, an index held by a kupabin
  // context is refused, and a new index gets a context of its own. The ELF is decoded before all
  // of them, so bad code throws before the registry changes.
  static std::string full_elf_flow(DorvContext& r, int ctx_idx, const tarq::Subgraph* subgraph, QosMap& config) {
    if (!subgraph->has_attr("mc_code")) {
      GE_THROW(std::runtime_error, "subgraph missing mc_code attribute for full ELF flow");
    }
    std::vector<char> code = subgraph->get_attr<std::vector<char>>("mc_code");
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner load full elf from subgraph attr";
    // Code that does not begin with the ELF magic is taken to be compressed.
    if (!internal::has_elf_magic(code)) {
      if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner decompress elf";
      code = unzip(code);
    }
    if (DEBUG_GRAPH_RUNNER && code.size() >= 4) LOG(INFO) << code[0] << code[1] << code[2] << code[3];
    const dorv::elf elf = internal::elf_from_bytes(code);
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create elf object";

    const bool initialized =
        std::find(r.ctx_indices_.begin(), r.ctx_indices_.end(), ctx_idx) != r.ctx_indices_.end();
    if (initialized && r.full_elf_contexts_.count(key(ctx_idx)) != 0) {
      dorv::hw_context& context = *r.hw_contexts_.at(key(ctx_idx));
      std::vector<std::string>& names = r.elf_kernel_names_[key(ctx_idx)];
      // The number counts all names in the context, not just unnamed ones: with {"KVU"} registered
      // the next unnamed ELF becomes "KVU_ELF_2", and with {"a", "KVU"} it becomes "KVU_ELF_3".
      std::string name = get_kernel_name(subgraph);
      // Each ELF of a context brings its own kernel: the n-th unnamed one is "KVU_ELF_<n>".
      if (name == "KVU" && !names.empty()) name = "KVU_ELF_" + std::to_string(names.size() + 1);
      // A name already in the list keeps its first kernel, and the ELF decoded above is not added
      // to the context.
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        // The kernel is looked up in the context by name, so its ELF has to be added first. The
        // name is recorded last, so a throw in either step does not leave a listed name without
        // its kernel.
        context.add_config(elf);
        r.kernels_[{ctx_idx, name}] = dorv::ext::kernel(context, name);
        names.push_back(name);
        if (DEBUG_GRAPH_RUNNER) {
          LOG(INFO) << "graph-runner full-elf shared ctx_idx " << ctx_idx << " add_config + kernel " << name;
        }
      } else if (DEBUG_GRAPH_RUNNER) {
        LOG(INFO) << "graph-runner full-elf shared ctx_idx " << ctx_idx << " kernel " << name
                  << " already registered, reuse";
      }
      if (r.add_qos_share(ctx_idx, config)) r.push_qos(ctx_idx);
      return name;
    }
    if (initialized) {
      GE_THROW(std::runtime_error,
               "ctx_idx " << ctx_idx << " already in use by a non-full-ELF context; cannot attach full ELF");
    }

    try {
      // The context starts without a QoS map; a configuration, if there is one, is pushed further
      // down.
      auto context = std::make_shared<dorv::hw_context>(r.device_, QosMap{}, dorv::hw_context::shared);
      r.hw_contexts_[key(ctx_idx)] = context;
      context->add_config(elf);
      // The first subgraph keeps the plain name, "KVU" when it has none; only joining ones are
      // renamed.
      const std::string name = get_kernel_name(subgraph);
      std::vector<std::string>& names = r.elf_kernel_names_[key(ctx_idx)];
      if (std::find(names.begin(), names.end(), name) == names.end()) {
        r.kernels_[{ctx_idx, name}] = dorv::ext::kernel(*context, name);
        names.push_back(name);
      }
      // This entry is what lets later full-ELF subgraphs join and makes the kupabin flow refuse
      // the index.
      r.full_elf_contexts_.insert(key(ctx_idx));
      if (!config.empty()) {
        // push_qos is given only the index, so the configuration must be stored first.
        r.context_qos_[key(ctx_idx)] = config;
        r.push_qos(ctx_idx);
      }
      // The share is keyed by the map's address, not its content: two runners with equal settings
      // count separately, and a copy of the map would not find this entry.
      r.qos_contributors_[key(ctx_idx)][&config] = DorvContext::share_of(config);
      if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner create shared hw_context + add_config, kernel " << name;
      r.mark_initialized(ctx_idx);
      return name;
    } catch (...) {
      r.roll_back(ctx_idx);
      throw;
    }
  }
};

std::string create_context_and_kernels(DorvContext* registry, int ctx_idx, const tarq::Subgraph* subgraph,
                                       DorvContext::QosMap& runner_config, tarq::Attrs* attrs,
                                       const std::string& kupabin_path, const std::vector<char>* kupabin_bytes,
                                       bool full_elf) {
  // Held for the whole flow, so the test for a new index and the creation are one step, and two
  // runners cannot both create it. std::mutex is not recursive: nothing called from the flows may
  // lock it again.
  std::lock_guard<std::mutex> lock(ContextAndKernels::mutex(*registry));
  if (full_elf) return ContextAndKernels::full_elf_flow(*registry, ctx_idx, subgraph, runner_config);
  return ContextAndKernels::kupabin_flow(*registry, ctx_idx, subgraph, runner_config, attrs, kupabin_path,
                                         kupabin_bytes);
}

void default_initialize_attrs(const tarq::Subgraph* subgraph, tarq::Attrs* attrs, DorvContext::QosMap& runner_config,
                              DorvContext* registry) {
  if (attrs == nullptr) GE_THROW(std::invalid_argument, "default initialization needs the runner's attributes");
  // One of the three switches is enough. The environment variable must be exactly "1"; "true" or
  // "01" does not count.
  const bool full_elf = internal::subgraph_flag(subgraph, "enable_full_elf") ||
                        internal::attrs_flag(attrs, "enable_full_elf") ||
                        get_env_or_default("ZOLT_WESK_ENABLE_FULL_ELF", "") == "1";

  int ctx_idx = 0;
  // A chosen index is written back, so the next subgraph initialized with the same attributes
  // joins the same context and add_user is not called a second time. An index that was already
  // present is used without registering a user here.
  if (attrs->has_attr("ctx_idx")) {
    ctx_idx = attrs->get_attr<int>("ctx_idx");
  } else {
    ctx_idx = registry->choose_ctx_idx();
    attrs->set_attr("ctx_idx", ctx_idx);
    registry->add_user(ctx_idx);
  }
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner default initialize attrs use ctx_idx = " << ctx_idx;
  Trace("default_initialize_attrs, ctx_idx = ") << ctx_idx;

  std::string kernel_key;
  if (full_elf) {
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner load full elf";
    kernel_key = create_context_and_kernels(registry, ctx_idx, subgraph, runner_config, attrs, "", nullptr, true);
  } else {
    if (attrs->has_attr("kupabin_file") && (attrs->has_attr("kupabin_raw_data") || attrs->has_attr("kupabin"))) {
      GE_THROW(std::runtime_error,
               "User provided attrs can have only one of the attrs - either kupabin_file or kupabin_raw_data, any "
               "other scenario is not supported ");
    }
    std::vector<char> bytes;
    // Kept apart from the vector's content, so an attribute holding zero bytes still counts as
    // given and does not fall back to a path.
    bool have_bytes = false;
    std::string path;
    // The first source found wins: the runner's raw data, the subgraph's own kupabin, the runner's
    // file, then the environment. A kupabin inside the subgraph therefore overrides
    // "kupabin_file".
    if (attrs->has_attr("kupabin_raw_data")) {
      bytes = attrs->get_attr<std::vector<char>>("kupabin_raw_data");
      have_bytes = true;
    } else if (subgraph->has_attr("kupabin")) {
      if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner load kupabin from subgraph attr";
      bytes = subgraph->get_attr<std::vector<char>>("kupabin");
      have_bytes = true;
    } else if (attrs->has_attr("kupabin_file")) {
      if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner get kupabin path form attrs";
      path = attrs->get_attr<std::string>("kupabin_file");
    } else {
      path = get_env_or_default("ZOLT_WESK_FIRMWARE", "");
    }
    kernel_key = create_context_and_kernels(registry, ctx_idx, subgraph, runner_config, attrs, path,
                                            have_bytes ? &bytes : nullptr, false);
  }

  // Stored both as a shared pointer, which keeps the context alive, and as a raw pointer, which
  // does not and is valid only while an owner remains.
  std::shared_ptr<dorv::hw_context> context = registry->get_hw_context(ctx_idx);
  attrs->set_attr("dorv_device", registry->get_device());
  attrs->set_attr("dorv_kupabin", registry->get_kupabin(ctx_idx));
  attrs->set_attr("dorv_hw_context_sptr", context);
  attrs->set_attr("dorv_hw_context", context.get());

  if (is_pdi_enabled(subgraph, attrs)) {
    for (const tarq::Subgraph* child : subgraph->children_topological_sort()) {
      if (!internal::subgraph_string_is(child, "type", "PDI")) continue;
      if (!child->has_attr("name")) GE_THROW(std::runtime_error, "PDI subgraph missing name attribute");
      const std::string pdi_name = child->get_attr<std::string>("name");
      // The attribute name joins both names, while the registry knows the kernel by the PDI name
      // alone: child "sg" with name "p0" is stored as "sg_p0" and looked up as "p0".
      const std::string attr_name = child->get_name() + "_" + pdi_name;
      if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner store kernel with name: " << attr_name;
      attrs->set_attr(attr_name, registry->get_kernel(ctx_idx, pdi_name));
    }
  } else if (full_elf) {
    // The subgraph's own kernel, which for a joining subgraph is its renamed one.
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "graph-runner store kernel with name: " << kernel_key;
    attrs->set_attr("dorv_kernel", registry->get_kernel(ctx_idx, kernel_key));
  } else {
    // The kupabin's KVU kernel.
    attrs->set_attr("dorv_kernel", registry->get_kernel(ctx_idx, kernel_key));
  }

  namespace trace = brelan::ai::trace;
  if (trace::is_enabled()) {
    trace::add_info(trace::find_traceclass("kvu-controller"), "cu_device_id", 0, "cu_core_id", 0, "cu_batch", 1,
                    "\"KVU\"", "KVU", "\"OZU_KVU\"", "OZU_KVU", "cu_fingerprint", 1);
  }
}

bool is_pdi_enabled(const tarq::Subgraph* subgraph, const tarq::Attrs* attrs) {
  // Parsed on every call, before the subgraph's flags are read, so a value that is no number
  // throws even for a subgraph without PDI.
  const bool debug =
      std::stoi(get_env_or_default("ZOLT_ENABLE_DEBUG_MODE", "0")) != 0 || internal::attrs_flag(attrs, "force_enable_debug");
  // With "enable_pdi" and "enable_fast_pm" both set and no "enable_txn_elf", the last term is
  // !(true && !debug): true in debug mode, false outside it.
  return internal::subgraph_flag(subgraph, "enable_pdi") && !internal::subgraph_flag(subgraph, "enable_txn_elf") &&
         !(internal::subgraph_flag(subgraph, "enable_fast_pm") && !debug);
}

bool is_fast_pm_enabled(const tarq::Subgraph* subgraph) { return internal::subgraph_flag(subgraph, "enable_fast_pm"); }

// An explicit "KVU" cannot be told from the default, so full_elf_flow renames it in the same way
// when joining.
std::string get_kernel_name(const tarq::Subgraph* subgraph) {
  if (subgraph->has_attr("kernel_name")) {
    std::string name = subgraph->get_attr<std::string>("kernel_name");
    if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "kernel_name: " << name;
    return name;
  }
  if (DEBUG_GRAPH_RUNNER) LOG(INFO) << "no kernel_name";
  return "KVU";
}

}  // namespace GraphEngine
