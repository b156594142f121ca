#pragma once

// The input lists of an op: groups in ascending argument-name order, each an argument of the
// op's definition and its ops in order (repeats kept, an empty list kept as a group). The
// ops of all groups lie in one array. The common cases live inside the op; larger ones take
// one heap block, so that an op's inputs cost no allocation of their own in most graphs.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tarq/op/op_def.h"

namespace tarq {

class Op;

class InputLists {
 public:
  // `arg` is the argument's place in the definition's list (which only ever grows at its
  // end); `end` is one past the group's last op in the op array.
  struct Group {
    std::uint32_t arg;
    std::uint32_t end;
  };
  // Where an argument name is, or would go.
  struct Slot {
    std::uint32_t group;
    bool found;
  };

  InputLists() = default;
  InputLists(const InputLists&) = delete;
  InputLists& operator=(const InputLists&) = delete;
  ~InputLists() {
    if (heap_) ::operator delete(block_);
  }

  std::uint32_t group_count() const { return group_count_; }
  std::uint32_t op_count() const { return group_count_ == 0 ? 0 : groups()[group_count_ - 1].end; }
  const Group* groups() const { return heap_ ? block_groups_(block_) : inline_.groups; }
  Op* const* ops() const { return heap_ ? block_ops_(block_) : inline_.ops; }
  Op** ops() { return heap_ ? block_ops_(block_) : inline_.ops; }
  std::span<Op* const> all() const { return {ops(), op_count()}; }
  std::span<Op*> all() { return {ops(), op_count()}; }
  std::span<Op* const> ops_of(std::uint32_t group) const {
    return {ops() + begin_of_(group), groups()[group].end - begin_of_(group)};
  }
  const std::string& name_of(const std::vector<OpArgDef>& args, std::uint32_t group) const {
    return args[groups()[group].arg].name;
  }
  // The heap block, for a prefetch; null while everything is inline.
  const void* heap_block() const { return heap_ ? block_ : nullptr; }

  Slot locate(const std::vector<OpArgDef>& args, std::string_view name) const {
    const Group* gs = groups();
    for (std::uint32_t g = 0; g < group_count_; ++g) {
      const int order = args[gs[g].arg].name.compare(name);
      if (order == 0) return {g, true};
      if (order > 0) return {g, false};
    }
    return {group_count_, false};
  }

  // Room for `groups` groups and `ops` ops in all, so that appends up to there move nothing.
  void reserve(std::uint32_t group_need, std::uint32_t op_need) { ensure_room_(group_need, op_need); }

  // A new group at `at` (before the group there) with no ops.
  void insert_group(std::uint32_t at, std::uint32_t arg) {
    ensure_room_(group_count_ + 1, op_count());
    Group* gs = groups_();
    const std::uint32_t begin = begin_of_(at);
    std::memmove(gs + at + 1, gs + at, (group_count_ - at) * sizeof(Group));
    gs[at] = {arg, begin};
    ++group_count_;
  }

  // The ops of `group` become `ops`; the groups after it keep theirs.
  void assign(std::uint32_t group, std::span<Op* const> ops) {
    const std::uint32_t total = op_count();
    const std::uint32_t begin = begin_of_(group);
    const std::uint32_t old_end = groups()[group].end;
    const auto count = static_cast<std::uint32_t>(ops.size());
    ensure_room_(group_count_, total - (old_end - begin) + count);
    Op** array = this->ops();
    std::memmove(array + begin + count, array + old_end, (total - old_end) * sizeof(Op*));
    if (count != 0) std::memcpy(array + begin, ops.data(), count * sizeof(Op*));
    Group* gs = groups_();
    const std::uint32_t new_end = begin + count;
    for (std::uint32_t g = group; g < group_count_; ++g) gs[g].end = gs[g].end - old_end + new_end;
  }

  // A group after the last one (its argument's name sorts after theirs).
  void append(std::uint32_t arg, std::span<Op* const> ops) {
    insert_group(group_count_, arg);
    assign(group_count_ - 1, ops);
  }

 private:
  static constexpr std::uint32_t kInlineOps = 3;
  static constexpr std::uint32_t kInlineGroups = 3;

  // The heap form: this header, then the groups, then the ops.
  struct Block {
    std::uint32_t group_room;
    std::uint32_t op_room;
  };
  static Group* block_groups_(Block* block) { return reinterpret_cast<Group*>(block + 1); }
  static Op** block_ops_(Block* block) {
    return reinterpret_cast<Op**>(block_groups_(block) + block->group_room);
  }

  Group* groups_() { return heap_ ? block_groups_(block_) : inline_.groups; }
  std::uint32_t begin_of_(std::uint32_t group) const { return group == 0 ? 0 : groups()[group - 1].end; }

  void ensure_room_(std::uint32_t group_need, std::uint32_t op_need) {
    const std::uint32_t group_room = heap_ ? block_->group_room : kInlineGroups;
    const std::uint32_t op_room = heap_ ? block_->op_room : kInlineOps;
    if (group_need <= group_room && op_need <= op_room) return;
    // Growing by half at least keeps repeated growth linear.
    const std::uint32_t new_groups = std::max(group_need, group_room + group_room / 2);
    const std::uint32_t new_ops = std::max(op_need, op_room + op_room / 2);
    auto* block = static_cast<Block*>(
        ::operator new(sizeof(Block) + new_groups * sizeof(Group) + std::size_t{new_ops} * sizeof(Op*)));
    block->group_room = new_groups;
    block->op_room = new_ops;
    std::memcpy(block_groups_(block), groups(), group_count_ * sizeof(Group));
    std::memcpy(block_ops_(block), ops(), op_count() * sizeof(Op*));
    if (heap_) ::operator delete(block_);
    block_ = block;
    heap_ = true;
  }

  struct Inline {
    Op* ops[kInlineOps];
    Group groups[kInlineGroups];
  };

  std::uint32_t group_count_ = 0;
  bool heap_ = false;
  union {
    Inline inline_;
    Block* block_;
  };
};

// The input lists seen as the map they stand for: iterating gives {first: argument name,
// second: its ops} in ascending name order.
class InputListsView {
 public:
  struct Entry {
    const std::string& first;
    std::span<Op* const> second;
  };
  class Iterator {
   public:
    Iterator(const InputListsView* view, std::uint32_t group) : view_(view), group_(group) {}
    Entry operator*() const { return {view_->lists_->name_of(*view_->args_, group_), view_->lists_->ops_of(group_)}; }
    Iterator& operator++() {
      ++group_;
      return *this;
    }
    bool operator==(const Iterator& other) const { return group_ == other.group_; }
    bool operator!=(const Iterator& other) const { return group_ != other.group_; }

   private:
    const InputListsView* view_;
    std::uint32_t group_;
  };

  InputListsView(const InputLists& lists, const std::vector<OpArgDef>* args) : lists_(&lists), args_(args) {}
  Iterator begin() const { return {this, 0}; }
  Iterator end() const { return {this, lists_->group_count()}; }
  bool empty() const { return lists_->group_count() == 0; }
  // The ops of `arg`, or nothing when the op has no such key.
  std::optional<std::span<Op* const>> find(std::string_view arg) const {
    if (empty()) return std::nullopt;
    const InputLists::Slot slot = lists_->locate(*args_, arg);
    if (!slot.found) return std::nullopt;
    return lists_->ops_of(slot.group);
  }
  const InputLists& lists() const { return *lists_; }

 private:
  const InputLists* lists_;
  const std::vector<OpArgDef>* args_;
};

}  // namespace tarq
