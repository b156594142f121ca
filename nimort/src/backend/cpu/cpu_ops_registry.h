#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

namespace nimort {

// A host function run as a kernel: the data pointers of the kernel's arguments by
// argument index, and their number. It reports failure by throwing.
using CpuOpFn = void (*)(void** args, uint64_t count);

// The process-wide table of CPU ops by name. Its first use registers the built-in ops.
class CpuOpsRegistry {
 public:
  static CpuOpsRegistry& instance();
  // The table when instance() has made it already, else null; never makes it.
  static CpuOpsRegistry* existing();

  // The op; "CPU op not found: " + name when there is none.
  CpuOpFn find(const std::string& name) const;
  bool contains(const std::string& name) const;

  // Adds the built-in ops ("add_bf16") once per process; later calls do nothing.
  void register_builtins();

 private:
  CpuOpsRegistry() = default;
  // Lock held. "CPU op already registered: " + name for a name already present.
  void add_locked(const std::string& name, CpuOpFn fn);

  // Short-held, a leaf: one of the library's object locks (utils/fork_locks.h). The registry
  // is made at load.
  std::mutex& mutex() const;
  std::unordered_map<std::string, CpuOpFn> ops_;
  std::atomic<bool> builtins_registered_{false};
};

// CpuOpsRegistry::instance().register_builtins(); also run at library load.
void register_builtin_cpu_ops();

}  // namespace nimort
