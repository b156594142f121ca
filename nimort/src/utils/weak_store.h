#pragma once

#include <cstdint>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "utils/fork_locks.h"
#include "utils/logger.h"

namespace nimort {

// NIMORT_DISABLE_WEAKSTORE is exactly "1" (read once per process): get_or_create then
// always builds a new value and leaves the store alone.
bool weak_stores_disabled();

// A mutex-guarded map from a key to a weak reference. It never owns a value. It also
// remembers keys whose entries were erased (`retired`) and parent-to-child links, so
// that erasing a parent erases the children published under it. Dead entries are
// pruned on a 64th publication once there were at least as many publications since the
// last such pass as that pass left entries: a pass walks every entry, so a large store
// waits for its size in publications and a publication costs the same whatever the
// store's size. A store that a pass leaves with at most 64 entries is pruned on every
// 64th publication.
template <typename K, typename V, typename H = std::hash<K>>
class WeakStore {
 public:
  static constexpr uint64_t kPruneEvery = 64;
  static constexpr size_t kRetiredLimit = 4096;

  void store(const K& key, const std::shared_ptr<V>& value) {
    std::lock_guard<std::mutex> lock(mutex());
    std::shared_ptr<V> current = live_value(key);
    if (current && current != value) {
      NIMORT_LOG_WARN(__PRETTY_FUNCTION__, "{}",
                      "WeakStore::store() called with a key that already maps to a different "
                      "live object; possible tag collision — replacing with new entry");
    }
    publish(key, value);
  }

  void store_child(const K& child, const std::shared_ptr<V>& value, const K& parent) {
    std::lock_guard<std::mutex> lock(mutex());
    publish(child, value, &parent);
  }

  // The live value under the key, or else `value`, published under it, in one locked
  // step: of several callers racing on one key, all get the first one published.
  std::shared_ptr<V> find_or_store(const K& key, const std::shared_ptr<V>& value) {
    std::lock_guard<std::mutex> lock(mutex());
    if (std::shared_ptr<V> live = live_value(key)) return live;
    publish(key, value);
    return value;
  }

  // The same, and a published child is registered under its parent's key.
  std::shared_ptr<V> find_or_store_child(const K& child, const std::shared_ptr<V>& value, const K& parent) {
    std::lock_guard<std::mutex> lock(mutex());
    if (std::shared_ptr<V> live = live_value(child)) return live;
    publish(child, value, &parent);
    return value;
  }

  std::shared_ptr<V> find(const K& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    return live_value(key);
  }

  template <typename Factory>
  std::shared_ptr<V> get_or_create(const K& key, Factory&& factory) {
    if (weak_stores_disabled()) return factory();
    {
      std::lock_guard<std::mutex> lock(mutex());
      if (std::shared_ptr<V> found = live_value(key)) return found;
    }
    std::shared_ptr<V> made = factory();
    std::lock_guard<std::mutex> lock(mutex());
    if (std::shared_ptr<V> found = live_value(key)) return found;
    publish(key, made);
    return made;
  }

  bool is_expired(const K& key) const {
    std::lock_guard<std::mutex> lock(mutex());
    auto it = live_.find(key);
    if (it != live_.end()) return it->second.expired();
    return retired_.count(key) != 0;
  }

  // Entries the pruning has visited so far, by the passes of publications and by
  // prune_expired: each entry a pass walks and each key it retires. Tests check with it
  // that the work stays linear in the publications.
  uint64_t pruning_visits() const {
    std::lock_guard<std::mutex> lock(mutex());
    return pruning_visits_;
  }

  size_t prune_expired() {
    std::lock_guard<std::mutex> lock(mutex());
    size_t count = 0;
    for (const K& key : collect_dead()) {
      if (live_.count(key)) {
        erase(key);
        ++count;
      }
    }
    return count;
  }

 private:
  // Mutex held.
  std::shared_ptr<V> live_value(const K& key) const {
    auto it = live_.find(key);
    return it == live_.end() ? nullptr : it->second.lock();
  }

  // Mutex held. Maps the key to the value, replacing any entry; with a parent, the key
  // is also registered under it.
  void publish(const K& key, const std::shared_ptr<V>& value, const K* parent = nullptr) {
    live_[key] = value;
    retired_.erase(key);
    if (parent) dependents_[*parent].push_back(key);
    maybe_prune();
  }

  std::vector<K> collect_dead() {
    pruning_visits_ += live_.size();
    std::vector<K> dead;
    for (const auto& [key, ref] : live_) {
      if (ref.expired()) dead.push_back(key);
    }
    return dead;
  }

  // Retires `key` and everything published under it. Chains of children may be long: they
  // are walked with a work list, not one call per link.
  void erase(const K& key) {
    std::vector<K> pending{key};
    while (!pending.empty()) {
      const K current = std::move(pending.back());
      pending.pop_back();
      ++pruning_visits_;
      retired_.insert(current);
      live_.erase(current);
      auto it = dependents_.find(current);
      if (it == dependents_.end()) continue;
      std::vector<K> children = std::move(it->second);
      dependents_.erase(it);
      // Reversed, so children are taken in the order they were published.
      pending.insert(pending.end(), std::make_move_iterator(children.rbegin()),
                     std::make_move_iterator(children.rend()));
    }
  }

  void maybe_prune() {
    ++access_count_;
    if (access_count_ % kPruneEvery != 0 || access_count_ - pass_at_ < left_by_pass_) return;
    for (const K& key : collect_dead()) erase(key);
    if (retired_.size() > kRetiredLimit) retired_.clear();
    pass_at_ = access_count_;
    left_by_pass_ = live_.size();
  }

  // Short-held, a leaf: one of the library's object locks (utils/fork_locks.h), held by the
  // forking thread across a fork; found once, at construction.
  std::mutex& mutex() const { return mutex_; }
  std::mutex& mutex_ = platform::os::next_object_lock();

  std::unordered_map<K, std::weak_ptr<V>, H> live_;
  std::unordered_set<K, H> retired_;
  std::unordered_map<K, std::vector<K>, H> dependents_;
  uint64_t access_count_ = 0;
  uint64_t pass_at_ = 0;       // access_count_ at maybe_prune's last pass
  uint64_t left_by_pass_ = 0;  // entries that pass left
  uint64_t pruning_visits_ = 0;
};

}  // namespace nimort
