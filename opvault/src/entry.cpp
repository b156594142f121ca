#include "entry.h"

#include <memory>
#include <new>

#include "inflate.h"

namespace opvault {
namespace {

enum : int { kEmpty = 0, kBuilding = 1, kBuilt = 2 };

// Built slots, most recent first.
constinit std::atomic<EntrySlot*> g_built{nullptr};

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
    } else if (slot.state.compare_exchange_strong(state, kBuilding, std::memory_order_acquire)) {
      try {
        new (slot.storage) std::string(inflate_entry(data, base));
      } catch (...) {
        slot.state.store(kEmpty, std::memory_order_release);
        slot.state.notify_all();
        throw;
      }
      slot.next_built = g_built.load(std::memory_order_relaxed);
      while (!g_built.compare_exchange_weak(slot.next_built, &slot, std::memory_order_release,
                                            std::memory_order_relaxed)) {
      }
      slot.state.store(kBuilt, std::memory_order_release);
      slot.state.notify_all();
      break;
    }
    state = slot.state.load(std::memory_order_acquire);
  }
  return *string_in(slot);
}

void destroy_built_entries() noexcept {
  EntrySlot* slot = g_built.exchange(nullptr, std::memory_order_acquire);
  while (slot) {
    EntrySlot* next = slot->next_built;
    std::destroy_at(string_in(*slot));
    slot->next_built = nullptr;
    slot->state.store(kEmpty, std::memory_order_relaxed);
    slot = next;
  }
}

}  // namespace opvault
