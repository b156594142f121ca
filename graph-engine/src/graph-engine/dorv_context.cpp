#include "graph-engine/dorv_context.hpp"

#include <glog/logging.h>

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "dorv/testing.h"
#include "graph-engine/attr_access.hpp"
#include "graph-engine/error.hpp"
#include "graph-engine/settings.hpp"
#include "platform/os/dynlib.h"
#include "platform/os/fork.h"
#include "wesk/trace/tracelogging.h"
#include "wesk/util/env.h"

using brelan::ai::tracelogging::Trace;

namespace {

std::uint32_t key(int ctx_idx) { return static_cast<std::uint32_t>(ctx_idx); }

// The forking thread takes it before the graph IR's and the CPU runner's locks: the graph
// is read, and the device called, under it (the device's locks come after all of this
// library's).
constexpr platform::os::ForkLockOrder kRegistryForkLockOrder = 5;

// The registries' lock, and the process-wide registry: made at load and never destroyed
// (the registry is destroyed at exit, its slot and the lock are not), so that no fork meets
// them half made, and held by the forking thread across a fork.
constinit std::mutex g_registry_mutex;
struct InstanceSlot {
  std::atomic<DorvContext*> made{nullptr};
  ~InstanceSlot() { delete made.exchange(nullptr); }
} g_instance;
[[maybe_unused]] const bool g_registry_held_across_fork =
    (platform::os::hold_across_fork(g_registry_mutex, kRegistryForkLockOrder), true);

}  // namespace

std::mutex& DorvContext::registry_mutex() { return g_registry_mutex; }

DorvContext& DorvContext::GetInstance() {
  DorvContext* instance = g_instance.made.load(std::memory_order_acquire);
  if (instance == nullptr) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    instance = g_instance.made.load(std::memory_order_relaxed);
    if (instance == nullptr) {
      // A device that cannot be opened throws here; the next call tries again.
      instance = new DorvContext(0);
      g_instance.made.store(instance, std::memory_order_release);
    }
  }
  Trace("DorvContext& GetInstance") << instance;
  return *instance;
}

DorvContext::DorvContext(std::uint32_t device_index) : device_index_(device_index) {
  probe_version_feature();
  device_ = dorv::device(device_index_);
}

DorvContext::~DorvContext() { Trace("DorvContext::~DorvContext") << context_users_.size(); }

void DorvContext::probe_version_feature() {
  // Only whether the library offers the export matters; a library that cannot be loaded
  // simply has no version feature.
  has_version_feature_ = false;
  // The runtime links the library, so it is loaded already (under its versioned soname).
  const std::string name = platform::os::library_file_name("dorv_coreutil");
  platform::os::DynLib library = platform::os::DynLib::open_loaded(name);
  if (!library.valid()) library = platform::os::DynLib::open(name);
  if (!library.valid()) return;
  has_version_feature_ = library.symbol("dorvVersionFeature") != nullptr;
  library.close();
}

std::shared_ptr<dorv::hw_context> DorvContext::get_hw_context(int ctx_idx) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return hw_contexts_[key(ctx_idx)];
}

dorv::kernel* DorvContext::get_kernel(int ctx_idx, const std::string& name) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return &kernels_[{ctx_idx, name}];
}

dorv::kupabin* DorvContext::get_kupabin(int ctx_idx) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return &kupabins_[key(ctx_idx)];
}

std::uint32_t DorvContext::users_of(int ctx_idx) const {
  auto users = context_users_.find(key(ctx_idx));
  return users == context_users_.end() ? 0 : users->second;
}

int DorvContext::choose_ctx_idx() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  if (ctx_indices_.size() >= 8) {
    int chosen = ctx_indices_.front();
    std::uint32_t fewest = users_of(chosen);
    for (int idx : ctx_indices_) {
      const std::uint32_t users = users_of(idx);
      if (users < fewest) {
        fewest = users;
        chosen = idx;
      }
    }
    return chosen;
  }
  return next_auto_ctx_idx_--;
}

void DorvContext::add_user(int ctx_idx) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  ++context_users_[key(ctx_idx)];
}

bool DorvContext::is_auto_ctx_idx_in_use(int ctx_idx) const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  if (ctx_idx >= 0 || ctx_idx <= next_auto_ctx_idx_) return false;
  return users_of(ctx_idx) != 0;
}

