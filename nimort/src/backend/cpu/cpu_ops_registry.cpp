#include "backend/cpu/cpu_ops_registry.h"

#include "cpu_builtin_ops/add_bf16_cpu.h"
#include "utils/errors.h"
#include "utils/fork_locks.h"

namespace nimort {

namespace {
std::atomic<CpuOpsRegistry*> g_made{nullptr};
}  // namespace

CpuOpsRegistry& CpuOpsRegistry::instance() {
  // Leaked on purpose: ops may be looked up by other static destructors.
  static CpuOpsRegistry* registry = [] {
    auto* made = new CpuOpsRegistry();
    made->register_builtins();
    g_made.store(made, std::memory_order_release);
    return made;
  }();
  return *registry;
}

std::mutex& CpuOpsRegistry::mutex() const { return platform::os::object_lock_of(this); }

CpuOpsRegistry* CpuOpsRegistry::existing() { return g_made.load(std::memory_order_acquire); }

CpuOpFn CpuOpsRegistry::find(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex());
  auto it = ops_.find(name);
  if (it == ops_.end()) NIMORT_THROW("CPU op not found: " + name);
  return it->second;
}

bool CpuOpsRegistry::contains(const std::string& name) const {
  std::lock_guard<std::mutex> lock(mutex());
  return ops_.count(name) != 0;
}

void CpuOpsRegistry::register_builtins() {
  if (builtins_registered_.exchange(true)) return;
  std::lock_guard<std::mutex> lock(mutex());
  add_locked("add_bf16", &add_bf16_cpu);
}

void CpuOpsRegistry::add_locked(const std::string& name, CpuOpFn fn) {
  if (ops_.count(name) != 0) NIMORT_THROW("CPU op already registered: " + name);
  ops_.emplace(name, fn);
}

void register_builtin_cpu_ops() { CpuOpsRegistry::instance().register_builtins(); }

}  // namespace nimort
