#include "entry.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

#include "inflate.h"
#include "platform/os/fork.h"

namespace opvault {
namespace {

enum : int { kEmpty = 0, kBuilding = 1, kBuilt = 2 };

// A build under way: listed, on its builder's stack, from the moment its slot turns
// "building" until it turns built or empty again.
struct Build {
  EntrySlot* slot;
  std::uint64_t builder;  // its thread_identity
  Build* prev = nullptr;
  Build* next = nullptr;
};

// Guards the list of builds and each slot's step into and out of "building", so that a
// fork never falls between a slot's step and its listing. Held for those steps only (never
// while inflating), and by the forking thread across a fork.
constinit std::mutex g_builds_mutex;
constinit Build* g_builds = nullptr;

// Built slots, most recent first; changed under g_builds_mutex.
constinit std::atomic<EntrySlot*> g_built{nullptr};

void link_locked(Build& build) {
  build.next = g_builds;
  if (g_builds) g_builds->prev = &build;
  g_builds = &build;
}

void unlink_locked(Build& build) {
  (build.prev ? build.prev->next : g_builds) = build.next;
  if (build.next) build.next->prev = build.prev;
}

// In a forked child, on the forking thread before any other thread of the child exists:
// a build another thread of the parent had under way will not end here, so its slot is
// empty again and the child's first caller builds it. A build of the forking thread's
// own goes on.
void give_up_builds_of_absent_threads() noexcept {
  for (Build* build = g_builds; build;) {
    Build* next = build->next;
    if (!platform::os::thread_in_this_process(build->builder)) {
      build->slot->state.store(kEmpty, std::memory_order_relaxed);
      unlink_locked(*build);
    }
    build = next;
  }
}

// Before the inflation helper's lock, which is never taken while this one is held.
[[maybe_unused]] const bool g_fork_registered =
    (platform::os::hold_across_fork(g_builds_mutex, 10),
     platform::os::renew_in_fork_child(&give_up_builds_of_absent_threads), true);

std::string* string_in(EntrySlot& slot) { return std::launder(reinterpret_cast<std::string*>(slot.storage)); }

std::string inflate_entry(const EntryData& data, const unsigned char* base) {
  if (data.chunks == 2) {
    const unsigned char* const chunks[2] = {base + data.offset[0], base + data.offset[1]};
    return inflate_blob_chunks(data.size, chunks, data.length);
  }
  return inflate_blob(data.size, data.length[0], base + data.offset[0]);
}

}  // namespace

const std::string& entry_string(EntrySlot& slot, const EntryData& data, const unsigned char* base) {
  int state = slot.state.load(std::memory_order_acquire);
  while (state != kBuilt) {
    if (state == kBuilding) {
      slot.state.wait(kBuilding, std::memory_order_acquire);
      state = slot.state.load(std::memory_order_acquire);
      continue;
    }
    Build build{&slot, platform::os::thread_identity()};
    {
      std::lock_guard<std::mutex> lock(g_builds_mutex);
      if (!slot.state.compare_exchange_strong(state, kBuilding, std::memory_order_acquire)) continue;
      link_locked(build);
    }
    try {
      new (slot.storage) std::string(inflate_entry(data, base));
    } catch (...) {
      {
        std::lock_guard<std::mutex> lock(g_builds_mutex);
        unlink_locked(build);
        slot.state.store(kEmpty, std::memory_order_release);
      }
      slot.state.notify_all();
      throw;
    }
    {
      std::lock_guard<std::mutex> lock(g_builds_mutex);
      unlink_locked(build);
      slot.next_built = g_built.load(std::memory_order_relaxed);
      g_built.store(&slot, std::memory_order_release);
      slot.state.store(kBuilt, std::memory_order_release);
    }
    slot.state.notify_all();
    break;
  }
  return *string_in(slot);
}

void destroy_built_entries() noexcept {
  EntrySlot* slot = nullptr;
  {
    std::lock_guard<std::mutex> lock(g_builds_mutex);
    slot = g_built.exchange(nullptr, std::memory_order_acquire);
  }
  while (slot) {
    EntrySlot* next = slot->next_built;
    std::destroy_at(string_in(*slot));
    slot->next_built = nullptr;
    slot->state.store(kEmpty, std::memory_order_relaxed);
    slot = next;
  }
}

}  // namespace opvault