bool DorvContext::is_initialized(int ctx_idx) const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  return std::find(ctx_indices_.begin(), ctx_indices_.end(), ctx_idx) != ctx_indices_.end();
}

DorvContext::QosShare DorvContext::share_of(const QosMap& runner_qos) {
  QosShare share;
  if (auto it = runner_qos.find("gops"); it != runner_qos.end()) {
    share.has_gops = true;
    share.gops = it->second;
  }
  if (auto it = runner_qos.find("latency"); it != runner_qos.end()) {
    share.has_latency = true;
    share.latency = it->second;
  }
  return share;
}

bool DorvContext::add_qos_share(int ctx_idx, const QosMap& runner_qos) {
  auto& contributors = qos_contributors_[key(ctx_idx)];
  if (contributors.count(&runner_qos) != 0) return false;
  const QosShare share = share_of(runner_qos);
  QosMap& totals = context_qos_[key(ctx_idx)];
  if (share.has_gops) totals["gops"] += share.gops;
  if (share.has_latency) totals["latency"] += share.latency;
  contributors.emplace(&runner_qos, share);
  return true;
}

void DorvContext::push_qos(int ctx_idx) {
  if (!has_version_feature_) return;
  auto it = hw_contexts_.find(key(ctx_idx));
  // An index whose runners brought their own device objects has no context here.
  if (it == hw_contexts_.end() || !it->second || !*it->second) return;
  it->second->update_qos(context_qos_[key(ctx_idx)]);
}

void DorvContext::release(int ctx_idx, const QosMap& runner_qos, bool expect_context) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  auto users = context_users_.find(key(ctx_idx));
  // A release without a user would wrap the count and keep the index alive for good.
  if (users == context_users_.end() || users->second == 0) return;
  if (--users->second != 0) {
    auto contributors = qos_contributors_.find(key(ctx_idx));
    if (contributors != qos_contributors_.end()) {
      auto mine = contributors->second.find(&runner_qos);
      if (mine != contributors->second.end()) {
        QosMap& totals = context_qos_[key(ctx_idx)];
        const QosShare& share = mine->second;
        if (share.has_gops) totals["gops"] -= std::min(totals["gops"], share.gops);
        if (share.has_latency) totals["latency"] -= std::min(totals["latency"], share.latency);
        contributors->second.erase(mine);
      }
    }
    push_qos(ctx_idx);
    return;
  }

  // The last user: nothing of the index stays but what EN_BRNTRACE keeps below, so that
  // the registry holds only what live runners use however many were built.
  context_users_.erase(users);
  context_qos_.erase(key(ctx_idx));
  qos_contributors_.erase(key(ctx_idx));
  const bool rolled_back = rolled_back_.erase(key(ctx_idx)) != 0;
  if (elf_kernel_names_.erase(key(ctx_idx)) != 0) full_elf_contexts_.erase(key(ctx_idx));
  erase_kernels(ctx_idx);

  // A text that is no number reads as 0: a release runs from destructors and must not
  // fail on a mistyped debugging switch.
  if (brelan::ai::env_string_to_int(GraphEngine::get_env_or_default("EN_BRNTRACE", "0")) != 0) return;
  hw_contexts_.erase(key(ctx_idx));
  kupabins_.erase(key(ctx_idx));
  auto place = std::find(ctx_indices_.begin(), ctx_indices_.end(), ctx_idx);
  // The roll-back already took the index out, or no user of it ever set it up.
  if (place == ctx_indices_.end() && (rolled_back || !expect_context)) return;
  if (place == ctx_indices_.end()) {
    Trace("Internal error: ctx_indices_ mismatch!!!") << ctx_idx;
    GE_THROW(std::runtime_error, "Internal error: ctx_indices_ mismatch");
  }
  ctx_indices_.erase(place);
}

void DorvContext::create_pdi_kernel(const tarq::Subgraph* child, int ctx_idx, bool fast_pm, PdiVariant variant) {
  if (!GraphEngine::internal::subgraph_string_is(child, "type", "PDI")) return;
  if (!child->has_attr("name")) GE_THROW(std::runtime_error, "PDI subgraph missing name attribute");
  const std::string name = child->get_attr<std::string>("name");
  note_kernel_name(ctx_idx, name);
  if (GraphEngine::DEBUG_GRAPH_RUNNER) {
    LOG(INFO) << (variant == PdiVariant::shared ? "graph-runner share context and create kernel for: "
                                                : "graph-runner doesn't share context and create pdi kernel for: ")
              << name;
  }
  std::string device_kernel = name;
  if (fast_pm) {
    // Fast PM keeps every partition in one device kernel; each child still gets its own entry.
    device_kernel = "KVU_PDI_0";
    if (GraphEngine::DEBUG_GRAPH_RUNNER) LOG(INFO) << "Only KVU_PDI_0 present in kupabin when fast PM is on";
  }
  kernels_[{ctx_idx, name}] = dorv::kernel(*hw_contexts_.at(key(ctx_idx)), device_kernel);
}

