#pragma once

// The name-to-creator map behind the kernel-runner and op-runner factories; not part of
// the library's interface.

#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace GraphEngine::internal {

template <typename Creator>
class CreatorRegistry {
 public:
  // Runs `register_all` the first time only; callers at the same time wait for it.
  template <typename RegisterAll>
  void register_once(RegisterAll register_all) {
    std::lock_guard<std::mutex> lock(once_mutex_);
    if (registered_) return;
    register_all();
    registered_ = true;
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
  bool registered_ = false;
  // Look-ups may meet a registration of another thread.
  mutable std::shared_mutex map_mutex_;
  std::map<std::string, Creator> creators_;
};

}  // namespace GraphEngine::internal
