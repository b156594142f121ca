#pragma once

#include <atomic>
#include <mutex>
#include <string>
#include <unordered_map>

#include "transform/tensor_transform.h"

namespace nimort {

// The process-wide table of transform factories by tag (exact, case-sensitive). Entries
// are never removed or replaced. A tag that is not registered as a whole but joins
// registered tags with "+" names a composite that runs them in order.
class TransformOpsRegistry {
 public:
  static TransformOpsRegistry& instance();

  // Throws for an empty tag or factory and for a tag already registered.
  void register_op(const std::string& tag, TransformFactory factory);

  // A creator for the tag, bound to the executor. The creator holds copies of the
  // factories it needs and never refers to the registry again.
  TransformCreator get_op(const std::string& tag, concurrency::IExecutor* executor) const;

  // Sets the flag of the built-in registration; true when it was set already.
  bool mark_builtins_registered() { return builtins_registered_.exchange(true); }

 private:
  TransformOpsRegistry() = default;

  std::atomic<bool> builtins_registered_{false};
  // Short-held, a leaf: one of the library's object locks (utils/fork_locks.h).
  std::mutex& mutex() const;
  std::unordered_map<std::string, TransformFactory> ops_;
};

// Registers the built-in tags once per process; later calls do nothing. The library runs
// it while it loads.
void register_builtin_transforms();

}  // namespace nimort
