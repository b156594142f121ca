#pragma once

// The name-to-creator map behind the kernel-runner and op-runner factories; not part of
// the library's interface.

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "graph-engine/fork_locks.hpp"

namespace GraphEngine::internal {

// Make one while the library loads and never destroy it: its locks are held by a forking
// thread across the fork (a child builds runners whatever another thread was registering
// or looking up), and such a registration must not meet a fork under way.
template <typename Creator>
class CreatorRegistry {
 public:
  CreatorRegistry() {
    platform::os::hold_across_fork(once_mutex_, kRegistrationForkLockOrder);
    platform::os::hold_across_fork(map_mutex_, kCreatorsForkLockOrder);
  }
  CreatorRegistry(const CreatorRegistry&) = delete;
  CreatorRegistry& operator=(const CreatorRegistry&) = delete;

  // Runs `register_all` the first time only; callers at the same time wait for it.
  template <typename RegisterAll>
  void register_once(RegisterAll register_all) {
    if (registered_.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(once_mutex_);
    if (registered_.load(std::memory_order_relaxed)) return;
    register_all();
    registered_.store(true, std::memory_order_release);
  }

  void put(const std::string& name, Creator creator) {
    std::unique_lock<std::shared_mutex> lock(map_mutex_);
    creators_[name] = std::move(creator);
  }

  // The creator of that name; an empty one when there is none.
  Creator find(const std::string& name) const {
    std::shared_lock<std::shared_mutex> lock(map_mutex_);
    auto it = creators_.find(name);
    return it == creators_.end() ? Creator() : it->second;
  }

  std::vector<std::string> names() const {
    std::shared_lock<std::shared_mutex> lock(map_mutex_);
    std::vector<std::string> out;
    for (const auto& entry : creators_) out.push_back(entry.first);
    return out;
  }

 private:
  std::mutex once_mutex_;
  std::atomic<bool> registered_{false};
  // Look-ups may meet a registration of another thread.
  mutable std::shared_mutex map_mutex_;
  std::map<std::string, Creator> creators_;
};

}  // namespace GraphEngine::internal