void DorvContext::roll_back(int ctx_idx) {
  if (auto users = context_users_.find(key(ctx_idx)); users != context_users_.end() && users->second != 0) {
    rolled_back_.insert(key(ctx_idx));
  }
  if (auto place = std::find(ctx_indices_.begin(), ctx_indices_.end(), ctx_idx); place != ctx_indices_.end()) {
    ctx_indices_.erase(place);
  }
  kupabins_.erase(key(ctx_idx));
  hw_contexts_.erase(key(ctx_idx));
  erase_kernels(ctx_idx);
  context_qos_.erase(key(ctx_idx));
  qos_contributors_.erase(key(ctx_idx));
  elf_kernel_names_.erase(key(ctx_idx));
  full_elf_contexts_.erase(key(ctx_idx));
}

void DorvContext::note_kernel_name(int ctx_idx, const std::string& name) {
  for (const auto& [idx, made] : kernel_names_)
    if (idx == ctx_idx && made == name) return;
  kernel_names_.emplace_back(ctx_idx, name);
}

void DorvContext::erase_kernels(int ctx_idx) {
  for (auto it = kernels_.lower_bound({ctx_idx, std::string()}); it != kernels_.end() && it->first.first == ctx_idx;) {
    it = kernels_.erase(it);
  }
  std::erase_if(kernel_names_, [ctx_idx](const auto& made) { return made.first == ctx_idx; });
}

void DorvContext::mark_initialized(int ctx_idx) {
  ctx_indices_.push_back(ctx_idx);
  rolled_back_.erase(key(ctx_idx));
}

DorvContext::Snapshot DorvContext::snapshot() const {
  std::lock_guard<std::mutex> lock(registry_mutex());
  Snapshot s;
  s.ctx_indices = ctx_indices_;
  for (const auto& [idx, container] : kupabins_) s.kupabin_indices.insert(static_cast<int>(idx));
  for (const auto& [idx, context] : hw_contexts_) s.hw_context_indices.insert(static_cast<int>(idx));
  for (const auto& [k, kernel] : kernels_) s.kernels[k] = static_cast<bool>(kernel);
  for (const auto& [idx, name] : kernel_names_) s.kernel_names.push_back(name);
  for (const auto& [idx, count] : context_users_) s.users[static_cast<int>(idx)] = count;
  for (const auto& [idx, qos] : context_qos_) s.qos[static_cast<int>(idx)] = qos;
  for (const auto& [idx, runners] : qos_contributors_) s.qos_contributors[static_cast<int>(idx)] = runners.size();
  for (const auto& [idx, names] : elf_kernel_names_) s.elf_kernel_names[static_cast<int>(idx)] = names;
  for (std::uint32_t idx : full_elf_contexts_) s.full_elf_contexts.insert(static_cast<int>(idx));
  s.next_auto_ctx_idx = next_auto_ctx_idx_;
  s.kupabin_file = kupabin_file_;
  return s;
}

void DorvContext::reset_for_testing() {
  std::lock_guard<std::mutex> lock(registry_mutex());
  ctx_indices_.clear();
  kernels_.clear();
  kupabins_.clear();
  hw_contexts_.clear();
  kernel_names_.clear();
  context_users_.clear();
  context_qos_.clear();
  qos_contributors_.clear();
  elf_kernel_names_.clear();
  full_elf_contexts_.clear();
  rolled_back_.clear();
  next_auto_ctx_idx_ = -1;
  kupabin_file_.clear();
  device_ = dorv::device();
  dorv::testing::reset();
  probe_version_feature();
  device_ = dorv::device(device_index_);
  dorv::testing::clear_calls();
}

void DorvContext::set_version_feature_for_testing(bool present) {
  std::lock_guard<std::mutex> lock(registry_mutex());
  has_version_feature_ = present;
}
