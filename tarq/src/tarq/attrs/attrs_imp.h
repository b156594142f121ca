#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tarq/attrs/attrs.h"

namespace tarq {

class AttrsImp final : public Attrs {
 public:
  AttrsImp() = default;
  AttrsImp(const AttrsImp& other);
  AttrsImp& operator=(const AttrsImp&) = delete;

  std::any& get_attr(const std::string& key) override;
  const std::any& get_attr(const std::string& key) const override;
  Attrs* set_attr(const std::string& key, const std::any& value) override;
  bool has_attr(const std::string& key, const std::type_info& type = typeid(void)) const override;
  std::vector<std::string> get_keys() const override;
  bool del_attr(const std::string& key) override;
  std::string debug_info() const override;

  using Attrs::get_attr;

  // For the graph file format: a value moved in, a value or null.
  void put_(const std::string& key, std::any&& value);
  const std::any* find_(const std::string& key) const {
    const Entry* entry = find_entry_(key);
    return entry && entry->live ? &entry->value : nullptr;
  }
  bool empty_() const { return live_ == 0; }
  // Asks the processor for the list of chunks.
  void prefetch_chunks_() const {
    if (!chunks_.empty()) __builtin_prefetch(chunks_.data());
  }
  // Asks the processor for the entries of the first chunk.
  void prefetch_entries_() const {
    if (chunks_.empty()) return;
    const char* first = reinterpret_cast<const char*>(chunks_[0].get());
    for (size_t offset = 0; offset < std::min(used_, kFirstChunk) * sizeof(Entry); offset += 64) {
      __builtin_prefetch(first + offset);
    }
  }
  template <typename F>
  void for_each_(F&& f) const {
    visit_([&](const Entry& entry) {
      if (entry.live) f(entry.key, entry.value);
      return false;
    });
  }

 private:
  struct Entry {
    std::string key;
    std::any value;
    std::uint32_t tag = 0;  // tag_of(key), compared before the key itself
    bool live = false;
  };
  static std::uint32_t tag_of(const std::string& key) {
    if (key.empty()) return 0;
    return static_cast<std::uint32_t>(key.size()) << 16 | static_cast<std::uint32_t>(static_cast<unsigned char>(key[0])) << 8 |
           static_cast<unsigned char>(key.back());
  }
  // An entry keeps its place for the life of the map, so a reference to a value stays valid
  // while other keys come and go, as in a node-based map. Entries live in chunks that never
  // move: the first of kFirstChunk entries, each further one twice the one before. Most maps
  // fit the first, and a look-up compares a few neighbouring keys.
  static constexpr size_t kFirstChunk = 8;
  // Maps with more keys than this find them through an index as well.
  static constexpr size_t kIndexedFrom = 16;

  // Calls `f` on every entry in the order of insertion until it returns true.
  template <typename F>
  bool visit_(F&& f) const {
    size_t left = used_;
    for (size_t c = 0; c < chunks_.size() && left > 0; ++c) {
      const size_t n = std::min(left, chunk_size_(c));
      for (size_t i = 0; i < n; ++i) {
        if (f(chunks_[c][i])) return true;
      }
      left -= n;
    }
    return false;
  }
  static size_t chunk_size_(size_t c) { return kFirstChunk << c; }
  Entry* find_entry_(const std::string& key) const;
  Entry& entry_for_(const std::string& key);

  std::vector<std::unique_ptr<Entry[]>> chunks_;
  size_t used_ = 0;  // entries made, live or deleted
  size_t live_ = 0;
  std::unordered_map<std::string_view, Entry*> index_;
};

}  // namespace tarq
