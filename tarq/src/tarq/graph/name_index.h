#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/util/large_array_allocator.h"

namespace tarq {

class OpImp;
class Tensor;

// The names of a graph's ops and output tensors. An op and a tensor may each hold a
// name; most ops give their output their own name, so both share one entry.
//
// Open addressing with linear probing over a power-of-two table: a look-up reads one slot
// (the hash and the entry) and compares names only where the hashes agree. Entries stay
// where they are until they are dropped, so callers may keep pointers to them meanwhile.
class NameIndex {
 public:
  struct Entry {
    std::string name;
    OpImp* op = nullptr;
    Tensor* tensor = nullptr;
    std::uint64_t hash = 0;
  };

  Entry* find(std::string_view name) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = hash_of(name);
    for (size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.entry == nullptr) return nullptr;
      if (slot.entry != tombstone() && slot.hash == hash && slot.entry->name == name) return slot.entry;
    }
  }

  // The entry of `name`, made empty when there was none.
  Entry& get(std::string_view name) { return *get(name, nullptr); }
  Entry* get(std::string_view name, bool* added) {
    if ((used_ + 1) * 4 > slots_.size() * 3) grow(live_ + 1);
    const std::uint64_t hash = hash_of(name);
    size_t free_slot = SIZE_MAX;
    size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.entry == nullptr) break;
      if (slot.entry == tombstone()) {
        if (free_slot == SIZE_MAX) free_slot = i;
      } else if (slot.hash == hash && slot.entry->name == name) {
        if (added) *added = false;
        return slot.entry;
      }
    }
    if (free_slot == SIZE_MAX) {
      free_slot = i;
      ++used_;
    }
    Entry* entry = new_entry();
    entry->name.assign(name.data(), name.size());
    entry->hash = hash;
    slots_[free_slot] = Slot{hash, entry};
    ++live_;
    if (added) *added = true;
    return entry;
  }

  // Drops the entry once neither an op nor a tensor holds its name.
  void drop_if_unused(Entry* entry) {
    if (entry->op || entry->tensor) return;
    for (size_t i = entry->hash & mask_;; i = (i + 1) & mask_) {
      if (slots_[i].entry == entry) {
        slots_[i].entry = tombstone();
        break;
      }
    }
    entry->name.clear();
    free_entries_.push_back(entry);
    --live_;
  }

  size_t size() const { return live_; }

  // Asks the processor for the slot where `name` would be looked up.
  void prefetch(std::string_view name) const {
    if (!slots_.empty()) __builtin_prefetch(&slots_[hash_of(name) & mask_]);
  }

  // Room for `names` names in all.
  void reserve(size_t names) {
    if ((names + (used_ - live_)) * 4 > slots_.size() * 3) grow(names);
  }

  void clear() {
    slots_.clear();
    entries_.clear();
    free_entries_.clear();
    mask_ = 0;
    used_ = live_ = 0;
  }

 private:
  struct Slot {
    std::uint64_t hash;
    Entry* entry;  // null: never used
  };

  static std::uint64_t hash_of(std::string_view name) { return std::hash<std::string_view>()(name); }
  // Marks a slot whose entry was dropped; probing goes on past it.
  static Entry* tombstone() { return reinterpret_cast<Entry*>(alignof(Entry)); }

  Entry* new_entry() {
    if (!free_entries_.empty()) {
      Entry* entry = free_entries_.back();
      free_entries_.pop_back();
      return entry;
    }
    return &entries_.emplace_back();
  }

  // Rebuilds the table for at least `names` names at most three quarters full.
  void grow(size_t names) {
    size_t size = 16;
    while (size * 3 < (names + 1) * 4) size *= 2;
    if (size < slots_.size()) size = slots_.size();
    SlotArray old = std::move(slots_);
    slots_.assign(size, Slot{0, nullptr});
    mask_ = size - 1;
    for (const Slot& slot : old) {
      if (slot.entry == nullptr || slot.entry == tombstone()) continue;
      size_t i = slot.hash & mask_;
      while (slots_[i].entry != nullptr) i = (i + 1) & mask_;
      slots_[i] = slot;
    }
    used_ = live_;
  }

  using SlotArray = std::vector<Slot, LargeArrayAllocator<Slot>>;
  SlotArray slots_;
  size_t mask_ = 0;
  size_t used_ = 0;  // slots holding an entry or a tombstone
  size_t live_ = 0;
  std::deque<Entry> entries_;
  std::vector<Entry*> free_entries_;
};

}  // namespace tarq
